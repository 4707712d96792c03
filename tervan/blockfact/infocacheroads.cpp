// The info cache's roads: modification times of a file's records, gathering
// and merging the records of one scope, record lookup with the merged-record
// cache, and storing records.
#include "tervan/blockfact/bf_internal.h"

#include <initializer_list>

namespace blockfact {

namespace {

using Impl = CInfoCacheImpl;
using PF = _CPerFileEntry;

inline Impl *AsImpl(PyObject *o) { return reinterpret_cast<Impl *>(o); }
inline PF *AsPF(PyObject *o) { return reinterpret_cast<PF *>(o); }
inline PyObject *O(void *p) { return reinterpret_cast<PyObject *>(p); }
// The internal entries are called through this table rather than directly, so whatever
// FillInfoCacheRoads put in a slot is what runs. The pointer sits two base levels down and is cast
// to this class's table type.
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
inline CBlockFactKey *Key(PyObject *k) { return reinterpret_cast<CBlockFactKey *>(k); }
inline CBlockFact *Rec(PyObject *r) { return reinterpret_cast<CBlockFact *>(r); }

// Turns a call's result into a status: null becomes -1 with the exception left as it is, and
// anything else is released and becomes 0. It consumes the reference, so it must not be given a
// borrowed one.
int Drop(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Calls a method by name and returns a new reference, or null with an exception. Slot 0 of the
// array holds the receiver, as the vectorcall protocol asks, which leaves room for seven
// arguments; a caller must not pass more.
PyObject *CallM(PyObject *obj, const char *name, std::initializer_list<PyObject *> args = {}) {
  PyObject *a[8];
  size_t n = 0;
  a[n++] = obj;
  for (PyObject *x : args) a[n++] = x;
  return PyObject_VectorcallMethod(S(name), a, n, nullptr);
}

PyObject *Set1(PyObject *item) {
  PyObject *s = PySet_New(nullptr);
  if (s && PySet_Add(s, item) < 0) Py_CLEAR(s);
  return s;
}

// Logs through the info cache's logger (nothing while it has no output file).
int LogFmt(PyObject *logger, const char *fmt, std::initializer_list<PyObject *> args) {
  // A logger that is None, or has no output file, ends the call before the argument tuple is
  // built, so disabled logging costs two comparisons. The cast is unchecked: the logger must be
  // None or a CLogger. Each argument gets its own reference because PyTuple_SET_ITEM steals one.
  auto *lg = reinterpret_cast<quickreach::CLogger *>(logger);
  if (logger == Py_None || lg->fOutputFile == Py_None) return 0;
  PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (!t) return -1;
  Py_ssize_t i = 0;
  for (PyObject *a : args) PyTuple_SET_ITEM(t, i++, NewRef(a));
  PyObject *text = PyUnicode_FromString(fmt);
  PyObject *r = text ? lg->vtab->_LogAnyLevel(lg, 1, text, t, 0) : nullptr;
  Py_XDECREF(text);
  Py_DECREF(t);
  return Drop(r);
}

// Formats with the % operator at once and has no test for a missing output file, unlike LogFmt.
// Arguments are always wrapped in a tuple, so an argument that is itself a tuple still fills just
// one %r.
int Critical(const char *fmt, std::initializer_list<PyObject *> args) {
  PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (!t) return -1;
  Py_ssize_t i = 0;
  for (PyObject *a : args) PyTuple_SET_ITEM(t, i++, NewRef(a));
  PyObject *f = PyUnicode_FromString(fmt);
  PyObject *line = f ? PyUnicode_Format(f, t) : nullptr;
  Py_XDECREF(f);
  Py_DECREF(t);
  if (!line) return -1;
  int rc = CriticalLogText(line);
  Py_DECREF(line);
  return rc;
}

// Records a wanted scan as a (loc, scope, scan) triple in needs and its (loc, scope) pair in seen.
// The two go together: Impl_GetBlockFact asserts that the first two items of every triple it
// gathered are in seen. The result is 0, or -1 with an exception.
int AddNeeds(PyObject *needs, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *seen) {
  PyObject *t = PyTuple_Pack(3, loc, scope, scan);
  PyObject *p = t ? PyTuple_Pack(2, loc, scope) : nullptr;
  int rc = p ? Drop(CallM(needs, "add", {t})) : -1;
  if (rc == 0) rc = Drop(CallM(seen, "add", {p}));
  Py_XDECREF(t);
  Py_XDECREF(p);
  return rc;
}

// ===========================================================================
// Modification times of a file's records.

PyObject *PF_GetOtherPerFile(PF *self, PyObject *loc, int create) {
  // The identity test is a shortcut only: an equal but distinct loc goes through the dict. The
  // method returns a new reference to an entry, or None when there is no entry and create is 0.
  if (loc == self->loc) return NewRef(O(self));
  // Asked once per scope seen of every record checked: the name is interned once.
  PyObject *d = PyObject_GetAttr(self->fInfoCache, S("_fPerFileDict"));
  if (!d) return nullptr;
  // The dict lends its value, and the dict itself is released two lines further on, so the entry
  // needs its own reference first.
  PyObject *e = PyDict_GetItemWithError(d, loc);
  Py_XINCREF(e);
  Py_DECREF(d);
  if (!e && PyErr_Occurred()) return nullptr;
  if (e && NeedType(e, &_CPerFileEntry_Type) < 0) {
    Py_DECREF(e);
    return nullptr;
  }
  if (!e && create) return CallM(self->fInfoCache, "_GetPerFile", {loc, Py_True});
  return e ? e : None();
}

// Tells whether the times a record was built from still hold: 1 when they do, 0 at the first
// mismatch, -2 with an exception. For example, with seen {(A, 'x'): 100.0, (B, 'y'): 200.0}, asked
// on A's entry at 100.0, the first pair passes; if B's entry stands at 205.0 the mismatch is
// logged and the answer is 0. The scope half of a key plays no part.
int PF_CheckScopesSeen(PF *self, PyObject *seen, int, _CPerFileEntry_CheckScopesSeen_opt *opt) {
  double own = opt && opt->n > 0 ? opt->self_disk_mtime : kDiskMtimeNotLookedUp;
  // The marker value kDiskMtimeNotLookedUp means no time was given, and the entry's current one is
  // used.
  if (own == kDiskMtimeNotLookedUp) own = self->disk_mtime;
  if (seen == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    return -2;
  }
  // The walk goes over a list of the items, since _GetPerFile can run Python code while the loop
  // is under way.
  PyObject *items = PyMapping_Items(seen);
  if (!items) return -2;
  int result = 1;
  for (Py_ssize_t i = 0; result == 1 && i < PyList_GET_SIZE(items); i++) {
    PyObject *k = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *tv = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) < 1) {
      tvb::RaiseExpected("tuple", k);
      result = -2;
      break;
    }
    PyObject *loc = PyTuple_GET_ITEM(k, 0);
    double t = PyFloat_AsDouble(tv);
    // -1.0 can be a real value, so it counts as a failure only when an exception is set as well.
    if (t == -1.0 && PyErr_Occurred()) {
      result = -2;
      break;
    }
    int same = Eq(loc, self->loc);
    if (same < 0) {
      result = -2;
      break;
    }
    // The entry's own file is compared with own, not with disk_mtime, because PF_UpdateDiskMtime
    // asks about the time the file had before the change.
    if (same) {
      if (t != own) result = 0;
      continue;
    }
    PyObject *other = PF_GetOtherPerFile(self, loc, 1);
    if (!other) {
      result = -2;
      break;
    }
    if (other != Py_None && NeedType(other, &_CPerFileEntry_Type) < 0) {
      Py_DECREF(other);
      result = -2;
      break;
    }
    // A file without an entry has no time to compare with, so it does not invalidate the record.
    if (other == Py_None) {
      Py_DECREF(other);
      continue;
    }
    double od = AsPF(other)->disk_mtime;
    Py_DECREF(other);
    if (t != od) {
      PyObject *log = PyObject_GetAttrString(self->fInfoCache, "fLog");
      PyObject *ot = log ? PyFloat_FromDouble(od) : nullptr;
      int rc = ot ? LogFmt(log, "mtimes mismatch for %r: %r != %r", {loc, tv, ot}) : -1;
      Py_XDECREF(ot);
      Py_XDECREF(log);
      result = rc < 0 ? -2 : 0;
    }
  }
  Py_DECREF(items);
  return result;
}

// Moves the entry to a new time in one of two ways. A file that becomes modified in memory keeps
// its records, which are carried over as active ones, and key_set stays untouched. For other
// changes the file's scans are marked as needed again, their keys are added to key_set, and the
// entry's info is cleared. An unchanged time does nothing.
PyObject *PF_UpdateDiskMtime(PF *self, PyObject *key_set, double mtime) {
  if (mtime == self->disk_mtime) return None();
  double old = self->disk_mtime;
  // Both stores are fetched before disk_mtime is assigned, so a failure here leaves the entry at
  // its old time.
  _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
  _CCrossFileData *c = st ? CrossOf(self->_fCrossFileData) : nullptr;
  if (!c) return nullptr;
  self->disk_mtime = mtime;
  if (mtime == kFileModifiedInMemoryMtime && (ValidOnDiskMtime(old) || old == kFileDoesNotExistMtime)) {
    PyObject *records = SV(st)->GetRecordsForLoc(st, self->loc, 0, nullptr);
    if (!records) return nullptr;
    int rc = 0;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(records); i++) {
      if (NeedType(PyList_GET_ITEM(records, i), &_CSerializedRecord_Type) < 0) {
        rc = -1;
        break;
      }
      auto *rec = reinterpret_cast<_CSerializedRecord *>(PyList_GET_ITEM(records, i));
      PyObject *key = rec->key;
      if (NeedType(key, &CBlockFactKey_Type) < 0) {
        rc = -1;
        break;
      }
      // Every record of the file leaves the serialized store here. One whose time is not the old
      // one goes no further and is thereby dropped; the others continue below as active info.
      if (SV(st)->RemoveRecordForKey(st, key, 0, nullptr) < 0) {
        rc = -1;
        break;
      }
      if (rec->disk_mtime != old) continue;
      rec->disk_mtime = kFileModifiedInMemoryMtime;
      int holds = 1;
      if (rec->scopes_seen != Py_None) {
        // disk_mtime already holds the new value at this point, while the record's seen times were
        // taken under the old one. If old is 100.0 and the record saw this file at 100.0, passing
        // old makes the check hold; the entry's current value would fail it.
        _CPerFileEntry_CheckScopesSeen_opt o{1, old};
        holds = PF_CheckScopesSeen(self, rec->scopes_seen, 0, &o);
        if (holds < 0) {
          rc = -1;
          break;
        }
      }
      // A key that is already active has its info object restamped with the in-memory time and is
      // not built again from the serialized data.
      int active = PySet_Contains(c->_fAllInfoKeys, key);
      if (active < 0) {
        rc = -1;
        break;
      }
      if (active) {
        PyObject *info = CV(c)->LookupExistingSourceInfo(c, key);
        if (!info) {
          rc = -1;
          break;
        }
        if (info != Py_None && NeedType(info, &CBlockFact_Type) < 0) rc = -1;
        if (rc == 0 && info != Py_None) {
          PyObject *m = PyFloat_FromDouble(kFileModifiedInMemoryMtime);
          if (!m) rc = -1;
          else SetField(&Rec(info)->disk_mtime, m);
        }
        Py_DECREF(info);
        continue;
      }
      // The key is registered first. Then either the info is rebuilt from the record, if the times
      // it saw still hold, or the key is marked for a new scan.
      if (Drop(CV(c)->AddInfoKey(c, key)) < 0) {
        rc = -1;
        break;
      }
      if (holds) {
        PyObject *info = self->vtab->CreateInfoFromSerializedRecord(self, O(rec));
        if (!info) {
          rc = -1;
        } else {
          if (info != Py_None) rc = NeedType(info, &CBlockFact_Type);
          if (rc == 0 && info != Py_None) rc = Drop(CV(c)->UpdateExistingSourceInfo(c, O(Rec(info)->key), info));
          Py_DECREF(info);
        }
      } else if (CV(c)->AddNeedsScanInfoKey(c, key, nullptr) < 0) {
        rc = -1;
      }
    }
    Py_DECREF(records);
    if (rc) return nullptr;
    SetField(&self->all_db_scope_names, NewRef(kEmptyFrozenset));
    return None();
  }
  // The keys to scan again are the ones scanned in this file plus those that depend on it under
  // the wildcard scope. They are marked and handed to the caller's key_set before ClearAllInfo
  // runs.
  PyObject *keys = CV(c)->GetScannedLocInfoKeys(c, self->loc, nullptr);
  if (!keys) return nullptr;
  PyObject *star = Set1(*gNf.kWildcardScope);
  PyObject *dep = star ? CV(c)->GetDependentScanKeys(c, self->loc, star) : nullptr;
  Py_XDECREF(star);
  int rc = dep ? _PySet_Update(keys, dep) : -1;
  Py_XDECREF(dep);
  if (rc == 0) rc = Drop(CV(c)->AddNeedsScanInfoKeySet(c, keys));
  if (rc == 0) rc = Drop(CallM(key_set, "update", {keys}));
  Py_DECREF(keys);
  if (rc) return nullptr;
  SetField(&self->all_db_scope_names, NewRef(kEmptyFrozenset));
  // clear_db is set before ClearAllInfo is called, and SetScansDone with an empty string follows
  // it, so the entry starts over with its scans.
  self->clear_db = 1;
  if (Drop(self->vtab->ClearAllInfo(self)) < 0) return nullptr;
  PyObject *empty = PyUnicode_FromString("");
  rc = empty ? Drop(self->vtab->SetScansDone(self, empty, 0)) : -1;
  Py_XDECREF(empty);
  return rc ? nullptr : None();
}

