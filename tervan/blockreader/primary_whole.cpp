// CWholeFilePrimaryScanner: the primary records of every scope of one file in
// a single pass. One body finder walks the file's span list; each scope it
// completes is scanned by a single-scope scanner made from the finder's stack
// item, its record saved, and a class gets its instance-scope record once its
// methods' records have reached it.
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"

namespace blockreader::impl {

namespace {

using WP = CWholeFilePrimaryScanner;
using Item = _CScopeStackItem;
using Finder = _CScopeBodyFinder;

inline WP *Self(PyObject *o) { return reinterpret_cast<WP *>(o); }
inline PyObject *Obj(WP *s) { return reinterpret_cast<PyObject *>(s); }
// The table pointer sits in the innermost base, and the cast assumes that the object was given the
// whole-file table.
inline CWholeFilePrimaryScannerVtab *VT(WP *s) {
  return reinterpret_cast<CWholeFilePrimaryScannerVtab *>(s->base.base.base.vtab);
}
// Unchecked cast: fPerFileInfo must hold real per-file data, which Whole_init stores.
// WP_CB_LogicalCacheModified tests the type itself because a signal can call it from outside.
inline _CPerFileInfo *PerFile(WP *s) { return reinterpret_cast<_CPerFileInfo *>(s->fPerFileInfo); }

// Names used at calls (interned once by the type set-up).
struct WNames {
  PyObject *PrepareLogicalList, *GetLogicalCache, *CB_LogicalCacheModified, *AbandonScan, *GetMatchedDiskMTime,
      *GetClsItemOfLeafMethod, *IsScopeDefForClsName, *ScanCompletedScopes, *ScanSingleStackItem, *modified,
      *etherealized, *connect, *fCacheMgr, *fEthereal, *fMatchedDiskMTime, *added, *removed, *Update,
      *SaveWordsToDb, *ChangeScansDone, *WriteToDatabase, *AddBlockFact, *SaveToInfoCache, *fInfo, *allow_write,
      *star, *log, *NoArgCallback, *CTervanAnalysis, *CStmtSpanCache, *tervan_analysis, *tervan_spanstore,
      *cache_size;
};
// The members are null until InitWholePrimaryType has run, so no method here may be called before
// it.
WNames w;

// The scope scanners' own Python-visible method functions, whose addresses
// tell a Python override from the native method.
PyObject *Py_Scan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_PrepareLogicalList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_GetLogicalCache(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_CB_LogicalCacheModified(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_AbandonScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_GetMatchedDiskMTime(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_GetClsItemOfLeafMethod(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_IsScopeDefForClsName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_ScanCompletedScopes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_ScanSingleStackItem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// A Python subclass's override of a native method (new reference), or null
// (with an exception set only on error).
PyObject *Override(WP *self, PyObject *name, void *impl) {
  // An instance of exactly this type cannot carry a subclass override, so the common case skips
  // the lookup. Callers must test PyErr_Occurred after a null result to tell "no override" from a
  // failed lookup.
  if (Py_IS_TYPE(Obj(self), &CWholeFilePrimaryScannerType)) return nullptr;
  return tvb::FindOverride(Obj(self), &CWholeFilePrimaryScannerType, name, impl);
}

// Truth of an override's result (steals it): 1, 0, -1.
int TruthOf(PyObject *r) {
  // Null is accepted and gives -1, so the result of a call that may fail can be passed straight
  // in.
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// fType of a span equals a line-type constant: 1, 0, -1.
int SpanTypeIs(PyObject *logical, PyObject *const *constant) {
  PyObject *t = IsSpan(logical) ? NewRef(reinterpret_cast<CStmtSpan *>(logical)->fType)
                                : PyObject_GetAttrString(logical, "fType");
  if (!t) return -1;
  PyObject *c = constant ? *constant : Py_None;
  // Identity is tried first, which spares a comparison when both are the same object. A null
  // constant pointer is treated as None.
  int r = t == c ? 1 : PyObject_RichCompareBool(t, c, Py_EQ);
  Py_DECREF(t);
  return r;
}

// A span's str field read natively, or by attribute for other objects (new
// reference).
PyObject *SpanField(PyObject *logical, PyObject *CStmtSpan::*field, const char *attr) {
  if (IsSpan(logical)) return NewRef(reinterpret_cast<CStmtSpan *>(logical)->*field);
  return PyObject_GetAttrString(logical, attr);
}

// Goes through the table with dispatch left on, so a subclass that overrides _SetScanState sees
// each change made here.
int SetState(WP *self, PyObject *state) {
  PyObject *r = VT(self)->base._SetScanState(&self->base, state, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// A stack item read from a list Python code can reach.
int CheckItem(PyObject *o) {
  // Guards the casts to Item: a foreign object in such a list would otherwise be read with the
  // wrong layout.
  if (PyObject_TypeCheck(o, &ScopeStackItemType)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", ScopeStackItemType.tp_name, Py_TYPE(o)->tp_name);
  return -1;
}

// The scanner's body finder, or null with TypeError when there is none.
Finder *BodyFinder(WP *self) {
  // The result is borrowed from the scanner. Callers that go on to run other code take their own
  // reference, since that code may replace _fBodyFinder.
  if (PyObject_TypeCheck(self->_fBodyFinder, &ScopeBodyFinderType)) return reinterpret_cast<Finder *>(self->_fBodyFinder);
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", ScopeBodyFinderType.tp_name,
               Py_TYPE(self->_fBodyFinder)->tp_name);
  return nullptr;
}

// The info cache of the per-file data: calls go through its native table
// when it is a CInfoCache, else by attribute.
PyObject *InfoCache(WP *self) { return PerFile(self)->fInfoCache; }

// AddBlockFact(record, allow_write=True): 0, or -1 with an exception set.
int AddRecord(WP *self, PyObject *record) {
  // Holds the cache for the length of the call, which may run code that replaces the field.
  PyObject *ic = NewRef(InfoCache(self));
  int rc;
  if (PyObject_TypeCheck(ic, g.bf.CInfoCacheType)) {
    auto *c = reinterpret_cast<blockfact::CInfoCache *>(ic);
    blockfact::CInfoCache_AddBlockFact_opt opt{1, 1};
    // The native method reports failure as -2, which is mapped to the -1 used here. Its other
    // results count as success.
    rc = blockfact::InfoCacheVtab(c)->AddBlockFact(c, record, 0, &opt) == -2 ? -1 : 0;
  } else {
    PyObject *m = PyObject_GetAttr(ic, w.AddBlockFact);
    PyObject *args[2] = {record, Py_True};
    PyObject *kw = m ? PyTuple_Pack(1, w.allow_write) : nullptr;
    // One positional argument is announced; the second array entry is the value for the single
    // keyword name allow_write.
    PyObject *r = kw ? PyObject_Vectorcall(m, args, 1, kw) : nullptr;
    Py_XDECREF(kw);
    Py_XDECREF(m);
    rc = r ? 0 : -1;
    Py_XDECREF(r);
  }
  Py_DECREF(ic);
  return rc;
}

// ---------------------------------------------------------------------------
// Destroying the scanner

// Handler of the scanner's own "destroy": the finder with the items it still
// holds (their scope scanners destroyed, the items back to the pool), a
// private span cache not yet disposed of, and the per-file data.
PyObject *OnDestroy(PyObject *scanner, PyObject *) {
  // Each step runs even if an earlier one failed, and rc only remembers that something went wrong,
  // so one failing destroy does not leave the other resources behind. The extra reference keeps
  // the scanner's memory valid while foreign code runs.
  WP *self = Self(scanner);
  Py_INCREF(scanner);
  int rc = 0;
  if (PyObject_TypeCheck(self->_fBodyFinder, &ScopeBodyFinderType)) {
    PyObject *finder = NewRef(self->_fBodyFinder);
    // The finder is detached before it is taken apart, so code reached from the calls below finds
    // None in the scanner and not a half-destroyed finder.
    Py_SETREF(self->_fBodyFinder, NewRef(Py_None));
    PyObject *done = reinterpret_cast<Finder *>(finder)->fCompletedScopeList;
    if (PyList_Check(done)) {
      // The items are moved to a private list and the shared one emptied first. The finder's own
      // destroy then no longer meets items already given to DelStackItem.
      PyObject *items = PySequence_List(done);
      if (!items || PyList_SetSlice(done, 0, PyList_GET_SIZE(done), nullptr) < 0) rc = -1;
      for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items); i++) {
        PyObject *it = PyList_GET_ITEM(items, i);
        if (PyObject_TypeCheck(it, &ScopeStackItemType) && DelStackItem(it) < 0) rc = -1;
      }
      Py_XDECREF(items);
    }
    PyObject *r = PyObject_CallMethodNoArgs(finder, n.destroy);
    if (!r) rc = -1;
    Py_XDECREF(r);
    Py_DECREF(finder);
  }
  if (self->__fDestroyLogicalCache && self->__fLogicalCache != Py_None) {
    // Cleared before the call, so a repeated destroy does not destroy the same cache twice. Finish
    // follows the same rule.
    self->__fDestroyLogicalCache = 0;
    PyObject *r = PyObject_CallMethodNoArgs(self->__fLogicalCache, n.destroy);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  if (self->fPerFileInfo && self->fPerFileInfo != Py_None) {
    PyObject *r = PyObject_CallMethodNoArgs(self->fPerFileInfo, n.destroy);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  Py_DECREF(scanner);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}
// Must have static lifetime: a function object made by PyCFunction_NewEx keeps a pointer to this
// definition and does not copy it.
PyMethodDef kOnDestroyDef = {"_OnDestroyWholeFileScanner", OnDestroy, METH_NOARGS, nullptr};

// ---------------------------------------------------------------------------
// Construction

int Whole_init(PyObject *o, PyObject *args, PyObject *kwds) {
  // loc and scan_name are required, the other two default to None. The base part is set up first,
  // then the per-file data, then the "destroy" handler, and the scan fields last. Returns 0, or -1
  // with an exception set.
  static const char *const kw[] = {"loc", "scan_name", "incomplete_scope_set", "log", nullptr};
  PyObject *a[4];
  if (tvb::ParseTupleArgs("CWholeFilePrimaryScanner", args, kwds, kw, 2, 4, a) < 0) return -1;
  PyObject *loc = a[0], *incomplete = a[2] ? a[2] : Py_None, *log = a[3] ? a[3] : Py_None;
  WP *self = Self(o);
  if (ScannerBaseInit(o, loc, w.star, a[1], log) < 0) return -1;
  // None becomes a fresh empty set; otherwise the caller's own object is passed on. Finish reads
  // fIncompleteScopeSet from the per-file data and marks the file's scan as done only if that is
  // empty.
  PyObject *set = incomplete == Py_None ? PySet_New(nullptr) : NewRef(incomplete);
  if (!set) return -1;
  PyObject *pf = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PerFileInfoType), loc, set, nullptr);
  Py_DECREF(set);
  if (!pf) return -1;
  Py_XSETREF(self->fPerFileInfo, pf);
  // The scanner is bound as the function's self, which is how OnDestroy receives it with no
  // arguments.
  PyObject *fn = PyCFunction_NewEx(&kOnDestroyDef, o, nullptr);
  PyObject *cb = nullptr;
  if (fn) {
    PyObject *cargs[2] = {g.widgetglueMod, fn};
    cb = PyObject_VectorcallMethod(w.NoArgCallback, cargs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  Py_XDECREF(fn);
  PyObject *r = nullptr;
  if (cb) {
    PyObject *cargs[3] = {o, n.destroy, cb};
    r = PyObject_VectorcallMethod(w.connect, cargs, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  Py_XDECREF(cb);
  if (!r) return -1;
  Py_DECREF(r);
  // Py_XSETREF copes both with a field that is still null and with a second call of __init__,
  // where it releases the old value.
  Py_XSETREF(self->__fLogicalCache, NewRef(Py_None));
  self->__fDestroyLogicalCache = 0;
  Py_XSETREF(self->__fAnalysis, NewRef(Py_None));
  Py_XSETREF(self->_fBodyFinder, NewRef(Py_None));
  self->__fUpdateFromCacheCalled = 0;
  PyObject *names = PySet_New(nullptr);
  if (!names) return -1;
  Py_XSETREF(self->_fAllScopeNames, names);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Content

namespace {

// A module by its dotted name: the one already in sys.modules, else
// imported. Taking it from sys.modules spares the import machinery's
// locking and parent-package walk on every scanner.
PyObject *LoadedModule(PyObject *key) {
  PyObject *mod = PyImport_GetModule(key);
  if (mod == Py_None) Py_CLEAR(mod);  // the import machinery reports the halted import
  // A null with no exception only means that the module is not in sys.modules yet. If the lookup
  // itself raised, the import is not tried and the error goes to the caller.
  if (!mod && !PyErr_Occurred()) mod = PyImport_Import(key);
  return mod;
}

}  // namespace

// Asks the cache manager for the file's analysis. If that is a CTervanAnalysis that is not
// ethereal, its span cache is shared and __fAnalysis stays set; otherwise a private cache is made
// and __fAnalysis goes back to None. The caller gets a new reference and stores it.
PyObject *WP_GetLogicalCache(WP *self, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.GetLogicalCache, reinterpret_cast<void *>(Py_GetLogicalCache))) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  PyObject *anamod = LoadedModule(w.tervan_analysis);
  PyObject *storemod = anamod ? LoadedModule(w.tervan_spanstore) : nullptr;
  PyObject *singletons = storemod ? GetSingletons() : nullptr;
  PyObject *mgr = singletons ? PyObject_GetAttr(singletons, w.fCacheMgr) : nullptr;
  Py_XDECREF(singletons);
  // Declared ahead of the gotos, and later locals sit in their own braces, because C++ forbids a
  // jump past an initialised variable in the same scope.
  PyObject *ana = nullptr, *cls = nullptr, *result = nullptr;
  if (!mgr) goto done;
  {
    PyObject *args[3] = {mgr, self->base.fLocation, Py_False};
    ana = PyObject_VectorcallMethod(n.GetAnalysis, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  if (!ana) goto done;
  // WP_PrepareLogicalList later looks at this field to choose between UpdateFromCache on the
  // analysis and Update on the cache.
  Py_XSETREF(self->__fAnalysis, NewRef(ana));
  cls = PyObject_GetAttr(anamod, w.CTervanAnalysis);
  if (!cls) goto done;
  {
    int live = PyObject_IsInstance(ana, cls);
    if (live < 0) goto done;
    if (live) {
      PyObject *eth = PyObject_GetAttr(ana, w.fEthereal);
      live = eth ? PyObject_IsTrue(eth) : -1;
      Py_XDECREF(eth);
      if (live < 0) goto done;
      // fEthereal is inverted: an analysis with a true fEthereal counts as not live and leads to
      // the private cache below.
      live = !live;
    }
    if (live) {
      // The connection ends with the scanner, so a live analysis does not
      // keep a finished scanner (and what it holds) alive.
      PyObject *bound = PyObject_GetAttr(Obj(self), w.AbandonScan);
      PyObject *cb = nullptr;
      if (bound) {
        PyObject *cargs[2] = {g.widgetglueMod, bound};
        cb = PyObject_VectorcallMethod(w.NoArgCallback, cargs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }
      Py_XDECREF(bound);
      PyObject *r = nullptr;
      if (cb) {
        PyObject *cargs[4] = {ana, w.etherealized, cb, Obj(self)};
        r = PyObject_VectorcallMethod(n.connect_while_alive, cargs, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      }
      Py_XDECREF(cb);
      if (!r) goto done;
      Py_DECREF(r);
      result = PyObject_GetAttr(ana, n.fLogicalCache);
      goto done;
    }
  }
  Py_XSETREF(self->__fAnalysis, NewRef(Py_None));
  {
    PyObject *args[4] = {storemod, mgr, self->base.fLocation, w.cache_size};
    result = PyObject_VectorcallMethod(w.CStmtSpanCache, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }
  // Set only when the private cache exists. From here on the scanner must destroy it, in Finish
  // after a full scan or else in OnDestroy. A cache shared with an analysis leaves the flag at 0
  // and is not destroyed here.
  if (result) self->__fDestroyLogicalCache = 1;
// Shared exit for success and failure: locals not reached are still null, and result stays null
// when an exception is set.
done:
  Py_XDECREF(cls);
  Py_XDECREF(ana);
  Py_XDECREF(mgr);
  Py_XDECREF(storemod);
  Py_XDECREF(anamod);
  return result;
}

// Works in two steps that survive between calls: obtain and connect the cache, then request its
// content once. Returns a new reference to a state, and the caller goes on only if that is
// kReadyToScan. Null means an exception.
PyObject *WP_PrepareLogicalList(WP *self, double end_time, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.PrepareLogicalList, reinterpret_cast<void *>(Py_PrepareLogicalList))) {
      PyObject *t = PyFloat_FromDouble(end_time);
      PyObject *r = t ? PyObject_CallOneArg(ov, t) : nullptr;
      Py_XDECREF(t);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (self->__fLogicalCache == Py_None) {
    PyObject *cache = VT(self)->__GetLogicalCache(self, 0);
    if (!cache) return nullptr;
    // Stored in the scanner before the time check, so a call that runs out of time here resumes
    // with the same cache.
    Py_SETREF(self->__fLogicalCache, cache);
    PyObject *bound = PyObject_GetAttr(Obj(self), w.CB_LogicalCacheModified);
    PyObject *r = bound ? PyObject_CallMethodObjArgs(cache, n.connect_while_alive, w.modified, bound, Obj(self),
                                                     nullptr)
                        : nullptr;
    Py_XDECREF(bound);
    if (!r) return nullptr;
    Py_DECREF(r);
    int out = ScanOutOfTime(end_time);
    if (out < 0) return nullptr;
    // kTimedOut is only returned and not written to fScanState. The stored state stays ready, so
    // the next Scan may continue.
    if (out) return NewRef(g.kTimedOut);
  }
  // The request is made once per scan. Later calls report the stored state, which the "modified"
  // handler moves from waiting to ready when content arrives.
  if (self->__fUpdateFromCacheCalled) return NewRef(self->base.fScanState);
  PyObject *cache = NewRef(self->__fLogicalCache);
  PyObject *ok = self->__fAnalysis != Py_None ? PyObject_CallMethodNoArgs(self->__fAnalysis, n.UpdateFromCache)
                                              : PyObject_CallMethodNoArgs(cache, w.Update);
  // A request that raised (the file could not be read this time) asked for
  // nothing: the next Scan requests the content again instead of scanning
  // spans that were never read.
  if (ok) self->__fUpdateFromCacheCalled = 1;
  // Takes over the reference to ok. A false result means that the content is not there yet; the
  // scan then waits until WP_CB_LogicalCacheModified wakes it.
  int ready = TruthOf(ok);
  if (ready <= 0) {
    Py_DECREF(cache);
    if (ready < 0 || SetState(self, g.kWaitingForData) < 0) return nullptr;
    return NewRef(g.kWaitingForData);
  }
  PyObject *mtime = PyObject_GetAttr(cache, w.fMatchedDiskMTime);
  if (!mtime) {
    Py_DECREF(cache);
    return nullptr;
  }
  // Kept as the baseline: a later "modified" signal compares the cache's time with this one to
  // decide whether the scan is still valid.
  Py_XSETREF(PerFile(self)->fMatchedDiskMTime, mtime);
  int followed = FollowFutureFeatures(PerFile(self), cache);
  Py_DECREF(cache);
  if (followed < 0) return nullptr;
  int out = ScanOutOfTime(end_time);
  if (out < 0) return nullptr;
  return NewRef(out ? g.kTimedOut : self->base.fScanState);
}

PyObject *WP_CB_LogicalCacheModified(WP *self, PyObject *logical_cache, PyObject *delta, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov =
            Override(self, w.CB_LogicalCacheModified, reinterpret_cast<void *>(Py_CB_LogicalCacheModified))) {
      PyObject *r = PyObject_CallFunctionObjArgs(ov, logical_cache, delta, nullptr);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // Reached from outside (a cache's signal): the scanner may be unmade.
  if (!self->fPerFileInfo || !PyObject_TypeCheck(self->fPerFileInfo, &PerFileInfoType)) {
    PyErr_SetString(PyExc_TypeError, "the scanner has no per-file data: it was never constructed");
    return nullptr;
  }
  _CPerFileInfo *pf = PerFile(self);
  // With no time recorded yet there is nothing to compare, so the cache's time is adopted.
  // Otherwise a different time, or a delta with something in added or removed, abandons the scan.
  if (pf->fMatchedDiskMTime == Py_None) {
    PyObject *m = PyObject_GetAttr(logical_cache, w.fMatchedDiskMTime);
    if (!m) return nullptr;
    Py_SETREF(pf->fMatchedDiskMTime, m);
  } else {
    PyObject *m = PyObject_GetAttr(logical_cache, w.fMatchedDiskMTime);
    if (!m) return nullptr;
    // Comparing can run Python code that replaces the field, so the old value is held until the
    // comparison is over.
    PyObject *mine = NewRef(pf->fMatchedDiskMTime);
    int changed = PyObject_RichCompareBool(m, mine, Py_NE);
    Py_DECREF(mine);
    Py_DECREF(m);
    if (changed < 0) return nullptr;
    for (PyObject *part : {w.added, w.removed}) {
      // The delta is looked at only while no change has been found, and removed only if added was
      // empty.
      if (changed) break;
      changed = TruthOf(PyObject_GetAttr(delta, part));
      if (changed < 0) return nullptr;
    }
    if (changed) return VT(self)->AbandonScan(self, 0);
  }
  // Wakes a scan that was waiting. The time and the future features are put in place before the
  // state changes, because once it reads ready the next Scan goes straight on to the spans.
  if (self->base.fScanState == g.kWaitingForData) {
    PyObject *m = PyObject_GetAttr(self->__fLogicalCache, w.fMatchedDiskMTime);
    if (!m) return nullptr;
    Py_XSETREF(PerFile(self)->fMatchedDiskMTime, m);
    if (FollowFutureFeatures(PerFile(self), self->__fLogicalCache) < 0) return nullptr;
    if (SetState(self, g.kReadyToScan) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *WP_AbandonScan(WP *self, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.AbandonScan, reinterpret_cast<void *>(Py_AbandonScan))) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // Nested definition infos are dropped here as they are in Finish, so both ways out of a scan
  // release them. The state then no longer equals kReadyToScan, so a later Scan returns it without
  // working.
  ForgetNestedDefInfos();
  if (SetState(self, g.kScanAbandoned) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *WP_GetMatchedDiskMTime(WP *self, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.GetMatchedDiskMTime, reinterpret_cast<void *>(Py_GetMatchedDiskMTime))) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return NewRef(PerFile(self)->fMatchedDiskMTime);
}

// ---------------------------------------------------------------------------
// Classes of methods

int WP_IsScopeDefForClsName(WP *self, PyObject *scope_def, PyObject *maybe_cls_name, int skip_dispatch) {
  // Returns 1, 0 or -1. The cheap tests come first: None, not a class definition, no local name,
  // and a name that does not end with the local name all give 0 before the outer scope is read.
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.IsScopeDefForClsName, reinterpret_cast<void *>(Py_IsScopeDefForClsName))) {
      PyObject *r = PyObject_CallFunctionObjArgs(ov, scope_def, maybe_cls_name, nullptr);
      Py_DECREF(ov);
      return TruthOf(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  if (scope_def == Py_None) return 0;
  int is_cls = SpanTypeIs(scope_def, stmtspan::api.kClassDef);
  if (is_cls <= 0) return is_cls;
  PyObject *local = SpanField(scope_def, &CStmtSpan::fLocalScopeName, "fLocalScopeName");
  if (!local) return -1;
  int result = 0;
  if (local != Py_None) {
    Py_ssize_t len = PyObject_Length(local);
    if (len < 0) {
      result = -1;
    } else if (len > 0) {
      if (!PyUnicode_Check(maybe_cls_name) || !PyUnicode_Check(local)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s",
                     Py_TYPE(PyUnicode_Check(local) ? maybe_cls_name : local)->tp_name);
        result = -1;
      } else {
        // The last argument, 1, asks for a suffix match. It is necessary but not enough: "XInner"
        // ends with "Inner" too, so the exact comparison below still has to decide.
        Py_ssize_t ends = PyUnicode_Tailmatch(maybe_cls_name, local, 0, PY_SSIZE_T_MAX, 1);
        if (ends < 0) {
          result = -1;
        } else if (ends) {
          PyObject *outer = SpanField(scope_def, &CStmtSpan::fScopeName, "fScopeName");
          // The joined name (the local name itself under the module,
          // "outer.local" otherwise) compared in place: the name ends with
          // the local name already.
          bool exact = outer && PyUnicode_CheckExact(outer) && PyUnicode_IS_READY(outer) &&
                       PyUnicode_CheckExact(local) && PyUnicode_CheckExact(maybe_cls_name);
          // Under the module the suffix match plus equal length means equal text.
          if (exact && PyUnicode_GET_LENGTH(outer) == 0) {
            result = PyUnicode_GET_LENGTH(maybe_cls_name) == len;
          } else if (exact && PyUnicode_IS_COMPACT_ASCII(outer) && PyUnicode_IS_COMPACT_ASCII(local) &&
                     PyUnicode_IS_COMPACT_ASCII(maybe_cls_name)) {
            // For outer "Outer", local "Inner" and name "Outer.Inner", lo is 5, len is 5 and m is
            // 11, which equals 5 + 1 + 5. c[5] is the dot and the first 5 bytes match, so the
            // result is 1. Compact ASCII has one byte per character, so character indexes serve as
            // byte offsets.
            Py_ssize_t lo = PyUnicode_GET_LENGTH(outer), m = PyUnicode_GET_LENGTH(maybe_cls_name);
            const char *c = static_cast<const char *>(PyUnicode_DATA(maybe_cls_name));
            result = m == lo + 1 + len && c[lo] == '.' &&
                     memcmp(c, PyUnicode_DATA(outer), static_cast<size_t>(lo)) == 0;
          } else {
            // Other kinds of string, such as non-ASCII text or str subclasses, are joined by the
            // general function and compared as objects. This also covers an outer scope that is
            // None.
            PyObject *joined = outer ? g.nf.JoinTwoScopeNames(outer, local, 0) : nullptr;
            result = joined ? PyObject_RichCompareBool(joined, maybe_cls_name, Py_EQ) : -1;
            Py_XDECREF(joined);
          }
          Py_XDECREF(outer);
        }
      }
    }
  }
  Py_DECREF(local);
  return result;
}

// A scope definition that the test above plainly answers no for: None, or a
// span whose line type is a text of another length than the class
// definition's.
static inline bool PlainlyNoClassDef(PyObject *scope_def) {
  // A true answer is certain, a false one only means that the full test must be asked. Exact str
  // objects of unequal length cannot be equal, so no characters are compared.
  if (scope_def == Py_None) return true;
  if (!IsSpan(scope_def) || !stmtspan::api.kClassDef) return false;
  PyObject *t = reinterpret_cast<CStmtSpan *>(scope_def)->fType;
  PyObject *c = *stmtspan::api.kClassDef;
  return t != c && PyUnicode_CheckExact(t) && PyUnicode_CheckExact(c) &&
         PyUnicode_GET_LENGTH(t) != PyUnicode_GET_LENGTH(c);
}

// Takes the scope name of the method's definition and searches the finder's lists for the class
// item with that full name. Returns None if the span is no function definition, lies directly in
// the module, or no class matches; null means an exception. A function nested in a method finds no
// class, as its scope is a function.
PyObject *WP_GetClsItemOfLeafMethod(WP *self, PyObject *method_def, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov =
            Override(self, w.GetClsItemOfLeafMethod, reinterpret_cast<void *>(Py_GetClsItemOfLeafMethod))) {
      PyObject *r = PyObject_CallOneArg(ov, method_def);
      Py_DECREF(ov);
      // The native callers cast the result to Item, so an override that returns something of the
      // wrong type must fail here.
      if (r && tvb::CheckResultType(r, &ScopeStackItemType) < 0) Py_CLEAR(r);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (method_def == Py_None) Py_RETURN_NONE;
  int is_def = SpanTypeIs(method_def, stmtspan::api.kFunctionDef);
  if (is_def < 0) return nullptr;
  if (!is_def) Py_RETURN_NONE;
  PyObject *scope = SpanField(method_def, &CStmtSpan::fScopeName, "fScopeName");
  if (!scope) return nullptr;
  int empty = scope == Py_None ? 1 : PyObject_Not(scope);
  if (empty != 0 || self->_fBodyFinder == Py_None) {
    Py_DECREF(scope);
    if (empty < 0) return nullptr;
    Py_RETURN_NONE;
  }
  Finder *finder = BodyFinder(self);
  if (!finder) {
    Py_DECREF(scope);
    return nullptr;
  }
  // The tests below may run Python code, so the finder is kept alive even if the scanner lets go
  // of it.
  Py_INCREF(finder);
  // Every completed scope and every open one is looked at for each method:
  // with the test of this class, an item that is no class definition is
  // passed over without a call.
  bool own_test = VT(self)->_IsScopeDefForClsName == WP_IsScopeDefForClsName;
  if (own_test) {
    PyObject *ov = Override(self, w.IsScopeDefForClsName, reinterpret_cast<void *>(Py_IsScopeDefForClsName));
    if (ov) {
      own_test = false;
      Py_DECREF(ov);
    } else if (PyErr_Occurred()) {
      Py_DECREF(finder);
      Py_DECREF(scope);
      return nullptr;
    }
  }
  PyObject *result = nullptr;
  // Completed scopes are searched before open ones, and the first match wins. A class whose body
  // is still being walked is found on the stack, which is the usual place when one of its methods
  // is scanned.
  for (PyObject *list : {finder->fCompletedScopeList, finder->_fScopeStack}) {
    if (!PyList_Check(list)) {
      PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(list)->tp_name);
      break;
    }
    Py_INCREF(list);
    // The size is read afresh each round, because an overridden test may change the list while it
    // is walked.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
      PyObject *item = PyList_GET_ITEM(list, i);
      if (own_test && Py_IS_TYPE(item, &ScopeStackItemType) &&
          PlainlyNoClassDef(reinterpret_cast<Item *>(item)->scope_def))
        continue;
      PyObject *it = NewRef(item);
      int hit = CheckItem(it) < 0 ? -1
                                  : VT(self)->_IsScopeDefForClsName(self, reinterpret_cast<Item *>(it)->scope_def,
                                                                    scope, 0);
      if (hit) {
        // A hit hands the loop's reference over to result. An error (-1) releases it, and the
        // check after the loop then keeps the second list from being searched.
        if (hit > 0) result = it;
        else Py_DECREF(it);
        break;
      }
      Py_DECREF(it);
    }
    Py_DECREF(list);
    if (result || PyErr_Occurred()) break;
  }
  Py_DECREF(finder);
  Py_DECREF(scope);
  if (!result && !PyErr_Occurred()) Py_RETURN_NONE;
  return result;
}

// ---------------------------------------------------------------------------
// Scanning the completed scopes

namespace {

// Scan of a scope scanner through its native table.
PyObject *ScopeScan(PyObject *scanner, double end_time) {
  // The table call leaves dispatch on, so a subclass's Scan still applies. Objects that are not a
  // CScanner are called by name.
  if (PyObject_TypeCheck(scanner, &CScannerType)) {
    CScanner *s = reinterpret_cast<CScanner *>(scanner);
    return reinterpret_cast<CScannerVtab *>(s->base.vtab)->Scan(s, end_time, 0);
  }
  return PyObject_CallMethod(scanner, "Scan", "d", end_time);
}

// SaveToInfoCache(True) of a scope scanner.
int ScopeSave(PyObject *scanner) {
  PyObject *r;
  // The slot is tested as well as the type: while it is unfilled, the call goes by name instead.
  if (PyObject_TypeCheck(scanner, &CSingleScopePrimaryScannerType) && gSinglePrimaryVtab.SaveToInfoCache) {
    auto *s = reinterpret_cast<CSingleScopePrimaryScanner *>(scanner);
    SaveToInfoCacheOpt opt{1, 1};
    r = reinterpret_cast<CSingleScopePrimaryScannerVtab *>(s->base.base.base.vtab)->SaveToInfoCache(s, 0, &opt);
  } else {
    r = PyObject_CallMethodOneArg(scanner, w.SaveToInfoCache, Py_True);
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// fInfo of a scope scanner (new reference).
PyObject *ScopeInfo(PyObject *scanner) {
  if (PyObject_TypeCheck(scanner, &CSingleScopePrimaryScannerType))
    return NewRef(reinterpret_cast<CSingleScopePrimaryScanner *>(scanner)->fInfo);
  return PyObject_GetAttr(scanner, w.fInfo);
}

}  // namespace

// Returns 1 if the scope is unfinished and must be offered again, 0 when it is done or abandoned,
// and -1 on error. The order is: make the scanner if needed, scan, save the record, then pass it
// to the class or, for a class, build the instance record.
int WP_ScanSingleStackItem(WP *self, PyObject *item_obj, double end_time, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.ScanSingleStackItem, reinterpret_cast<void *>(Py_ScanSingleStackItem))) {
      PyObject *t = PyFloat_FromDouble(end_time);
      PyObject *r = t ? PyObject_CallFunctionObjArgs(ov, item_obj, t, nullptr) : nullptr;
      Py_XDECREF(t);
      Py_DECREF(ov);
      return TruthOf(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  if (CheckItem(item_obj) < 0) return -1;
  Item *item = reinterpret_cast<Item *>(item_obj);
  bool asserts = tvb::AssertionsEnabled();
  if (asserts) {
    if (item->scope_name == Py_None) return tvb::RaiseAssertion();
    int inst = g.nf.IsInstanceScope(item->scope_name, 0);
    if (inst < 0) return -1;
    if (inst) return tvb::RaiseAssertion();
  }
  // Scanning can run handlers that drop the item from the finder's list, so it is held until the
  // end.
  Py_INCREF(item_obj);
  int result = -1;
  PyObject *scanner = nullptr, *state = nullptr, *info = nullptr, *cls_item = nullptr;
  // The scanner is kept on the item, so a scope that ran out of time continues with the same
  // scanner on the next call and this block is passed over.
  if (item->scanner == Py_None) {
    PyObject *def = NewRef(item->scope_def);
    cls_item = VT(self)->__GetClsItemOfLeafMethod(self, def, 0);
    Py_DECREF(def);
    if (!cls_item) goto done;
    // Set before the scanner is made, since the scanner receives this item. None stands for a
    // scope that is not a method.
    Py_SETREF(item->containing_class_def,
              NewRef(cls_item == Py_None ? Py_None : reinterpret_cast<Item *>(cls_item)->scope_def));
    Py_CLEAR(cls_item);
    {
      // Made in place as the class's constructor makes it from these
      // arguments (incomplete_scope_set keeps its default).
      PyTypeObject *type = &CSingleScopePrimaryScannerType;
      PyObject *no_args = PyTuple_New(0);
      scanner = no_args ? type->tp_new(type, no_args, nullptr) : nullptr;
      Py_XDECREF(no_args);
      if (scanner && SinglePrimaryInit(scanner, self->base.fLocation, item->scope_name, self->__fAnalysis,
                                       self->fPerFileInfo, item_obj, Py_None, self->base._fLog) < 0)
        Py_CLEAR(scanner);
    }
    if (!scanner) goto done;
    Py_SETREF(item->scanner, scanner);
    scanner = nullptr;
  }
  scanner = NewRef(item->scanner);
  state = ScopeScan(scanner, end_time);
  if (!state) goto done;
  // States are compared by identity. Any other than finished or abandoned counts as out of time.
  // Waiting is not expected, as the file's content is already there, so it fails an assertion when
  // assertions are on.
  if (state != g.kFinishedScanning && state != g.kScanAbandoned) {
    if (asserts && state == g.kWaitingForData) {
      tvb::RaiseAssertion();
      goto done;
    }
    result = 1;
    goto done;
  }
  // This check runs only with assertions on: a record's type_equivs must not contain None. An
  // exact dict is asked directly, other containers through the sequence protocol.
  if (asserts) {
    info = ScopeInfo(scanner);
    if (!info) goto done;
    if (info != Py_None) {
      // A record of the native class is read in place.
      PyObject *te = nullptr;
      if (Py_IS_TYPE(info, g.bf.CBlockFactType)) {
        PyObject *field = reinterpret_cast<blockfact::CBlockFact *>(info)->type_equivs;
        te = NewRef(field ? field : Py_None);
      } else {
        te = PyObject_GetAttrString(info, "type_equivs");
      }
      if (!te) goto done;
      int has = te == Py_None ? 0 : PyDict_CheckExact(te) ? PyDict_Contains(te, Py_None) : PySequence_Contains(te, Py_None);
      Py_DECREF(te);
      if (has < 0) goto done;
      if (has) {
        tvb::RaiseAssertion();
        goto done;
      }
    }
    Py_CLEAR(info);
  }
  // The record is saved and the scope name noted for abandoned scopes too; only the hand-over to a
  // class below is reserved for finished ones.
  if (ScopeSave(scanner) < 0) goto done;
  if (PySet_Add(self->_fAllScopeNames, item->scope_name) < 0) goto done;
  if (state == g.kScanAbandoned) {
    result = 0;
    goto done;
  }
  {
    // Looked up again because the first lookup may have happened in an earlier, timed-out call,
    // and the item itself is needed here, while only its definition was kept.
    PyObject *def = NewRef(item->scope_def);
    cls_item = VT(self)->__GetClsItemOfLeafMethod(self, def, 0);
    Py_DECREF(def);
  }
  if (!cls_item) goto done;
  info = ScopeInfo(scanner);
  if (!info) goto done;
  if (cls_item != Py_None) {
    // The class item collects its methods' records here. It must still be in one of the finder's
    // lists, which holds because a class completes after its methods and completed scopes are
    // taken oldest first.
    if (PyList_Append(reinterpret_cast<Item *>(cls_item)->child_method_list, info) < 0) goto done;
  } else if (item->scope_def != Py_None) {
    PyObject *def = NewRef(item->scope_def);
    int is_cls = SpanTypeIs(def, stmtspan::api.kClassDef);
    Py_DECREF(def);
    if (is_cls < 0) goto done;
    if (is_cls) {
      // By now the methods have been scanned and have added themselves to this list. It is held
      // during the call because the item's field could be replaced.
      PyObject *methods = NewRef(item->child_method_list);
      PyObject *rec = CreateClassInstInfo(info, methods, PerFile(self)->fPrimaryScanName);
      Py_DECREF(methods);
      if (!rec) goto done;
      // None means that there is no instance record to save. Otherwise the record goes to the info
      // cache first, and its scope name joins _fAllScopeNames only after that succeeded.
      if (rec != Py_None) {
        int rc = AddRecord(self, rec);
        if (rc == 0) {
          auto *key = reinterpret_cast<blockfact::CBlockFact *>(rec)->key;
          rc = PyObject_TypeCheck(rec, g.bf.CBlockFactType) && key
                   ? PySet_Add(self->_fAllScopeNames, key->for_scope)
                   : -1;
          if (rc < 0 && !PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.bf.CBlockFactType->tp_name,
                         Py_TYPE(rec)->tp_name);
        }
        if (rc < 0) {
          Py_DECREF(rec);
          goto done;
        }
      }
      Py_DECREF(rec);
    }
  }
  result = 0;
done:
  Py_XDECREF(cls_item);
  Py_XDECREF(info);
  Py_XDECREF(state);
  Py_XDECREF(scanner);
  Py_DECREF(item_obj);
  return result;
}

// Empties the finder's completed list from the front. Returns 0 when it is empty, 1 when time ran
// out and -1 on error. In the last two cases an item whose scan did not end stays in the list, so
// a later call starts with it again.
int WP_ScanCompletedScopes(WP *self, double end_time, int skip_dispatch) {
  if (!skip_dispatch) {
    if (PyObject *ov = Override(self, w.ScanCompletedScopes, reinterpret_cast<void *>(Py_ScanCompletedScopes))) {
      PyObject *t = PyFloat_FromDouble(end_time);
      PyObject *r = t ? PyObject_CallOneArg(ov, t) : nullptr;
      Py_XDECREF(t);
      Py_DECREF(ov);
      return TruthOf(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  Finder *finder = BodyFinder(self);
  if (!finder) return -1;
  PyObject *done = finder->fCompletedScopeList;
  if (!PyList_Check(done)) {
    PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(done)->tp_name);
    return -1;
  }
  // Both the finder and its list are held, since scanning may run code that replaces either.
  Py_INCREF(finder);
  Py_INCREF(done);
  int result = 0;
  while (PyList_GET_SIZE(done) > 0) {
    PyObject *item = NewRef(PyList_GET_ITEM(done, 0));
    int out = VT(self)->_ScanSingleStackItem(self, item, end_time, 0);
    if (out != 0) {
      Py_DECREF(item);
      result = out < 0 ? -1 : 1;
      break;
    }
    // The item leaves the list where it is now (handlers may have moved it).
    Py_ssize_t at = -1;
    // Found by identity and not assumed to be at index 0. If it is gone already, nothing is cut
    // out of the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(done); i++)
      if (PyList_GET_ITEM(done, i) == item) {
        at = i;
        break;
      }
    int rc = at >= 0 ? PyList_SetSlice(done, at, at + 1, nullptr) : 0;
    // The item is given up only after it has left the list, so the list never offers an item that
    // was already handed back.
    if (rc == 0) rc = DelStackItem(item);
    Py_DECREF(item);
    if (rc < 0) {
      result = -1;
      break;
    }
  }
  Py_DECREF(done);
  Py_DECREF(finder);
  return result;
}

// ---------------------------------------------------------------------------
// Scan

namespace {

// A method of a span cache or the info cache by name; 0, or -1.
int CallDrop(PyObject *obj, PyObject *name) {
  PyObject *r = PyObject_CallMethodNoArgs(obj, name);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Closes a completed scan: release the private cache, mark the scan as done, write the records,
// and only then set the state. Any failure returns -1 and leaves the state unchanged, so finished
// is not reported for records that were not written.
int Finish(WP *self) {
  ForgetNestedDefInfos();
  if (self->__fDestroyLogicalCache && self->__fLogicalCache != Py_None) {
    PyObject *cache = NewRef(self->__fLogicalCache);
    // The words are saved while the cache still exists. If that fails, the flag stays set and
    // OnDestroy remains responsible for destroying the cache.
    int rc = CallDrop(cache, w.SaveWordsToDb);
    if (rc == 0) {
      self->__fDestroyLogicalCache = 0;
      rc = CallDrop(cache, n.destroy);
    }
    Py_DECREF(cache);
    if (rc < 0) return -1;
  }
  _CPerFileInfo *pf = PerFile(self);
  PyObject *ic = NewRef(pf->fInfoCache);
  PyObject *incomplete = NewRef(pf->fIncompleteScopeSet);
  int empty = incomplete == Py_None ? 1 : PyObject_Not(incomplete);
  Py_DECREF(incomplete);
  int rc = empty < 0 ? -1 : 0;
  // With scopes still listed as incomplete the file is not marked as done, yet the records
  // gathered so far are written below all the same.
  if (empty > 0) {
    PyObject *args[5] = {ic, self->base.fLocation, self->base.fScanName, Py_True, pf->fMatchedDiskMTime};
    PyObject *r = PyObject_VectorcallMethod(w.ChangeScansDone, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    rc = r ? 0 : -1;
    Py_XDECREF(r);
  }
  if (rc == 0) {
    // The one-element list limits the write to this file's location.
    PyObject *locs = PyList_New(1);
    if (locs) {
      PyList_SET_ITEM(locs, 0, NewRef(self->base.fLocation));
      PyObject *r;
      if (PyObject_TypeCheck(ic, g.bf.CInfoCacheType)) {
        auto *c = reinterpret_cast<blockfact::CInfoCache *>(ic);
        blockfact::CInfoCache_WriteToDatabase_opt opt{1, locs};
        r = blockfact::InfoCacheVtab(c)->WriteToDatabase(c, 0, &opt);
      } else {
        r = PyObject_CallMethodOneArg(ic, w.WriteToDatabase, locs);
      }
      rc = r ? 0 : -1;
      Py_XDECREF(r);
      Py_DECREF(locs);
    } else {
      rc = -1;
    }
  }
  Py_DECREF(ic);
  if (rc < 0) return -1;
  return SetState(self, g.kFinishedScanning);
}

}  // namespace

// Can be called repeatedly: each call works until end_time and returns a state. The cache, the
// finder and the scanners on unfinished items persist, so the next call takes up the work where
// the last one stopped.
PyObject *WP_Scan(CScanner *base, double end_time, int skip_dispatch) {
  WP *self = reinterpret_cast<WP *>(base);
  PyObject *ov_result;
  if (!skip_dispatch && CallScanOverride(Obj(self), &CWholeFilePrimaryScannerType,
                                         reinterpret_cast<void *>(Py_Scan), end_time, &ov_result))
    return ov_result;
  // Waiting, finished and abandoned scans return at once. A timeout does not end up here, because
  // it is not stored as the state.
  if (self->base.fScanState != g.kReadyToScan) return NewRef(self->base.fScanState);
  PyObject *st = VT(self)->__PrepareLogicalList(self, end_time, 0);
  // Passes on null for an error, or the reference to a state such as waiting or timed out, without
  // touching the finder.
  if (!st || st != g.kReadyToScan) return st;
  Py_DECREF(st);
  // The calls below may run code that drops the last outside reference to the scanner.
  Py_INCREF(self);
  PyObject *result = nullptr;
  // The finder is made once and remembers its position, so a resumed scan does not start the file
  // again.
  if (self->_fBodyFinder == Py_None) {
    PyObject *list = PyObject_GetAttr(self->__fLogicalCache, n._fLogicalList);
    if (!list) goto done;
    if (!PyList_Check(list)) {
      PyErr_Format(PyExc_TypeError, "Argument 'logical_list' has incorrect type (expected list, got %.200s)",
                   Py_TYPE(list)->tp_name);
      Py_DECREF(list);
      goto done;
    }
    PyObject *root = PyLong_FromLong(-1);
    PyObject *fargs[3] = {list, root, Py_False};
    PyObject *finder =
        root ? PyObject_Vectorcall(reinterpret_cast<PyObject *>(&ScopeBodyFinderType), fargs, 3, nullptr) : nullptr;
    Py_XDECREF(root);
    Py_DECREF(list);
    if (!finder) goto done;
    Py_SETREF(self->_fBodyFinder, finder);
  }
  {
    // Scopes left over from a call that ran out of time are finished before the finder moves on
    // and completes more.
    int out = VT(self)->_ScanCompletedScopes(self, end_time, 0);
    if (out < 0) goto done;
    if (out) {
      result = NewRef(g.kTimedOut);
      goto done;
    }
  }
  for (;;) {
    Finder *finder = BodyFinder(self);
    if (!finder) goto done;
    Py_INCREF(finder);
    PyObject *r = reinterpret_cast<_CScopeBodyFinderVtab *>(finder->base.vtab)->ProcessNextLogical(finder, 0);
    Py_DECREF(finder);
    if (!r) goto done;
    bool exhausted = r == Py_None;
    Py_DECREF(r);
    // The call that reports the end has completed the scopes still open
    // (the module scope last): they are scanned before the loop ends. The
    // end time is not tested after it, so a call made with no time left
    // still ends the scan once every scope is done.
    int out = exhausted ? 0 : ScanOutOfTime(end_time);
    if (out < 0) goto done;
    // Each step of the finder is followed by scanning what it has just completed. If time is
    // already up, the scopes stay in the list and the check before the loop picks them up on the
    // next call.
    if (out == 0) out = VT(self)->_ScanCompletedScopes(self, end_time, 0);
    if (out < 0) goto done;
    if (out) {
      result = NewRef(g.kTimedOut);
      goto done;
    }
    if (exhausted) break;
  }
  if (Finish(self) == 0) result = NewRef(self->base.fScanState);
done:
  Py_DECREF(self);
  return result;
}

// ---------------------------------------------------------------------------
// Python-visible forms

namespace {

int EndTimeArg(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, double *out) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return -1;
  // Converts the argument to a double and returns -1 with an exception set if that fails, as a
  // wrong argument list does.
  return tvb::AsDouble(a[0], out);
}

PyObject *BoolResult(int v) {
  // Maps the native 1, 0 and -1 to True, False and a raised exception.
  if (v < 0) return nullptr;
  return PyBool_FromLong(v);
}

PyObject *Py_Scan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (EndTimeArg("Scan", args, nargs, kwnames, &t) < 0) return nullptr;
  // The last argument 1 runs the native code directly. A subclass method that calls the base
  // version ends up here and must not be dispatched to itself again. The wrappers below do the
  // same.
  return WP_Scan(reinterpret_cast<CScanner *>(self), t, 1);
}
PyObject *Py_PrepareLogicalList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (EndTimeArg("__PrepareLogicalList", args, nargs, kwnames, &t) < 0) return nullptr;
  return WP_PrepareLogicalList(Self(self), t, 1);
}
PyObject *Py_GetLogicalCache(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("__GetLogicalCache", nargs, kwnames) < 0) return nullptr;
  return WP_GetLogicalCache(Self(self), 1);
}
PyObject *Py_CB_LogicalCacheModified(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical_cache", "delta", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_CB_LogicalCacheModified", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return WP_CB_LogicalCacheModified(Self(self), a[0], a[1], 1);
}
PyObject *Py_AbandonScan(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("AbandonScan", nargs, kwnames) < 0) return nullptr;
  return WP_AbandonScan(Self(self), 1);
}
PyObject *Py_GetMatchedDiskMTime(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetMatchedDiskMTime", nargs, kwnames) < 0) return nullptr;
  return WP_GetMatchedDiskMTime(Self(self), 1);
}
PyObject *Py_GetClsItemOfLeafMethod(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"method_def", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("__GetClsItemOfLeafMethod", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return WP_GetClsItemOfLeafMethod(Self(self), a[0], 1);
}
PyObject *Py_IsScopeDefForClsName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_def", "maybe_cls_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_IsScopeDefForClsName", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return BoolResult(WP_IsScopeDefForClsName(Self(self), a[0], a[1], 1));
}
PyObject *Py_ScanCompletedScopes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (EndTimeArg("_ScanCompletedScopes", args, nargs, kwnames, &t) < 0) return nullptr;
  return BoolResult(WP_ScanCompletedScopes(Self(self), t, 1));
}
PyObject *Py_ScanSingleStackItem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"item", "end_time", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ScanSingleStackItem", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  double t;
  if (tvb::AsDouble(a[1], &t) < 0) return nullptr;
  return BoolResult(WP_ScanSingleStackItem(Self(self), a[0], t, 1));
}

#define WP_METHOD(fn, pyname, doc) {pyname, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, doc}
// Methods with two leading underscores are listed under their mangled names, because Python
// rewrites `self.__X` inside the class to `_CWholeFilePrimaryScanner__X`. Override looks them up
// by the same spelling, so this table and the one in InitWholePrimaryType must agree.
PyMethodDef kWholePrimaryMethods[] = {
    WP_METHOD(Py_Scan, "Scan", "Scan(end_time): scans the file's scopes until the end time; a scan state."),
    WP_METHOD(Py_PrepareLogicalList, "_CWholeFilePrimaryScanner__PrepareLogicalList",
              "Obtains the file's span cache and requests its content; a scan state."),
    WP_METHOD(Py_GetLogicalCache, "_CWholeFilePrimaryScanner__GetLogicalCache",
              "The live analysis's span cache, or a private one."),
    WP_METHOD(Py_CB_LogicalCacheModified, "_CB_LogicalCacheModified",
              "Handler of the span cache's \"modified\": wakes a waiting scan, abandons on changed content."),
    WP_METHOD(Py_AbandonScan, "AbandonScan", "Gives the scan up (state scan-abandoned)."),
    WP_METHOD(Py_GetMatchedDiskMTime, "GetMatchedDiskMTime", "The disk modification time of the scanned content."),
    WP_METHOD(Py_GetClsItemOfLeafMethod, "_CWholeFilePrimaryScanner__GetClsItemOfLeafMethod",
              "The stack item of the class directly holding a method definition, or None."),
    WP_METHOD(Py_IsScopeDefForClsName, "_IsScopeDefForClsName",
              "Whether a definition span is the class line of the named scope."),
    WP_METHOD(Py_ScanCompletedScopes, "_ScanCompletedScopes",
              "Scans the completed scopes oldest first; True when out of time."),
    WP_METHOD(Py_ScanSingleStackItem, "_ScanSingleStackItem",
              "Scans and saves one completed scope; True when out of time."),
    {nullptr, nullptr, 0, nullptr}};
#undef WP_METHOD

}  // namespace

// Prepares the names, the native table and the type's slots. It must run before the type is
// readied, since PyType_Ready is what turns tp_methods into attributes, and before any scanner is
// made. Returns 0, or -1 with an exception set.
int InitWholePrimaryType() {
  struct Row {
    PyObject **slot;
    const char *text;
  };
  const Row rows[] = {
      {&w.PrepareLogicalList, "_CWholeFilePrimaryScanner__PrepareLogicalList"},
      {&w.GetLogicalCache, "_CWholeFilePrimaryScanner__GetLogicalCache"},
      {&w.CB_LogicalCacheModified, "_CB_LogicalCacheModified"},
      {&w.AbandonScan, "AbandonScan"},
      {&w.GetMatchedDiskMTime, "GetMatchedDiskMTime"},
      {&w.GetClsItemOfLeafMethod, "_CWholeFilePrimaryScanner__GetClsItemOfLeafMethod"},
      {&w.IsScopeDefForClsName, "_IsScopeDefForClsName"},
      {&w.ScanCompletedScopes, "_ScanCompletedScopes"},
      {&w.ScanSingleStackItem, "_ScanSingleStackItem"},
      {&w.modified, "modified"},
      {&w.etherealized, "etherealized"},
      {&w.connect, "connect"},
      {&w.fCacheMgr, "fCacheMgr"},
      {&w.fEthereal, "fEthereal"},
      {&w.fMatchedDiskMTime, "fMatchedDiskMTime"},
      {&w.added, "added"},
      {&w.removed, "removed"},
      {&w.Update, "Update"},
      {&w.SaveWordsToDb, "SaveWordsToDb"},
      {&w.ChangeScansDone, "ChangeScansDone"},
      {&w.WriteToDatabase, "WriteToDatabase"},
      {&w.AddBlockFact, "AddBlockFact"},
      {&w.SaveToInfoCache, "SaveToInfoCache"},
      {&w.fInfo, "fInfo"},
      {&w.allow_write, "allow_write"},
      {&w.star, "*"},
      {&w.log, "log"},
      {&w.NoArgCallback, "NoArgCallback"},
      {&w.CTervanAnalysis, "CTervanAnalysis"},
      {&w.CStmtSpanCache, "CStmtSpanCache"},
      {&w.tervan_analysis, "tervan.analysis"},
      {&w.tervan_spanstore, "tervan.spanstore"},
  };
  for (const Row &r : rows) {
    *r.slot = tvb::InternStatic(r.text);
    // Stops at the first failure, before the table and the type have been touched.
    if (!*r.slot) return -1;
  }
  // Passed as the last argument when WP_GetLogicalCache makes a private span cache. The null test
  // keeps a second run from creating the number again.
  if (!w.cache_size && !(w.cache_size = PyLong_FromLong(300))) return -1;
  CWholeFilePrimaryScannerVtab &vt = gWholePrimaryVtab;
  // This slot belongs to the scanner base, which is why WP_Scan takes a CScanner and casts it
  // back. Slots not assigned here keep what the table already holds.
  vt.base.base.Scan = WP_Scan;
  vt.__PrepareLogicalList = WP_PrepareLogicalList;
  vt.__GetLogicalCache = WP_GetLogicalCache;
  vt._CB_LogicalCacheModified = WP_CB_LogicalCacheModified;
  vt.AbandonScan = WP_AbandonScan;
  vt.GetMatchedDiskMTime = WP_GetMatchedDiskMTime;
  vt.__GetClsItemOfLeafMethod = WP_GetClsItemOfLeafMethod;
  vt._IsScopeDefForClsName = WP_IsScopeDefForClsName;
  vt._ScanCompletedScopes = WP_ScanCompletedScopes;
  vt._ScanSingleStackItem = WP_ScanSingleStackItem;
  CWholeFilePrimaryScannerType.tp_init = Whole_init;
  CWholeFilePrimaryScannerType.tp_methods = kWholePrimaryMethods;
  return 0;
}

}  // namespace blockreader::impl