// ===========================================================================
// Records to merge for one scope.

PyObject *PerFile(Impl *self, PyObject *loc) { return IV(self)->_GetPerFile(self, loc, Py_True, 0); }

// A key is primary when the place scanned is the place described and the scan is the first of
// fScanNames. Each comparison runs only if the one before gave 1, so a 0 or a -1 passes down
// unchanged to the end. An empty fScanNames raises from PySequence_GetItem.
PyObject *Impl_IsPrimaryKey(Impl *self, PyObject *key, int) {
  if (!PyObject_TypeCheck(key, &CBlockFactKey_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
    return nullptr;
  }
  CBlockFactKey *k = Key(key);
  PyObject *primary = PySequence_GetItem(self->fScanNames, 0);
  if (!primary) return nullptr;
  int r = Eq(k->scanned_scope, k->for_scope);
  if (r > 0) r = Eq(k->scanned_loc, k->for_loc);
  if (r > 0) r = Eq(k->scan_name, primary);
  Py_DECREF(primary);
  if (r < 0) return nullptr;
  return Bool(r);
}

// Brings the active info of a scope into step with the serialized records and returns the dict of
// active info, or None as the cross-file data gives it. Records that can be used are decoded and
// made active; those that cannot are removed and marked for a new scan. The dict is asked for a
// second time at the end, because the first answer predates these changes.
PyObject *Impl_GetInfoDictForScope(Impl *self, PyObject *loc, PyObject *scope, int) {
  _CCrossFileData *c = CrossOf(self->_fCrossFileData);
  _CSerializedRecordStore *st = c ? StoreOf(self->_fSerializedStore) : nullptr;
  if (!st) return nullptr;
  PyObject *info_dict = CV(c)->GetInfoDictForScope(c, loc, scope, 0);
  if (!info_dict) return nullptr;
  PyObject *records = SV(st)->GetRecordsForScope(st, loc, scope, 0, nullptr);
  if (!records) {
    Py_DECREF(info_dict);
    return nullptr;
  }
  // The first dict is returned as it stands only if it has a key for each serialized record, which
  // is also so when there are no records. With records K1 and K2 and a dict holding just K1, the
  // method goes on and handles both records, not only K2.
  if (info_dict != Py_None) {
    bool all = true;
    if (NeedType(info_dict, &PyDict_Type) < 0) {
      Py_DECREF(records);
      Py_DECREF(info_dict);
      return nullptr;
    }
    for (Py_ssize_t i = 0; all && i < PyList_GET_SIZE(records); i++) {
      if (NeedType(PyList_GET_ITEM(records, i), &_CSerializedRecord_Type) < 0) {
        Py_DECREF(records);
        Py_DECREF(info_dict);
        return nullptr;
      }
      int in = PyDict_Contains(info_dict, reinterpret_cast<_CSerializedRecord *>(PyList_GET_ITEM(records, i))->key);
      if (in < 0) {
        Py_DECREF(records);
        Py_DECREF(info_dict);
        return nullptr;
      }
      all = in > 0;
    }
    if (all) {
      Py_DECREF(records);
      return info_dict;
    }
  }
  Py_DECREF(info_dict);
  PyObject *pf_o = PerFile(self, loc);
  if (!pf_o) {
    Py_DECREF(records);
    return nullptr;
  }
  PF *pf = AsPF(pf_o);
  // Stale records are gathered here and removed after the loop, so the store is not changed while
  // its records are being walked.
  PyObject *stale = PyList_New(0);
  int rc = stale ? 0 : -1;
  auto *ser = reinterpret_cast<CBlockFactSerializer *>(self->fInfoSerializer);
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(records); i++) {
    if (NeedType(PyList_GET_ITEM(records, i), &_CSerializedRecord_Type) < 0 ||
        NeedType(reinterpret_cast<_CSerializedRecord *>(PyList_GET_ITEM(records, i))->key, &CBlockFactKey_Type) < 0) {
      rc = -1;
      break;
    }
    auto *rec = reinterpret_cast<_CSerializedRecord *>(PyList_GET_ITEM(records, i));
    int ok = 1;
    // A record without scopes seen depends on no recorded time and passes without a check.
    if (rec->scopes_seen != Py_None) {
      ok = PF_CheckScopesSeen(pf, rec->scopes_seen, 0, nullptr);
      if (ok < 0) {
        rc = -1;
        break;
      }
    }
    // Every record's key is registered, stale or not, before UpdateExistingSourceInfo or
    // AddNeedsScanInfoKey is called for it.
    if (Drop(CV(c)->AddInfoKey(c, rec->key)) < 0) {
      rc = -1;
      break;
    }
    if (ok) {
      // Serialized data that is not a bytes object gives None, and so takes the same path as bytes
      // the reader could not turn into a record.
      PyObject *info = PyBytes_Check(rec->serialized_data)
                           ? ser->vtab->ReadBlockFact(ser, rec->key, pf->disk_mtime, rec->incomplete,
                                                      rec->serialized_data)
                           : None();
      if (!info) {
        rc = -1;
        break;
      }
      if (info != Py_None) {
        rc = NeedType(info, &CBlockFact_Type);
        if (rc == 0) rc = Drop(CV(c)->UpdateExistingSourceInfo(c, O(Rec(info)->key), info));
      } else {
        // Bytes the reader cannot read are a stale record too: reported,
        // dropped and rescanned.
        rc = Critical("_GetInfoDictForScope(%r, %r): unreadable record %r", {loc, scope, rec->key});
        if (rc == 0) rc = PyList_Append(stale, O(rec));
      }
      Py_DECREF(info);
    } else {
      CBlockFactKey *k = Key(rec->key);
      rc = LogFmt(self->fLog, "_CheckScopesSeen failed for %r: %r", {k->scanned_loc, k->scanned_scope});
      if (rc == 0) rc = PyList_Append(stale, O(rec));
    }
  }
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(stale); i++) {
    PyObject *key = reinterpret_cast<_CSerializedRecord *>(PyList_GET_ITEM(stale, i))->key;
    // Each stale key loses its serialized record and is marked in the cross-file data, where
    // Impl_GetInfoListToMerge finds the mark and asks for the scan.
    if (SV(st)->RemoveRecordForKey(st, key, 0, nullptr) < 0 || CV(c)->AddNeedsScanInfoKey(c, key, nullptr) < 0)
      rc = -1;
  }
  Py_XDECREF(stale);
  Py_DECREF(records);
  Py_DECREF(pf_o);
  if (rc) return nullptr;
  return CV(c)->GetInfoDictForScope(c, loc, scope, 0);
}

// 'c' for a class scope, 'd' for a function's (any def kind), 0 unknown.
static char ScopeKindClass(PyObject *rec) {
  if (!PyObject_TypeCheck(rec, &CBlockFact_Type)) return 0;
  signed char k = Rec(rec)->scope_kind;
  // A kind of 0 answers 0 before it can be compared with the known kinds. DropOtherScopeKinds
  // keeps records that answer 0, so an unknown kind is never a reason to drop one.
  if (k == 0) return 0;
  if (k == *gNf.kClassKind) return 'c';
  if (k == *gNf.kFunctionKind || k == *gNf.kMethodKind || k == *gNf.kUnboundMethodKind) return 'd';
  return 0;
}

// Removes from `sec` (a list of records) those of a function scope when the
// first record of `own` is a class's, and those of a class when it is a
// function's. 0, or -1 with an exception.
static int DropOtherScopeKinds(PyObject *own, PyObject *sec) {
  if (!PyList_Check(own) || PyList_GET_SIZE(own) == 0 || !PyList_Check(sec)) return 0;
  char want = ScopeKindClass(PyList_GET_ITEM(own, 0));
  if (want == 0) return 0;
  // Walking from the end keeps the remaining indexes valid while items are deleted. With own
  // starting with a class and sec holding [function, class, unknown], index 2 and index 1 stay and
  // index 0 is removed.
  for (Py_ssize_t i = PyList_GET_SIZE(sec) - 1; i >= 0; i--) {
    char k = ScopeKindClass(PyList_GET_ITEM(sec, i));
    if (k != 0 && k != want && PyList_SetSlice(sec, i, i + 1, nullptr) < 0) return -1;
  }
  return 0;
}

// Gathers the records of one scope of one file, the primary one first, for Impl_GetBlockFact to
// merge. It also fills two sets of the caller: needs gets the scans still wanted, seen gets each
// (loc, scope) the answer rests on. None means the scope has no info dict at all, while an empty
// list means its records were all filtered out. Null comes with an exception.
PyObject *Impl_GetInfoListToMerge(Impl *self, PyObject *loc, PyObject *scope, PyObject *seen, PyObject *needs, int) {
  PyObject *pf_o = PerFile(self, loc);
  if (!pf_o) return nullptr;
  PF *pf = AsPF(pf_o);
  _CCrossFileData *c = CrossOf(self->_fCrossFileData);
  _CSerializedRecordStore *st = c ? StoreOf(self->_fSerializedStore) : nullptr;
  PyObject *result = nullptr, *primary = nullptr, *info_dict = nullptr, *list = nullptr;
  int rc = 0;
  int need = st ? SV(st)->GetDatabaseReadNeeded(st, loc, scope, 0) : -1;
  if (need < 0) goto done;
  // Either the scope is read from the database now, or what is already in memory is examined to
  // decide whether a first scan must be asked for.
  if (need) {
    PyObject *names = Py_BuildValue("[O]", scope);
    rc = names ? Drop(SV(st)->ReadRecordsFromDb(st, pf_o, names, 0)) : -1;
    Py_XDECREF(names);
    if (rc) goto done;
  } else {
    int64_t a = SV(st)->GetRecordCountForScope(st, loc, scope, 0, nullptr);
    if (a < 0) goto done;
    // The active infos are counted only when there are no serialized records; the 1 merely stands
    // for "something is there" and makes the test below fail.
    int64_t b = a ? 1 : CV(c)->GetInfoCountForScope(c, loc, scope, 0, nullptr);
    if (b < 0) goto done;
    if (a == 0 && b == 0) {
      primary = PySequence_GetItem(self->fScanNames, 0);
      if (!primary) goto done;
      int present = 1;
      // A file modified in memory counts as present without asking whether the resource exists.
      if (pf->disk_mtime != kFileModifiedInMemoryMtime) {
        PyObject *ex = CallM(loc, "DoesResourceExist");
        present = ex ? PyObject_IsTrue(ex) : -1;
        Py_XDECREF(ex);
        if (present < 0) goto done;
      }
      int in_done = PySequence_Contains(pf->fScansDone, primary);
      if (in_done < 0) goto done;
      // With nothing known about the scope, the primary scan is asked for if it has not been done
      // and the file is present. Once it is done, a missing inner scope is simply a name without
      // records and asks for nothing.
      if (!in_done && present) {
        if (AddNeeds(needs, loc, scope, primary, seen) < 0) goto done;
      } else {
        int top = namefacts::IsTopLevelModuleScope(scope);
        if (top < 0) goto done;
        int pdone = top && present ? pf->vtab->IsPrimaryScanDone(pf, 0) : 0;
        if (pdone < 0) goto done;
        // A finished primary scan should have left a record for the top-level scope. Finding none
        // is reported with the entry's state, and the scan is asked for again.
        if (top && pdone && present) {
          if (Critical("GetBlockFact(%r, %r): top level module scope not read when primary scan is done",
                       {loc, scope}) < 0 ||
              Critical("  scans_done = %r", {pf->fScansDone}) < 0 ||
              Critical("  all_db_scope_names = %r", {pf->all_db_scope_names}) < 0 ||
              AddNeeds(needs, loc, scope, primary, seen) < 0)
            goto done;
        }
      }
    }
  }
  {
    // Records trimmed earlier are taken out of the trimmed store and made active again, key first
    // and info second. This comes before _GetInfoDictForScope so that its dict can include them.
    PyObject *trimmed = CV(c)->PopTrimmedTransientInfoDictForScope(c, loc, scope, 0);
    if (!trimmed) goto done;
    if (trimmed != Py_None) {
      PyObject *vals = NeedType(trimmed, &PyDict_Type) < 0 ? nullptr : PyDict_Values(trimmed);
      rc = vals ? 0 : -1;
      for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(vals); i++) {
        PyObject *r = PyList_GET_ITEM(vals, i);
        rc = NeedType(r, &CBlockFact_Type);
        if (rc == 0) rc = Drop(CV(c)->AddInfoKey(c, O(Rec(r)->key)));
        if (rc == 0) rc = Drop(CV(c)->UpdateExistingSourceInfo(c, O(Rec(r)->key), r));
      }
      Py_XDECREF(vals);
    }
    Py_DECREF(trimmed);
    if (rc) goto done;
  }
  info_dict = IV(self)->_GetInfoDictForScope(self, loc, scope, 0);
  if (!info_dict) goto done;
  list = PyList_New(0);
  if (!list) goto done;
  {
    // Without active records, the scans marked for the scope (records just
    // found stale among them) are still asked for.
    if (info_dict != Py_None && NeedType(info_dict, &PyDict_Type) < 0) goto done;
    PyObject *vals = info_dict == Py_None ? PyList_New(0) : PyDict_Values(info_dict);
    if (!vals) goto done;
    PyObject *primary_info = nullptr;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(vals); i++) {
      PyObject *r = PyList_GET_ITEM(vals, i);
      if (NeedType(r, &CBlockFact_Type) < 0) {
        rc = -1;
        break;
      }
      CBlockFact *rec = Rec(r);
      // A record that says its scope does not exist adds nothing to the list and nothing to seen.
      if (rec->does_not_exist) continue;
      CBlockFactKey *k = rec->key;
      int marked = PySet_Contains(c->_fAllNeedsScanInfoKeys, O(k));
      if (marked < 0) {
        rc = -1;
        break;
      }
      // A record waiting for a new scan is left out of the merge; its scan goes into needs
      // instead.
      if (marked) {
        rc = AddNeeds(needs, k->scanned_loc, k->scanned_scope, k->scan_name, seen);
        continue;
      }
      PyObject *p = PyTuple_Pack(2, k->scanned_loc, k->scanned_scope);
      rc = p ? PySet_Add(seen, p) : -1;
      Py_XDECREF(p);
      // The scopes a record was built from are seen as well as the one scanned, so a cached merge
      // is tied to all of them.
      if (rc == 0 && rec->scope_seen_dict != Py_None) {
        PyObject *ks = PyMapping_Keys(rec->scope_seen_dict);
        rc = ks ? _PySet_Update(seen, ks) : -1;
        Py_XDECREF(ks);
      }
      if (rc) break;
      PyObject *isp = Impl_IsPrimaryKey(self, O(k), 0);
      if (!isp) {
        rc = -1;
        break;
      }
      int prim = isp == Py_True;
      Py_DECREF(isp);
      if (prim) {
        // Impl_GetBlockFact copies the first record and merges the others into it, so the primary
        // one has to lead. Values [A, P, B] with P primary give [A], then [P, A], then [P, A, B].
        rc = PyList_Insert(list, 0, r);
        primary_info = r;
      } else {
        rc = PyList_Append(list, r);
      }
    }
    if (rc == 0) {
      // Only this scope's marked keys.
      PyObject *s1 = Set1(scope);
      _CCrossFileData_ScopesScans_opt o{1, s1, Py_None};
      PyObject *keys = s1 ? CV(c)->GetForLocNeedsScanInfoKeys(c, loc, &o) : nullptr;
      PyObject *it = keys ? PyObject_GetIter(keys) : nullptr;
      PyObject *key;
      if (!it) rc = -1;
      while (rc == 0 && (key = PyIter_Next(it))) {
        CBlockFactKey *k = Key(key);
        rc = AddNeeds(needs, k->scanned_loc, k->scanned_scope, k->scan_name, seen);
        Py_DECREF(key);
      }
      // PyIter_Next returns null both at the end and on an error, so the exception state tells the
      // two apart.
      if (rc == 0 && PyErr_Occurred()) rc = -1;
      Py_XDECREF(it);
      Py_XDECREF(keys);
      Py_XDECREF(s1);
    }
    if (rc == 0) {
      // The pair asked for goes into seen even when no record was found, so an answer of None is
      // tied to its own scope too.
      PyObject *p = PyTuple_Pack(2, loc, scope);
      rc = p ? PySet_Add(seen, p) : -1;
      Py_XDECREF(p);
    }
    // When the primary record is an instance's, the scope of its class in the same file is counted
    // as seen as well, under the name GetClassForInstanceName gives.
    if (rc == 0 && primary_info && Rec(primary_info)->scope_kind == *gNf.kInstanceKind) {
      PyObject *cls = gNf.GetClassForInstanceName(scope, 0);
      PyObject *p = cls ? PyTuple_Pack(2, loc, cls) : nullptr;
      rc = p ? PySet_Add(seen, p) : -1;
      Py_XDECREF(p);
      Py_XDECREF(cls);
    }
    Py_DECREF(vals);
    if (rc) goto done;
  }
  result = info_dict == Py_None ? None() : NewRef(list);
done:
  Py_DECREF(pf_o);
  Py_XDECREF(primary);
  Py_XDECREF(info_dict);
  Py_XDECREF(list);
  return result;
}

// ===========================================================================
// Record lookup.

PyObject *Impl_GetSecondaryFiles(Impl *self, PyObject *loc, int) {
  // Answers from the cached tuple when there is one; a stored None counts as absent. Otherwise the
  // analysis factory is asked once and its answer is kept as a tuple, which can serve as part of
  // the merged cache's key.
  PyObject *cur = PyDict_GetItemWithError(self->__fSecondaryFiles, loc);
  if (!cur && PyErr_Occurred()) return nullptr;
  if (cur && cur != Py_None) return NewRef(cur);
  PyObject *s = PyObject_CallMethod(gSingletonModule, "GetSingletons", nullptr);
  PyObject *mgr = s ? PyObject_GetAttrString(s, "fAnalysisMgr") : nullptr;
  PyObject *fac = mgr ? PyObject_GetAttrString(mgr, "fAnalysisFactory") : nullptr;
  PyObject *locs = fac ? CallM(fac, "GetSecondaryLocations", {loc}) : nullptr;
  Py_XDECREF(s);
  Py_XDECREF(mgr);
  Py_XDECREF(fac);
  if (!locs) return nullptr;
  PyObject *t = PySequence_Tuple(locs);
  Py_DECREF(locs);
  if (!t) return nullptr;
  if (PyDict_SetItem(self->__fSecondaryFiles, loc, t) < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++) {
    // The reverse map leads from a secondary file back to the files that use it. It is read with
    // PyObject_GetItem, which honours a dict subclass's __missing__, and each value must be a set.
    PyObject *set = PyObject_GetItem(self->_fReverseSecondaryFiles, PyTuple_GET_ITEM(t, i));
    int rc = set ? PySet_Add(set, loc) : -1;
    Py_XDECREF(set);
    if (rc < 0) {
      Py_DECREF(t);
      return nullptr;
    }
  }
  return t;
}

// Returns the merged record of a scope, or None when there is none, and adds the scans still
// wanted to needs_scan_set if the caller gave one. A hit in the merged cache answers at once. A
// miss gathers the lists of the file and its secondary files, merges them and caches the result.
// The record returned is the cached object itself, so a change made to it shows in later answers.
PyObject *Impl_GetBlockFact(CInfoCache *ic, PyObject *loc, PyObject *scope, int, CInfoCache_GetBlockFact_opt *opt) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  // An option counts only if n says it was given: merging of secondary files is on by default, and
  // without the second option no scans are reported.
  int merge_secondary = opt && opt->n > 0 ? opt->merge_secondary : 1;
  PyObject *needs = opt && opt->n > 1 && opt->needs_scan_set ? opt->needs_scan_set : Py_None;
  if (AssertOn()) {
    if (needs != Py_None && PyObject_Length(needs) != 0) return AssertFail();
    if (loc == Py_None) return AssertFail();
  }
  if (loc == Py_None) {
    // A cache never initialised has no logger: nothing to log to.
    if (self->fLog == Py_None) return None();
    auto *lg = reinterpret_cast<quickreach::CLogger *>(self->fLog);
    PyObject *line = PyUnicode_FromString("None loc passed to GetBlockFact()");
    PyObject *empty = line ? PyTuple_New(0) : nullptr;
    PyObject *r = empty ? lg->vtab->_LogAnyLevel(lg, 1, line, empty, 0) : nullptr;
    Py_XDECREF(line);
    Py_XDECREF(empty);
    if (!r) return nullptr;
    Py_DECREF(r);
    return None();
  }
  // Hot path: entry lookup, secondary tuple lookup, one probe.
  if (NeedDict(self->_fPerFileDict) < 0) return nullptr;
  PyObject *pf_o = PyDict_GetItemWithError(self->_fPerFileDict, loc);
  if (pf_o) {
    if (!PyObject_TypeCheck(pf_o, &_CPerFileEntry_Type)) return NeedType(pf_o, &_CPerFileEntry_Type), nullptr;
    // The dict only lends the entry, and calls further down can run Python code that changes the
    // dict, so a reference is held until the end.
    Py_INCREF(pf_o);
  } else {
    if (PyErr_Occurred()) return nullptr;
    pf_o = PerFile(self, loc);
    if (!pf_o) return nullptr;
  }
  PyObject *secondary;
  if (merge_secondary) {
    secondary = PyDict_GetItemWithError(self->__fSecondaryFiles, loc);
    if (secondary && secondary != Py_None) {
      Py_INCREF(secondary);
    } else {
      secondary = PyErr_Occurred() ? nullptr : Impl_GetSecondaryFiles(self, loc, 0);
    }
  } else {
    // The empty tuple becomes part of the cache key. A lookup without secondary files is thus
    // cached as (loc, scope, ()), apart from a merged one such as (loc, scope, (s,)), and shares
    // its entry with a file that has no secondary files.
    secondary = PyTuple_New(0);
  }
  if (!secondary) {
    Py_DECREF(pf_o);
    return nullptr;
  }
  PyObject *key = PyTuple_Pack(3, loc, scope, secondary);
  if (!key) {
    Py_DECREF(pf_o);
    Py_DECREF(secondary);
    return nullptr;
  }
  auto *merged_cache = Held<CScopeDependantCache>(self->_fMergedInfoCache, &CScopeDependantCache_Type);
  PyObject *item = merged_cache ? MapGet(O(merged_cache->_fCache), key, Py_None) : nullptr;
  PyObject *result = nullptr;
  if (!item) goto out;
  if (item != Py_None) {
    // A cache item is a pair whose first part is the value stored below: the merged record or
    // None, and the frozen set of scan triples. The shape is checked before the unchecked tuple
    // accessors and casts are used on it.
    PyObject *value = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2 ? PyTuple_GET_ITEM(item, 0) : nullptr;
    if (!value || !PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2 ||
        !PyAnySet_Check(PyTuple_GET_ITEM(value, 1)) ||
        (PyTuple_GET_ITEM(value, 0) != Py_None && !PyObject_TypeCheck(PyTuple_GET_ITEM(value, 0), &CBlockFact_Type))) {
      PyErr_SetString(PyExc_TypeError, "_fMergedInfoCache holds a value that is not (record, triples)");
      goto out;
    }
    PyObject *merged = PyTuple_GET_ITEM(value, 0);
    PyObject *triples = PyTuple_GET_ITEM(value, 1);
    // The triples were kept with the record so that a hit reports the same wanted scans as the
    // miss that filled the cache.
    if (needs != Py_None && PySet_GET_SIZE(triples) > 0 && Drop(CallM(needs, "update", {triples})) < 0) goto out;
    if (merged != Py_None) {
      // The cached record is restamped with the entry's current time at every hit, since it may
      // have been cached under an earlier one.
      PyObject *m = PyFloat_FromDouble(AsPF(pf_o)->disk_mtime);
      if (!m) goto out;
      SetField(&Rec(merged)->disk_mtime, m);
    }
    result = NewRef(merged);
    goto out;
  }
  {
    if (LogFmt(self->fLog, "GetBlockFact(%r, %r): not in _fMergedInfoCache", {loc, scope}) < 0) goto out;
    PyObject *seen = PySet_New(nullptr);
    PyObject *p = seen ? PyTuple_Pack(2, loc, scope) : nullptr;
    if (!p || PySet_Add(seen, p) < 0) {
      Py_XDECREF(p);
      Py_XDECREF(seen);
      goto out;
    }
    Py_DECREF(p);
    // A caller's set is filled directly. It has to be empty on entry, as the assertion above says,
    // because all it holds is frozen into the cache entry below.
    PyObject *own_needs = needs != Py_None ? NewRef(needs) : PySet_New(nullptr);
    PyObject *merged = nullptr, *value = nullptr;
    int rc = own_needs ? 0 : -1;
    PyObject *info_list = rc ? nullptr : IV(self)->_GetInfoListToMerge(self, loc, scope, seen, own_needs, 0);
    if (!info_list) rc = -1;
    // The secondary files use the same seen and own_needs sets, so the cached answer also depends
    // on their scopes and reports their scans.
    for (Py_ssize_t i = 0; rc == 0 && i < PyTuple_GET_SIZE(secondary); i++) {
      PyObject *sec = IV(self)->_GetInfoListToMerge(self, PyTuple_GET_ITEM(secondary, i), scope, seen, own_needs, 0);
      if (!sec) {
        rc = -1;
      } else if (sec != Py_None) {
        if (info_list == Py_None) {
          Py_SETREF(info_list, NewRef(sec));
        } else {
          // A secondary file may define the name otherwise (a stub's class is
          // a function in the module): the names of a function's body are no
          // attributes of a class, nor the other way round.
          rc = DropOtherScopeKinds(info_list, sec);
          // Assigning to the empty slice at the end appends, which keeps the file's own records
          // ahead of those of its secondary files.
          Py_ssize_t n = PyList_GET_SIZE(info_list);
          if (rc == 0) rc = PyList_SetSlice(info_list, n, n, sec);
        }
      }
      Py_XDECREF(sec);
    }
    if (rc == 0) {
      // A gathered list without a record answers None, like no list at all.
      if (info_list == Py_None || PyList_GET_SIZE(info_list) == 0) {
        rc = LogFmt(self->fLog, "GetBlockFact(%r, %r): info_list is None\n  needs_scan_set = %r",
                    {loc, scope, own_needs});
        merged = None();
      } else {
        PyObject *first = NewRef(PyList_GET_ITEM(info_list, 0));
        PyObject *rest = PyList_GetSlice(info_list, 1, PyList_GET_SIZE(info_list));
        CBlockFact_Copy_opt co{2, 0, 0, 0, Py_None};
        // The first record is still in use as active info, so the merge is given a copy of it.
        // With one record in the list, rest is empty and the copy alone goes through the merge.
        CBlockFact *copy = rest ? Rec(first)->vtab->Copy(Rec(first), 0, &co) : nullptr;
        PyObject *empty = copy ? PyList_New(0) : nullptr;
        merged = empty ? MergeBlockFactSeq(copy, rest, empty, 0) : nullptr;
        Py_XDECREF(first);
        Py_XDECREF(rest);
        Py_XDECREF(O(copy));
        Py_XDECREF(empty);
        if (!merged) rc = -1;
      }
    }
    if (rc == 0) {
      // The frozen copy keeps the cached triples apart from the caller's set, which may change
      // after the return.
      PyObject *frozen = PyFrozenSet_New(own_needs);
      value = frozen ? PyTuple_Pack(2, merged, frozen) : nullptr;
      Py_XDECREF(frozen);
      if (!value) rc = -1;
    }
    if (rc == 0 && AssertOn()) {
      // Checks the rule AddNeeds keeps: a wanted scan whose (loc, scope) is not in seen would be
      // missing from what the cache entry is tied to.
      PyObject *it = PyObject_GetIter(own_needs);
      PyObject *t;
      if (!it) rc = -1;
      while (rc == 0 && (t = PyIter_Next(it))) {
        PyObject *pair = PyTuple_GetSlice(t, 0, 2);
        int in = pair ? PySet_Contains(seen, pair) : -1;
        Py_XDECREF(pair);
        Py_DECREF(t);
        if (in <= 0) {
          if (in == 0) tvb::RaiseAssertion();
          rc = -1;
        }
      }
      Py_XDECREF(it);
    }
    // The entry is stored together with seen, the (loc, scope) pairs its answer was built from.
    if (rc == 0) rc = Drop(merged_cache->vtab->AddToCache(merged_cache, key, value, seen, 0));
    if (rc == 0)
      rc = LogFmt(self->fLog, "GetBlockFact(%r, %r): returning merged_info\n  needs_scan_set = %r",
                  {loc, scope, own_needs});
    if (rc == 0) result = NewRef(merged);
    Py_XDECREF(merged);
    Py_XDECREF(value);
    Py_XDECREF(info_list);
    Py_XDECREF(own_needs);
    Py_DECREF(seen);
  }
out:
  Py_XDECREF(item);
  Py_DECREF(key);
  Py_DECREF(secondary);
  Py_DECREF(pf_o);
  return result;
}

// Looks up several scopes of one file and returns a list with one answer per scope, in the order
// given, with None where there is no record. The scopes that need the database are read together
// in one call first, instead of one read for each lookup.
PyObject *Impl_GetMultipleBlockFacts(Impl *self, PyObject *loc, PyObject *scopes, PyObject *merge_secondary, int) {
  PyObject *pf = PerFile(self, loc);
  if (!pf) return nullptr;
  _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
  if (!st) {
    Py_DECREF(pf);
    return nullptr;
  }
  PyObject *seq = PySequence_Fast(scopes, "scope_name_seq must be a sequence");
  PyObject *to_read = seq ? PyList_New(0) : nullptr;
  PyObject *out = nullptr;
  int rc = to_read ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PySequence_Fast_GET_SIZE(seq); i++) {
    PyObject *s = PySequence_Fast_GET_ITEM(seq, i);
    int need = SV(st)->GetDatabaseReadNeeded(st, loc, s, 0);
    if (need < 0) rc = -1;
    else if (need) rc = PyList_Append(to_read, s);
  }
  if (rc == 0 && PyList_GET_SIZE(to_read) > 0) rc = Drop(SV(st)->ReadRecordsFromDb(st, pf, to_read, 0));
  int ms = 1;
  if (rc == 0 && merge_secondary && (ms = PyObject_IsTrue(merge_secondary)) < 0) rc = -1;
  if (rc == 0) out = PyList_New(0);
  for (Py_ssize_t i = 0; out && i < PySequence_Fast_GET_SIZE(seq); i++) {
    // Only the first option is marked as given, so scans wanted by these lookups are not reported
    // to the caller.
    CInfoCache_GetBlockFact_opt o{1, ms, nullptr};
    PyObject *r = Impl_GetBlockFact(&self->base, loc, PySequence_Fast_GET_ITEM(seq, i), 0, &o);
    // An append that fails clears out, which both ends the loop and makes the method return null.
    if (tvb::AppendNew(out, r) < 0) Py_CLEAR(out);
  }
  Py_XDECREF(seq);
  Py_XDECREF(to_read);
  Py_DECREF(pf);
  return out;
}

// ===========================================================================
// Storing records.

PyObject *Impl_MaybeInvalidateDependantScans(Impl *self, PyObject *added, PyObject *dep_keys, PyObject *needs, int) {
  // Decides which dependent scans must run again after a record changed. It strikes from dep_keys
  // the keys that the record's own scan accounts for and passes the rest to
  // _AddDepKeysToNeedsScan, which gets the needs set. The caller's dep_keys set is changed in
  // place, and an empty one ends the work at any stage.
  if (!PyObject_TypeCheck(added, &CBlockFact_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(added)->tp_name, "CBlockFact");
    return nullptr;
  }
  if (!PySet_Check(dep_keys) || !PyAnySet_Check(needs)) {
    tvb::RaiseExpected("set", PySet_Check(dep_keys) ? needs : dep_keys);
    return nullptr;
  }
  CBlockFact *r = Rec(added);
  CBlockFactKey *k = r->key;
  if (AssertOn() && k->scan_name == Py_None) return AssertFail();
  if (PySet_GET_SIZE(dep_keys) == 0) return None();
  if (r->scope_seen_dict != Py_None) {
    PyObject *pairs = PyMapping_Keys(r->scope_seen_dict);
    if (!pairs) return nullptr;
    // Keys are struck for the scopes this record's scan has itself seen. If the record describes
    // (F, 'f'), was made by scan S and saw (G, 'g'), the key for (F, 'f') made by S at (G, 'g') is
    // removed. A pair that is not a tuple of two is passed over.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs) && PySet_GET_SIZE(dep_keys) > 0; i++) {
      PyObject *p = PyList_GET_ITEM(pairs, i);
      if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) continue;
      PyObject *dk = O(BlockFactKey(r->loc, r->for_scope, k->scan_name, PyTuple_GET_ITEM(p, 0),
                                    PyTuple_GET_ITEM(p, 1), 0));
      int rc = dk ? PySet_Discard(dep_keys, dk) : -1;
      Py_XDECREF(dk);
      if (rc < 0) {
        Py_DECREF(pairs);
        return nullptr;
      }
    }
    Py_DECREF(pairs);
    if (PySet_GET_SIZE(dep_keys) == 0) return None();
  }
  // The record just added must not cause its own scan to be asked for again.
  if (PySet_Discard(dep_keys, O(k)) < 0) return nullptr;
  if (PySet_GET_SIZE(dep_keys) == 0) return None();
  // A set must not change while it is iterated, so the keys to examine are copied to a list first.
  PyObject *list = PySequence_List(dep_keys);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    if (NeedType(PyList_GET_ITEM(list, i), &CBlockFactKey_Type) < 0) {
      Py_DECREF(list);
      return nullptr;
    }
    // Other keys made by the same scan, with the same scan name, file and scope, are struck too,
    // whatever name they describe.
    CBlockFactKey *d = Key(PyList_GET_ITEM(list, i));
    if (d->scan_name == k->scan_name && d->scanned_loc == r->scanned_loc && d->scanned_scope == r->scanned_scope &&
        PySet_Discard(dep_keys, O(d)) < 0) {
      Py_DECREF(list);
      return nullptr;
    }
  }
  Py_DECREF(list);
  if (PySet_GET_SIZE(dep_keys) == 0) return None();
  return IV(self)->_AddDepKeysToNeedsScan(self, dep_keys, needs, Py_None, Py_False, 0);
}

int EmitNeeds(Impl *self, PyObject *set, PyObject *priority) {
  PyObject *args[3] = {O(self), set, priority};
  return Drop(destroyable::Emit(O(self), S("needs-scan-added"), args, 3));
}

// With writing allowed the idle work is done now; otherwise it is only scheduled.
int AfterStore(Impl *self, int allow_write) {
  return Drop(allow_write ? IV(self)->_DoIdle(self, 0) : IV(self)->_ScheduleIdle(self, 0));
}

// The scope's records in memory before a store: a database read when needed.
int ReadBeforeStore(Impl *self, PyObject *pf, CBlockFactKey *k, PyObject *for_scope) {
  _CSerializedRecordStore *st = StoreOf(self->_fSerializedStore);
  int need = st ? SV(st)->GetDatabaseReadNeeded(st, k->for_loc, k->for_scope, 0) : -1;
  if (need < 0) return -1;
  if (!need) return 0;
  PyObject *names = Py_BuildValue("[O]", for_scope);
  int rc = names ? Drop(SV(st)->ReadRecordsFromDb(st, pf, names, 0)) : -1;
  Py_XDECREF(names);
  return rc;
}

// The one-scope set a store asks the dependent keys of: made once and
// emptied after each use (a nested store while it is in use makes its own).
PyObject *gScopeSet = nullptr;
bool gScopeSetBusy = false;

// Returns a new reference to the set of scan keys that depend on the record's scope, or null with
// an exception.
PyObject *DependentKeys(Impl *self, CBlockFactKey *k) {
  _CCrossFileData *c = CrossOf(self->_fCrossFileData);
  if (!c) return nullptr;
  // Scans depend on scopes of few files: for the others no set is made.
  PyObject *none = NoDependentScanKeys(c, k->for_loc);
  // A null without an exception means that the file may have dependent scans, and only then is the
  // full question asked.
  if (none || PyErr_Occurred()) return none;
  if (gScopeSetBusy || (!gScopeSet && !(gScopeSet = PySet_New(nullptr)))) {
    PyObject *s = Set1(k->for_scope);
    PyObject *r = s ? CV(c)->GetDependentScanKeys(c, k->for_loc, s) : nullptr;
    Py_XDECREF(s);
    return r;
  }
  if (PySet_Add(gScopeSet, k->for_scope) < 0) return nullptr;
  // The flag covers the call because a store nested in it would otherwise add its scope to the set
  // in use.
  gScopeSetBusy = true;
  PyObject *r = CV(c)->GetDependentScanKeys(c, k->for_loc, gScopeSet);
  gScopeSetBusy = false;
  // A scope left behind would widen the next question: after 'a', a store for 'b' would ask about
  // both. If emptying fails, the result is dropped and null is returned.
  if (PySet_Clear(gScopeSet) < 0) Py_CLEAR(r);
  return r;
}

// The two dicts and the scope set a store hands to the "scopes-modified"
// handlers, kept for the next store when no handler kept a reference to
// them (emptied; a nested store while one is taken makes its own).
PyObject *gSpareChanged[2] = {nullptr, nullptr};
PyObject *gSpareScopes = nullptr;

// Moves the reference out of the slot, so the caller owns it and a nested store finds the slot
// empty. The result may be null.
inline PyObject *TakeSpare(PyObject **spare) {
  PyObject *o = *spare;
  *spare = nullptr;
  return o;
}

// Keeps `*o` (emptied) as the spare when only the store holds it.
template <typename Clear>
void KeepIfUnshared(PyObject **o, PyObject **spare, Clear clear) {
  // A reference count of 1 means the store's own variable is the last holder. The object moves to
  // the slot and the variable becomes null, so the caller's later release does nothing. If a
  // nested store has filled the slot already, the object stays with the caller and is released
  // there.
  if (*o && !*spare && Py_REFCNT(*o) == 1 && clear(*o) == 0) *spare = TakeSpare(o);
}

// Stores one record and tells the listeners. It gives 1 when something was stored, 0 when nothing
// changed or the record belongs to another state of the file, and -2 with an exception. The order
// is to settle the file's time, gather dependent keys, read the scope, store, and then emit.
int Impl_AddBlockFact(CInfoCache *ic, PyObject *block_fact, int, CInfoCache_AddBlockFact_opt *opt) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  int allow_write = opt && opt->n > 0 ? opt->allow_write : 0;
  if (!PyObject_TypeCheck(block_fact, &CBlockFact_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(block_fact)->tp_name, "CBlockFact");
    return -2;
  }
  CBlockFact *r = Rec(block_fact);
  CBlockFactKey *k = r->key;
  if (LogFmt(self->fLog, "AddBlockFact called block_fact.key %r", {O(k)}) < 0) return -2;
  PyObject *pf_o = PerFile(self, r->loc);
  if (!pf_o) return -2;
  PF *pf = AsPF(pf_o);
  int result = -2;
  PyObject *deps = nullptr, *needs = nullptr, *info = nullptr, *inc = nullptr;
  if (r->disk_mtime != Py_None) {
    double rm = PyFloat_AsDouble(r->disk_mtime);
    if (rm == -1.0 && PyErr_Occurred()) goto out;
    // The record and the entry disagree, so the file's present time decides. With the entry at
    // 100.0 and the record at 120.0, a present time of 120.0 moves the entry forward and the store
    // goes on; 130.0 means the record is outdated, and it is refused with 0.
    if (rm != pf->disk_mtime) {
      double current;
      PyObject *buf = CallM(self->fCacheMgr, "DoesCacheBufferExist", {pf->loc, Py_True});
      if (!buf) goto out;
      int has = PyObject_IsTrue(buf);
      int mod = 0;
      if (has > 0) {
        PyObject *m = CallM(buf, "IsModified");
        mod = m ? PyObject_IsTrue(m) : -1;
        Py_XDECREF(m);
      }
      Py_DECREF(buf);
      if (has < 0 || mod < 0) goto out;
      // An open buffer with unsaved changes outranks the disk: its time is the in-memory marker.
      if (has && mod) {
        current = kFileModifiedInMemoryMtime;
      } else {
        current = InfoCacheVtab(ic)->GetDiskMTime(ic, pf->loc, 0);
        if (current == -2.0 && PyErr_Occurred()) goto out;
      }
      if (current == rm) {
        PyObject *keys = PySet_New(nullptr);
        PyObject *files = keys ? Set1(pf->loc) : nullptr;
        PyObject *prio = files ? PyLong_FromLong(2) : nullptr;
        // The entry is updated before the record is stored, because UpdateDiskMtime can clear the
        // file's info and a record stored earlier would be cleared with it. The keys it collects
        // are announced as needing a scan.
        int rc = prio ? Drop(pf->vtab->UpdateDiskMtime(pf, keys, rm)) : -1;
        if (rc == 0) rc = Drop(IV(self)->_EmitNeedsScanAdded(self, keys, files, prio, 0));
        Py_XDECREF(keys);
        Py_XDECREF(files);
        Py_XDECREF(prio);
        if (rc) goto out;
      } else {
        if (LogFmt(self->fLog, "  not adding info because disk_mtime differs", {}) < 0) goto out;
        result = 0;
        goto out;
      }
    }
  }
  deps = DependentKeys(self, k);
  if (!deps || ReadBeforeStore(self, pf_o, k, r->for_scope) < 0) goto out;
  {
    int stored = pf->vtab->StoreBlockFact(pf, block_fact, 0);
    if (stored < 0) goto out;
    // An identical record ends here: no signal is sent and no idle work is done or scheduled.
    if (stored == kNoChange) {
      result = 0;
      goto out;
    }
    // The keys that need a scan again come only from a changed record with
    // dependent keys: no set for the other stores.
    if (stored == kInfoChanged && PySet_GET_SIZE(deps) > 0) {
      needs = PySet_New(nullptr);
      if (!needs || Drop(IV(self)->_MaybeInvalidateDependantScans(self, block_fact, deps, needs, 0)) < 0) goto out;
      if (PySet_GET_SIZE(needs) > 0 && EmitNeeds(self, needs, Py_None) < 0) goto out;
    }
    info = TakeSpare(&gSpareChanged[0]);
    if (!info) info = PyDict_New();
    inc = info ? TakeSpare(&gSpareChanged[1]) : nullptr;
    if (info && !inc) inc = PyDict_New();
    PyObject *scopes = inc ? TakeSpare(&gSpareScopes) : nullptr;
    if (scopes) {
      if (PySet_Add(scopes, k->for_scope) < 0) {
        Py_DECREF(scopes);
        goto out;
      }
    } else if (inc) {
      scopes = Set1(k->for_scope);
    }
    if (!scopes) goto out;
    // Just one of the two dicts gets the entry {loc: {scope}}: the first for a changed record, the
    // second for any other change. The other dict is handed over empty.
    int rc = PyDict_SetItem(stored == kInfoChanged ? info : inc, pf->loc, scopes);
    if (rc == 0) rc = Drop(IV(self)->_EmitScopesModified(self, info, inc, 0));
    if (rc == 0) {
      // What no handler kept is emptied for the next store (the set once
      // the dicts have let it go).
      KeepIfUnshared(&info, &gSpareChanged[0], [](PyObject *d) { return PyDict_CheckExact(d) ? (PyDict_Clear(d), 0) : -1; });
      KeepIfUnshared(&inc, &gSpareChanged[1], [](PyObject *d) { return PyDict_CheckExact(d) ? (PyDict_Clear(d), 0) : -1; });
      KeepIfUnshared(&scopes, &gSpareScopes, [](PyObject *t) { return PySet_CheckExact(t) ? PySet_Clear(t) : -1; });
    }
    Py_XDECREF(scopes);
    if (rc < 0) goto out;
    if (AfterStore(self, allow_write) < 0) goto out;
    result = 1;
  }
out:
  Py_DECREF(pf_o);
  Py_XDECREF(deps);
  Py_XDECREF(needs);
  Py_XDECREF(info);
  Py_XDECREF(inc);
  return result;
}

// Adds the scope to the set kept for loc, making the set at first use. The result is 0, or -1 with
// an exception.
int AddToChanged(PyObject *changed, PyObject *loc, PyObject *scope) {
  PyObject *s = PyDict_GetItemWithError(changed, loc);
  if (!s) {
    if (PyErr_Occurred()) return -1;
    PyObject *ns = PySet_New(nullptr);
    if (!ns || PyDict_SetItem(changed, loc, ns) < 0) {
      Py_XDECREF(ns);
      return -1;
    }
    // The dict now holds the new set, so this function's reference can go and the borrowed pointer
    // stays good.
    s = ns;
    Py_DECREF(ns);
  }
  return PySet_Add(s, scope);
}

// Takes the full result of one scan of one scope. The records in the list are stored, and what the
// same scan delivered earlier but not this time is removed. If it had left K1, K2 and K3 and the
// list now brings K1, K3 and K4, K2 goes. Signals are collected and sent once for the whole list.
// The result is 1, or -2 with an exception.
int Impl_AddList(CInfoCache *ic, PyObject *scanned_loc, PyObject *scanned_scope, PyObject *scan_name, PyObject *list,
                 int, CInfoCache_AddBlockFact_opt *opt) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  int allow_write = opt && opt->n > 0 ? opt->allow_write : 0;
  if (!PyList_Check(list)) {
    tvb::RaiseExpected("list", list);
    return -2;
  }
  if (LogFmt(self->fLog, "AddBlockFactListForSingleScan called scan_name = %r, block_fact_list = %r",
             {scan_name, list}) < 0)
    return -2;
  _CCrossFileData *c = CrossOf(self->_fCrossFileData);
  _CSerializedRecordStore *st = c ? StoreOf(self->_fSerializedStore) : nullptr;
  if (!st) return -2;
  PyObject *info = PyDict_New(), *inc = info ? PyDict_New() : nullptr, *needs = inc ? PySet_New(nullptr) : nullptr;
  PyObject *old = nullptr, *items = nullptr;
  int rc = needs ? 0 : -1;
  if (rc == 0) {
    // The entry itself is not used here; the call makes sure that the scanned file has one.
    PyObject *pf = PerFile(self, scanned_loc);
    rc = Drop(pf);
  }
  if (rc == 0) {
    PyObject *s1 = Set1(scanned_scope), *s2 = s1 ? Set1(scan_name) : nullptr;
    _CCrossFileData_ScopesScans_opt o{2, s1, s2};
    old = s2 ? CV(c)->GetScannedLocInfoKeys(c, scanned_loc, &o) : nullptr;
    Py_XDECREF(s1);
    Py_XDECREF(s2);
    if (!old) rc = -1;
  }
  // A copy is walked, since the calls made for each record can run Python code that alters the
  // caller's list.
  items = rc ? nullptr : PySequence_List(list);
  if (!rc && !items) rc = -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *ro = PyList_GET_ITEM(items, i);
    if (!PyObject_TypeCheck(ro, &CBlockFact_Type)) {
      PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ro)->tp_name, "CBlockFact");
      rc = -1;
      break;
    }
    CBlockFact *r = Rec(ro);
    if (AssertOn()) {
      int a = Eq(r->scanned_loc, scanned_loc), b = a > 0 ? Eq(r->scanned_scope, scanned_scope) : 0;
      if (a <= 0 || b <= 0) {
        if (a >= 0 && b >= 0) tvb::RaiseAssertion();
        rc = -1;
        break;
      }
    }
    // The key is built from the scan named in the call, so it matches the keys in old, which were
    // selected by the same file, scope and scan name.
    PyObject *k = O(BlockFactKey(r->loc, r->for_scope, scan_name, scanned_loc, scanned_scope, 0));
    if (!k || PySet_Discard(old, k) < 0) rc = -1;
    Py_XDECREF(k);
    if (rc) break;
    PyObject *pf = PerFile(self, r->loc);
    if (!pf) {
      rc = -1;
      break;
    }
    PyObject *deps = nullptr;
    if (ReadBeforeStore(self, pf, r->key, r->for_scope) < 0 || !(deps = DependentKeys(self, r->key))) {
      Py_DECREF(pf);
      rc = -1;
      break;
    }
    int stored = AsPF(pf)->vtab->StoreBlockFact(AsPF(pf), ro, 0);
    Py_DECREF(pf);
    if (stored < 0) rc = -1;
    else if (stored == kInfoChanged) {
      // The same needs set serves all the records, so a scan that several of them invalidate is
      // asked for once.
      if (PySet_GET_SIZE(deps) > 0) rc = Drop(IV(self)->_MaybeInvalidateDependantScans(self, ro, deps, needs, 0));
      if (rc == 0) rc = AddToChanged(info, r->loc, r->for_scope);
    } else if (stored == kIncompleteChanged) {
      rc = AddToChanged(inc, r->loc, r->for_scope);
    }
    Py_DECREF(deps);
  }
  if (rc == 0 && PySet_GET_SIZE(old) > 0) {
    PyObject *keys = PySequence_List(old);
    if (!keys) rc = -1;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(keys); i++) {
      PyObject *key = PyList_GET_ITEM(keys, i);
      if (Drop(CV(c)->RemoveInfoKey(c, key)) < 0) {
        rc = -1;
        break;
      }
      // A scope is reported as changed only if a serialized record was really removed for the key.
      int had = SV(st)->RemoveRecordForKey(st, key, 0, nullptr);
      if (had < 0) rc = -1;
      else if (had) rc = AddToChanged(info, Key(key)->for_loc, Key(key)->for_scope);
    }
    Py_XDECREF(keys);
  }
  if (rc == 0 && PySet_GET_SIZE(needs) > 0) {
    PyObject *t = PyTuple_Pack(3, scanned_loc, scanned_scope, scan_name);
    // The scan that has just delivered is not asked for again. The discard may leave 1 in rc,
    // which the emit replaces with its own status.
    rc = t ? PySet_Discard(needs, t) : -1;
    Py_XDECREF(t);
    if (rc >= 0) rc = EmitNeeds(self, needs, Py_None);
  }
  // Nothing is emitted when every record was unchanged and none was removed, but the idle step
  // below is still taken.
  if (rc == 0 && (PyDict_GET_SIZE(info) || PyDict_GET_SIZE(inc)))
    rc = Drop(IV(self)->_EmitScopesModified(self, info, inc, 0));
  if (rc == 0) rc = AfterStore(self, allow_write);
  Py_XDECREF(info);
  Py_XDECREF(inc);
  Py_XDECREF(needs);
  Py_XDECREF(old);
  Py_XDECREF(items);
  return rc ? -2 : 1;
}

// Closes a scan. Keys still marked as waiting for this scan of this scope were not delivered, so
// they are removed with their records and their scopes are reported as changed. A file without an
// entry has nothing to close, and none is made for it.
PyObject *Impl_FinishedWithScans(CInfoCache *ic, PyObject *loc, PyObject *scope, PyObject *scan, int) {
  Impl *self = reinterpret_cast<Impl *>(ic);
  if (LogFmt(self->fLog, "FinishedWithScans called scan_name = %r, scope_name = %r, loc = %r", {scan, scope, loc}) < 0)
    return nullptr;
  PyObject *pf = IV(self)->_GetPerFile(self, loc, Py_False, 0);
  if (!pf) return nullptr;
  int none = pf == Py_None;
  Py_DECREF(pf);
  if (none) return None();
  _CCrossFileData *c = CrossOf(self->_fCrossFileData);
  _CSerializedRecordStore *st = c ? StoreOf(self->_fSerializedStore) : nullptr;
  if (!st) return nullptr;
  PyObject *s1 = Set1(scope), *s2 = s1 ? Set1(scan) : nullptr;
  _CCrossFileData_ScopesScans_opt o{2, s1, s2};
  PyObject *keys = s2 ? CV(c)->GetScannedLocNeedsScanInfoKeys(c, loc, &o) : nullptr;
  Py_XDECREF(s1);
  Py_XDECREF(s2);
  if (!keys) return nullptr;
  if (PySet_GET_SIZE(keys) == 0) {
    Py_DECREF(keys);
    return None();
  }
  int rc = Drop(CV(c)->RemoveInfoKeySet(c, keys));
  PyObject *changed = rc ? nullptr : PyDict_New();
  PyObject *list = changed ? PySequence_List(keys) : nullptr;
  if (!list) rc = -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(list); i++) {
    PyObject *key = PyList_GET_ITEM(list, i);
    // Each removed key's scope is reported, whether or not a serialized record existed, unlike in
    // Impl_AddList.
    if (SV(st)->RemoveRecordForKey(st, key, 0, nullptr) < 0) rc = -1;
    else rc = AddToChanged(changed, Key(key)->for_loc, Key(key)->for_scope);
  }
  if (rc == 0 && PyDict_GET_SIZE(changed)) rc = Drop(IV(self)->_EmitScopesModified(self, changed, Py_None, 0));
  Py_XDECREF(list);
  Py_XDECREF(changed);
  Py_DECREF(keys);
  return rc ? nullptr : None();
}

// ---------------------------------------------------------------------------
// Python-visible forms of the roads' own entries.

#define RD_FORM(name) PyObject *name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
// Declares the keyword names and a null-filled argument array a in the calling function, and
// returns null from that function if parsing fails. An optional argument that was not passed stays
// null, so the forms test for it.
#define RD_PARSE(fname, nreq, nmax, ...)                                                  \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                \
  PyObject *a[nmax > 0 ? nmax : 1] = {};                                                  \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;

// The forms go through the method table with a last argument of 1, where the internal calls pass
// 0.
RD_FORM(PyImpl_GetInfoListToMerge) {
  RD_PARSE("_GetInfoListToMerge", 4, 4, "loc", "scope", "all_scopes_seen", "needs_scan_set")
  return IV(AsImpl(self))->_GetInfoListToMerge(AsImpl(self), a[0], a[1], a[2], a[3], 1);
}
RD_FORM(PyImpl_GetInfoDictForScope) {
  RD_PARSE("_GetInfoDictForScope", 2, 2, "loc", "scope")
  return IV(AsImpl(self))->_GetInfoDictForScope(AsImpl(self), a[0], a[1], 1);
}
RD_FORM(PyImpl_IsPrimaryKey) {
  RD_PARSE("_IsPrimaryKey", 1, 1, "key")
  return IV(AsImpl(self))->_IsPrimaryKey(AsImpl(self), a[0], 1);
}
RD_FORM(PyImpl_GetMultipleBlockFacts) {
  RD_PARSE("GetMultipleBlockFacts", 2, 3, "loc", "scope_name_seq", "merge_secondary")
  return IV(AsImpl(self))->GetMultipleBlockFacts(AsImpl(self), a[0], a[1], a[2] ? a[2] : Py_True, 1);
}
RD_FORM(PyImpl_GetSecondaryFiles) {
  RD_PARSE("_GetSecondaryFiles", 1, 1, "primary_loc")
  return IV(AsImpl(self))->_GetSecondaryFiles(AsImpl(self), a[0], 1);
}
RD_FORM(PyImpl_MaybeInvalidate) {
  RD_PARSE("_MaybeInvalidateDependantScans", 3, 3, "added_info", "dep_keys", "needs_scan")
  return IV(AsImpl(self))->_MaybeInvalidateDependantScans(AsImpl(self), a[0], a[1], a[2], 1);
}
RD_FORM(PyPF_CheckScopesSeen) {
  RD_PARSE("_CheckScopesSeen", 1, 2, "scopes_seen", "self_disk_mtime")
  if (ArgType(a[0], &PyDict_Type, "scopes_seen") < 0) return nullptr;
  // The option is always marked as given, but starts with the marker value, so leaving out
  // self_disk_mtime selects the entry's own time.
  _CPerFileEntry_CheckScopesSeen_opt o{1, kDiskMtimeNotLookedUp};
  if (a[1] && (o.self_disk_mtime = PyFloat_AsDouble(a[1])) == -1.0 && PyErr_Occurred()) return nullptr;
  int r = PF_CheckScopesSeen(AsPF(self), a[0], 1, &o);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyMethodDef kRoadMethods[] = {
    {"_GetInfoListToMerge", BF_FASTCALL(PyImpl_GetInfoListToMerge), nullptr},
    {"_GetInfoDictForScope", BF_FASTCALL(PyImpl_GetInfoDictForScope), nullptr},
    {"_IsPrimaryKey", BF_FASTCALL(PyImpl_IsPrimaryKey), nullptr},
    {"GetMultipleBlockFacts", BF_FASTCALL(PyImpl_GetMultipleBlockFacts), nullptr},
    {"_GetSecondaryFiles", BF_FASTCALL(PyImpl_GetSecondaryFiles), nullptr},
    {"_MaybeInvalidateDependantScans", BF_FASTCALL(PyImpl_MaybeInvalidate), nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef kRoadPFMethods[] = {
    {"_CheckScopesSeen", BF_FASTCALL(PyPF_CheckScopesSeen), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef *RoadMethods() { return kRoadMethods; }
PyMethodDef *RoadPerFileMethods() { return kRoadPFMethods; }

// Puts these implementations into the shared method tables of the info cache and the per-file
// entry. It has to run before a method is called through those slots, since the code here reaches
// its own steps that way too.
void FillInfoCacheRoads() {
  CInfoCacheImpl_vtab &v = gCInfoCacheImplVtab;
  v.base.GetBlockFact = Impl_GetBlockFact;
  v.base.AddBlockFact = Impl_AddBlockFact;
  v.base.AddBlockFactListForSingleScan = Impl_AddList;
  v.base.FinishedWithScans = Impl_FinishedWithScans;
  v._GetInfoListToMerge = Impl_GetInfoListToMerge;
  v._GetInfoDictForScope = Impl_GetInfoDictForScope;
  v._IsPrimaryKey = Impl_IsPrimaryKey;
  v.GetMultipleBlockFacts = Impl_GetMultipleBlockFacts;
  v._GetSecondaryFiles = Impl_GetSecondaryFiles;
  v._MaybeInvalidateDependantScans = Impl_MaybeInvalidateDependantScans;
  _CPerFileEntry_vtab &p = g_CPerFileEntryVtab;
  p._GetOtherPerFile = PF_GetOtherPerFile;
  p._CheckScopesSeen = PF_CheckScopesSeen;
  p.UpdateDiskMtime = PF_UpdateDiskMtime;
}

}  // namespace blockfact
