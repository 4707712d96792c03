// The secondary scanners: the shared bundle, the scan of one scope (its
// construction, resumable Scan loop, expansion of compound items and the
// saving of derived records) and the scan of a whole file.
#include <cstring>

#include "tervan/binding/tvref.h"
#include "tervan/blockreader/secondary_internal.h"

namespace blockreader::impl {

namespace {

// Interned texts used here.
struct SecondaryNames {
  // InternSecondaryNames fills these once and the references are kept from then on. The semicolon
  // is a bytes object because infos are bytes, while the dot is a str because it is searched for
  // in names.
  PyObject *fDeduceCore, *fPrefMgr, *fDerivedScanName, *kAnalyzeFunctionCalls, *ChangeScansDone, *semicolon, *dot,
      *enteringMsg, *leavingMsg, *recursiveMsg, *emptyStr;
};
// Empty until InitSecondaryTypes has run, which interns the names before it installs the
// constructors and methods that use them.
SecondaryNames sn;

using WS = CWholeFileSecondaryScanner;

inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }
// The bundle of a scanner when it holds the services its constructor puts
// there (a bundle or scanner made without its constructor, or restored from
// other values, holds None): else null with TypeError.
Shared *ReadyBundle(PyObject *o, const char *owner) {
  // The exact type is asked for, so an instance of a subclass is refused here too.
  if (!o || !Py_IS_TYPE(o, &SharedObjectsType)) {
    PyErr_Format(PyExc_TypeError, "%s was not initialised", owner);
    return nullptr;
  }
  Shared *sh = reinterpret_cast<Shared *>(o);
  // These two fields are cast to native structs and called through their tables by the scanners,
  // so their types are checked before the bundle is handed out. The bundle's other fields are not
  // looked at here.
  if (!sh->fInfoCache || !PyObject_TypeCheck(sh->fInfoCache, g.bf.CInfoCacheType) || !sh->fDeduceCore ||
      !PyObject_TypeCheck(sh->fDeduceCore, g.dc.coreType)) {
    PyErr_SetString(PyExc_TypeError, "_CSharedObjectsForSecondaryScanners was not initialised");
    return nullptr;
  }
  // The result is borrowed from the caller's field. Callers that go on to run Python code with the
  // bundle take a reference of their own first.
  return sh;
}

inline blockfact::CInfoCache *InfoCacheOf(Shared *sh) {
  // A plain cast with no check: the bundle must have come through ReadyBundle, which tests the
  // type of this field.
  return reinterpret_cast<blockfact::CInfoCache *>(sh->fInfoCache);
}

// A borrowed logger field as the logger it was checked to be at construction.
inline quickreach::CLogger *LoggerOf(_CScannerBase *b) { return reinterpret_cast<quickreach::CLogger *>(b->_fLog); }

// Subclasses count as records too; None gives 0.
int IsCBlockFact(PyObject *o) { return PyObject_TypeCheck(o, g.bf.CBlockFactType); }

// ---------------------------------------------------------------------------
// _CSharedObjectsForSecondaryScanners

int Shared_init(PyObject *o, PyObject *args, PyObject *kwds) {
  // Looks everything up into locals first and writes the fields only when every lookup has
  // succeeded, so a constructor call that fails leaves the bundle with the values it had.
  static const char *const kw[] = {"ana_mgr", nullptr};
  PyObject *a[1] = {nullptr};
  if (tvb::ParseTupleArgs("_CSharedObjectsForSecondaryScanners", args, kwds, kw, 0, 1, a) < 0) return -1;
  Shared *self = reinterpret_cast<Shared *>(o);
  // All start as null so that the shared exit can release them whichever step failed.
  PyObject *mgr = nullptr, *cache = nullptr, *engine = nullptr, *prefs = nullptr, *key = nullptr, *prefmgr = nullptr,
           *pref = nullptr, *scan_name = nullptr;
  int calls = 0;
  int rc = -1;
  // A missing manager and None are the same request: take the one of the registry. The early
  // returns in this branch skip the cleanup because nothing is held yet at that point.
  if (!a[0] || a[0] == Py_None) {
    PyObject *sing = GetSingletons();
    if (!sing) return -1;
    mgr = PyObject_GetAttr(sing, n.fAnalysisMgr);
    Py_DECREF(sing);
    if (!mgr) return -1;
  } else {
    mgr = NewRef(a[0]);
  }
  cache = PyObject_GetAttr(mgr, n.fInfoCache);
  if (!cache) goto done;
  // The cache is later used by its native layout, so an object that merely offers the same Python
  // methods would not do.
  if (!PyObject_TypeCheck(cache, g.bf.CInfoCacheType)) {
    PyErr_Format(PyExc_TypeError, "The analysis manager's info cache must be a CInfoCache, not %.200s",
                 Py_TYPE(cache)->tp_name);
    goto done;
  }
  engine = PyObject_GetAttr(mgr, sn.fDeduceCore);
  if (!engine) goto done;
  if (!PyObject_TypeCheck(engine, g.dc.coreType)) {
    PyErr_Format(PyExc_TypeError, "The analysis manager's inference engine must be a CDeduceCore, not %.200s",
                 Py_TYPE(engine)->tp_name);
    goto done;
  }
  // The preference key is read from the Python module at construction time, and the preference
  // manager is then indexed with it.
  prefs = PyImport_ImportModule("tervan.prefs");
  if (!prefs) goto done;
  key = PyObject_GetAttr(prefs, sn.kAnalyzeFunctionCalls);
  if (!key) goto done;
  prefmgr = PyObject_GetAttr(mgr, sn.fPrefMgr);
  if (!prefmgr) goto done;
  pref = PyObject_GetItem(prefmgr, key);
  if (!pref) goto done;
  // The truth value is kept in a local until the end, as -1 here means that the test itself raised
  // an error.
  calls = PyObject_IsTrue(pref);
  if (calls < 0) goto done;
  scan_name = PyObject_GetAttr(mgr, sn.fDerivedScanName);
  if (!scan_name) goto done;
  {
    // The engine's type was checked above, so its fields can be read directly. A null field is
    // stored as None, which keeps the bundle's fields free of null. Py_SETREF releases the old
    // value without a null test, so it relies on the fields holding an object already.
    deducecore::CDeduceCore *core = reinterpret_cast<deducecore::CDeduceCore *>(engine);
    PyObject *typing = core->_fTypingGenericSupport ? core->_fTypingGenericSupport : Py_None;
    PyObject *loc_cache = core->_fLocCache ? core->_fLocCache : Py_None;
    Py_SETREF(self->fTypingSupport, NewRef(typing));
    Py_SETREF(self->fLocCache, NewRef(loc_cache));
  }
  Py_SETREF(self->fAnalysisMgr, NewRef(mgr));
  Py_SETREF(self->fInfoCache, NewRef(cache));
  Py_SETREF(self->fDeduceCore, NewRef(engine));
  // A copy of the preference as it was at construction: changing the preference later does not
  // alter a bundle that exists already.
  self->fScanFunctionCalls = calls;
  Py_SETREF(self->fDerivedScanName, NewRef(scan_name));
  rc = 0;
done:
  // Success comes through here as well: the fields took their own references above, so the locals'
  // references are dropped on both ways out.
  Py_XDECREF(mgr);
  Py_XDECREF(cache);
  Py_XDECREF(engine);
  Py_XDECREF(prefs);
  Py_XDECREF(key);
  Py_XDECREF(prefmgr);
  Py_XDECREF(pref);
  Py_XDECREF(scan_name);
  return rc;
}

// A new bundle for `ana_mgr` (None: the registry's manager).
PyObject *NewShared(PyObject *ana_mgr) {
  // A null argument is turned into None because the constructor is called through Python, where
  // null can't be passed.
  PyObject *arg = ana_mgr ? ana_mgr : Py_None;
  return PyObject_CallOneArg(Obj(&SharedObjectsType), arg);
}

// ---------------------------------------------------------------------------
// CSingleScopeSecondaryScanner: construction

int Single_init(PyObject *o, PyObject *args, PyObject *kwds) {
  // The first two arguments are required. The manager is used just when no bundle is passed; with
  // a bundle, its own services count and ana_mgr is ignored.
  static const char *const kw[] = {"primary_info", "log", "shared_objects", "ana_mgr", "scanning_whole_file", nullptr};
  PyObject *a[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (tvb::ParseTupleArgs("CSingleScopeSecondaryScanner", args, kwds, kw, 2, 5, a) < 0) return -1;
  SS *self = reinterpret_cast<SS *>(o);
  PyObject *info = a[0];
  PyObject *shared = a[2] && a[2] != Py_None ? a[2] : nullptr;
  int whole = 0;
  if (a[4] && (whole = PyObject_IsTrue(a[4])) < 0) return -1;
  if (shared) {
    // The bundle is read by layout below, so the exact type is tested before the cast. After this
    // branch or the other one, `shared` is an owned reference, which lets the exit release it
    // without asking where it came from.
    if (!Py_IS_TYPE(shared, &SharedObjectsType)) {
      PyErr_Format(PyExc_TypeError, "Argument 'shared_objects' has incorrect type (expected %.200s, got %.200s)",
                   SharedObjectsType.tp_name, Py_TYPE(shared)->tp_name);
      return -1;
    }
    Py_INCREF(shared);
  } else {
    // A scanner built alone pays for its own bundle, with the import and the lookups that takes. A
    // whole-file scan passes one bundle to its scope scanners instead.
    shared = NewShared(a[3]);
    if (!shared) return -1;
  }
  int rc = -1;
  PyObject *base_args = nullptr, *items = nullptr;
  // None gets the error that Python code reading `key` from it would get, instead of the type
  // error given for other wrong arguments.
  if (info == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'key'");
    goto done;
  }
  if (!IsCBlockFact(info)) {
    PyErr_Format(PyExc_TypeError, "Argument 'primary_info' has incorrect type (expected %.200s, got %.200s)",
                 g.bf.CBlockFactType->tp_name, Py_TYPE(info)->tp_name);
    goto done;
  }
  {
    blockfact::CBlockFact *rec = reinterpret_cast<blockfact::CBlockFact *>(info);
    // Borrowed from the record, which the caller's argument keeps alive during the constructor.
    blockfact::CBlockFactKey *key = rec->key;
    if (!key || Obj(key) == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_loc'");
      goto done;
    }
    Shared *sh = reinterpret_cast<Shared *>(shared);
    // The order is that of the base constructor: location, scope name, scan name, log. The scan
    // name is the derived one from the bundle, so it must be read after the bundle exists. A key
    // without a scope passes None.
    base_args = PyTuple_Pack(4, key->for_loc, key->for_scope ? key->for_scope : Py_None, sh->fDerivedScanName, a[1]);
    if (!base_args || ScannerBaseType.tp_init(o, base_args, nullptr) < 0) goto done;
    PyObject *te = rec->type_equivs;
    if (!te || !PyDict_Check(te)) {
      PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'items'",
                   te ? Py_TYPE(te)->tp_name : "NULL");
      goto done;
    }
    // PyDict_Items builds a new list, so splitting its pairs and later taking items off it leave
    // the record's own dict as it is.
    items = PyDict_Items(te);
    if (!items) goto done;
  }
  {
    // Each container is created before the old one is released, so a failed allocation doesn't
    // leave the field with a dangling pointer.
    PyObject *derived = PyDict_New();
    if (!derived) goto done;
    Py_SETREF(self->fDerivedInfoDict, derived);
    PyObject *possible = PySet_New(nullptr);
    if (!possible) goto done;
    Py_SETREF(self->fPossibleNamedTupleClasses, possible);
  }
  Py_SETREF(self->fPrimaryInfo, NewRef(info));
  Py_SETREF(self->_fSharedObjects, NewRef(shared));
  self->_fScanningWholeFile = whole;
  // A scanner that is constructed again starts over: no item is kept from an interrupted scan, and
  // the next item gets its first try.
  self->_fFinalTry = 0;
  Py_SETREF(self->_fInterruptedItem, NewRef(Py_None));
  // The field and `items` are the same list. The expansion below works in place, so the field sees
  // the split pairs without being set again.
  Py_SETREF(self->_fItemsToScan, NewRef(items));
  {
    // The scan loop looks at one kind letter per item, so an info that joins several must be split
    // before scanning starts. The call goes through the table with dispatch on, and its result
    // serves just to tell success from failure.
    PyObject *r = VT(self)->ExpandInfoPairList(self, items, 0);
    if (!r) goto done;
    Py_DECREF(r);
  }
  rc = 0;
done:
  Py_XDECREF(base_args);
  Py_XDECREF(items);
  Py_DECREF(shared);
  return rc;
}

// ---------------------------------------------------------------------------
// Scan

PyObject *Py_SingleScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The item's kind letter.
inline char KindOf(PyObject *info) { return namefacts::GetInfoBytesKind(PyBytes_AS_STRING(info)); }

// Whether a str ends with `tail` (ASCII).
int EndsWith(PyObject *s, const char *tail) {
  // Reads through PyUnicode_READ so that it works for whichever character width the str is stored
  // in, without making a substring.
  Py_ssize_t tl = static_cast<Py_ssize_t>(strlen(tail));
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // Without this test the index below would be negative for a text shorter than the tail.
  if (n < tl) return 0;
  int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  // For "a[0]" and "]" the length is 4 and the tail length 1, so the one index read is 3.
  for (Py_ssize_t i = 0; i < tl; i++)
    if (PyUnicode_READ(kind, data, n - tl + i) != static_cast<Py_UCS4>(static_cast<unsigned char>(tail[i]))) return 0;
  return 1;
}

// The loop of Scan (steps 3-7): the state to return, or null.
PyObject *ScanItems(SS *self, Shared *sh, double end_time) {
  // SingleSecondaryScan has passed the bundle through SharedChecked and holds it, so the cast is
  // valid for the whole loop.
  deducecore::CDeduceCore *core = reinterpret_cast<deducecore::CDeduceCore *>(sh->fDeduceCore);
  // The context is made anew for every call because it is given the deadline, and each call of
  // Scan brings its own.
  deducecore::NewContextOpt copt{2, end_time, 1};
  PyObject *ctx = deducecore::CoreVtab(core)->NewContext(core, 0, &copt);
  if (!ctx) return nullptr;
  CSingleScopeSecondaryScannerVtab *vt = VT(self);
  PyObject *result = nullptr;
  PyObject *item = nullptr;
  // Items handled since the clock was last read.
  int count = 0;
  for (;;) {
    // Take the next item: the kept one first, then from the end of the list.
    if (self->_fInterruptedItem != Py_None) {
      // The field's reference moves to `item`, so the field is overwritten without releasing the
      // old value. Setting the final-try flag means that a second time-out drops this item, so a
      // single slow item can't hold up the rest of the list for good.
      item = self->_fInterruptedItem;
      self->_fInterruptedItem = NewRef(Py_None);
      self->_fFinalTry = 1;
    } else {
      PyObject *lst = self->_fItemsToScan;
      if (!PyList_Check(lst)) {
        tvb::RaiseExpected("list", lst);
        break;
      }
      Py_ssize_t len = PyList_GET_SIZE(lst);
      // Nothing is left: the derived records are saved before the state changes, so they have been
      // handed to the info cache by the time the scan is announced as finished. When saving fails
      // the state is not set and null is returned.
      if (len == 0) {
        PyObject *r = vt->_SaveDerivedInfoDict(self, 0);
        if (!r) break;
        Py_DECREF(r);
        r = vt->base._SetScanState(reinterpret_cast<_CScannerBase *>(self), g.kFinishedScanning, 0);
        if (!r) break;
        Py_DECREF(r);
        result = NewRef(g.kFinishedScanning);
        break;
      }
      // The reference is taken before the slice removes the list's own. Working from the end means
      // that no other element has to be moved.
      item = NewRef(PyList_GET_ITEM(lst, len - 1));
      if (PyList_SetSlice(lst, len - 1, len, nullptr) < 0) {
        Py_CLEAR(item);
        break;
      }
      self->_fFinalTry = 0;
    }
    // A restored scanner was checked for having a list but not for what is in it, so the shape of
    // each item is tested here, before the tuple macros are used on it.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "Expected a (name, info) pair, got %.200s", Py_TYPE(item)->tp_name);
      break;
    }
    // Name and info are borrowed from the pair and stay valid as long as `item` is held.
    PyObject *name = PyTuple_GET_ITEM(item, 0);
    PyObject *info = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_Check(name)) {
      tvb::RaiseExpected("str", name);
      break;
    }
    if (!PyBytes_Check(info)) {
      tvb::RaiseExpected("bytes", info);
      break;
    }
    // Reads the raw bytes, so it has to come after the bytes check.
    const char kind = KindOf(info);
    // `resolved` marks an item whose handling may have taken long; `stop` asks for the loop to end
    // with a time-out.
    int resolved = 0;
    int stop = 0;
    // Done whether or not function calls are analysed. These items don't set `resolved`, so for
    // the clock they count as cheap ones.
    if (kind == *g.nf.kGlobalKind || kind == *g.nf.kNonlocalKind) {
      PyObject *r = kind == *g.nf.kGlobalKind ? vt->_AddInfoForGlobal(self, name, ctx, 0)
                                              : vt->_AddInfoForNonlocal(self, name, ctx, 0);
      if (!r) break;
      Py_DECREF(r);
    }
    count++;
    const int calls = sh->fScanFunctionCalls;
    // The handler answers in three ways, as the two below do: negative for an error, 0 for done,
    // positive for out of time. An item whose handler was called counts as resolved even if
    // nothing was found.
    if (kind == *g.nf.kCalledKind && calls) {
      int s = vt->_ScanCalledName(self, name, info, ctx, 0);
      if (s < 0) break;
      if (s) stop = 1;
      resolved = 1;
    }
    // An assignment to an attribute is told by a dot in the name: "a.b" gives 1 and is handled
    // here, "x" gives -1 and is passed over. Since -1 also reports failure, the error indicator
    // decides between the two.
    if (!stop && kind == *g.nf.kSetKind) {
      namefacts::NonNestedFindOpt fopt{0, 0, -1, 0};
      Py_ssize_t dot = g.nf.NonNestedFind(name, sn.dot, 0, &fopt);
      if (dot == -1 && PyErr_Occurred()) break;
      if (dot != -1) {
        int s = vt->_ScanForSetAttr(self, name, info, ctx, 0);
        if (s < 0) break;
        if (s) stop = 1;
        resolved = 1;
      }
    }
    // Accepts a name such as "d[0]" and leaves out "d[]". The test doesn't look at the kind, so a
    // set item named "a.b[0]" goes through the attribute step above and then this one, unless the
    // first asked to stop.
    if (!stop && calls && EndsWith(name, "]") && !EndsWith(name, "[]")) {
      int s = vt->_ScanSubscriptTarget(self, name, info, ctx, 0);
      if (s < 0) break;
      if (s) stop = 1;
      resolved = 1;
    }
    // The clock is read after each resolved item but otherwise just now and then: with cheap items
    // the count passes 50 at the 51st, the time is checked, and the count starts again at 0.
    if (!stop && (resolved || count > 50)) {
      int out = quickreach::OutOfTime(end_time);
      if (out < 0) break;
      if (out) stop = 1;
      count = 0;
    }
    // The deadline can also pass after the item's handlers were through, and the item is kept in
    // that case too. Say X times out: the next call takes X again as its final try, and if time
    // runs out once more X is dropped, so the call after that goes on with the list.
    if (stop) {
      // Kept for one retry unless it already was the retry.
      if (!self->_fFinalTry) Py_SETREF(self->_fInterruptedItem, NewRef(item));
      // The time-out is just returned; the scanner's stored state is not set to it.
      result = NewRef(g.kTimedOut);
      break;
    }
    // Cleared, not merely released, so that a later break which comes before the next item is
    // taken doesn't release it twice.
    Py_CLEAR(item);
  }
  // Breaks taken because of an error arrive with `result` still null and possibly with an item in
  // hand.
  Py_XDECREF(item);
  Py_DECREF(ctx);
  return result;
}

// The native entry of the table. With skip_dispatch at 0 it first looks for a Python override of
// Scan; Py_SingleScan is passed along so that the type's own method can be told from an override.
PyObject *SingleScan(CScanner *s, double end_time, int skip_dispatch) {
  PyObject *ov_result;
  if (!skip_dispatch && CallScanOverride(Obj(s), &CSingleScopeSecondaryScannerType, reinterpret_cast<void *>(Py_SingleScan), end_time, &ov_result))
    return ov_result;
  return SingleSecondaryScan(reinterpret_cast<SS *>(s), end_time);
}

PyObject *Py_SingleScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("Scan", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double t;
  if (tvb::AsDouble(a[0], &t) < 0) return nullptr;
  // Dispatch is skipped because Python has already chosen this method. Without that, an override
  // which calls the base class's Scan would be found again and call itself without end.
  return SingleScan(reinterpret_cast<CScanner *>(self), t, 1);
}

// ---------------------------------------------------------------------------
// CWholeFileSecondaryScanner

inline CWholeFileSecondaryScannerVtab *WVT(WS *w) {
  // The table pointer sits in the innermost base struct and is typed for the base there, so the
  // cast holds just for whole-file scanners and types derived from them.
  return reinterpret_cast<CWholeFileSecondaryScannerVtab *>(w->base.base.base.vtab);
}

// All three arguments are required. Fields are replaced one after another, so a failure half way
// leaves the later ones with the values they had.
int Whole_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "scan_name", "log", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("CWholeFileSecondaryScanner", args, kwds, kw, 3, 3, a) < 0) return -1;
  WS *self = reinterpret_cast<WS *>(o);
  // The base scanner asks for a scope name; a scanner that covers the whole file passes "*" in
  // that place.
  PyObject *star = PyUnicode_InternFromString("*");
  if (!star) return -1;
  PyObject *base_args = PyTuple_Pack(4, a[0], star, a[1], a[2]);
  Py_DECREF(star);
  if (!base_args) return -1;
  int rc = ScannerBaseType.tp_init(o, base_args, nullptr);
  Py_DECREF(base_args);
  if (rc < 0) return -1;
  // None means that no record has given its time yet; ScanOneScope takes the time of the first
  // record that has one.
  Py_SETREF(self->fDiskMTime, NewRef(Py_None));
  self->fIncompleteCount = 0;
  Py_SETREF(self->_fActiveBlockReader, NewRef(Py_None));
  // The queue starts with a single scope name, and further ones join as scanned records turn out
  // to define them. PyList_SET_ITEM takes over the reference, hence the extra one.
  PyObject *to_scan = PyList_New(1);
  if (!to_scan) return -1;
  PyList_SET_ITEM(to_scan, 0, NewRef(sn.emptyStr));
  Py_SETREF(self->fToScan, to_scan);
  // The set holds the same names as the list and answers whether a name is waiting without a
  // search through the list. The two must be changed together, as QueueScope and WholeScanImpl do.
  PyObject *to_scan_set = PySet_New(to_scan);
  if (!to_scan_set) return -1;
  Py_SETREF(self->fToScanSet, to_scan_set);
  // Maps a scope name to the number of scans of it that were completed; ScannedTooOften reads it.
  PyObject *counts = PyDict_New();
  if (!counts) return -1;
  Py_SETREF(self->fScanCompletedCount, counts);
  // One bundle for the whole file, handed to every scope scanner that ScanOneScope makes. Null
  // selects the registry's manager.
  PyObject *shared = NewShared(nullptr);
  if (!shared) return -1;
  Py_SETREF(self->_fSharedObjects, shared);
  return 0;
}

// Compares by identity, so a state must be the very object held in `g`. An abandoned scan counts
// as final too, which lets the whole-file scan move on to the next scope.
inline bool IsFinalState(PyObject *state) { return state == g.kFinishedScanning || state == g.kScanAbandoned; }

// Appends a scope name to the queue unless it is waiting already: 0 / -1.
// The queue is held while the name is hashed and compared (code of the
// name's own may construct the scanner again, which drops its queue).
int QueueScope(WS *self, PyObject *scope) {
  // The macros and set calls below need the real container types, and a scanner whose constructor
  // didn't run doesn't have them.
  if (!PyList_Check(self->fToScan) || !PyAnySet_Check(self->fToScanSet)) {
    PyErr_SetString(PyExc_TypeError, "CWholeFileSecondaryScanner was not initialised");
    return -1;
  }
  tvb::Ref queue = tvb::Ref::Borrow(self->fToScan), waiting = tvb::Ref::Borrow(self->fToScanSet);
  int has = PySet_Contains(waiting.get(), scope);
  if (has < 0) return -1;
  if (has) return 0;
  // The list gives the order in which scopes are scanned: new names go to the end, and
  // WholeScanImpl takes from the front.
  if (PyList_Append(queue.get(), scope) < 0) return -1;
  return PySet_Add(waiting.get(), scope);
}

// namefacts' InfoDefinesScope for bytes: whether the info holds a class,
// function, method or unbound method (":c", ":d", ":m" or ":U"), found in
// one pass over the bytes instead of one search per kind.
int DefinesScope(PyObject *info) {
  // The pass below reads raw bytes; any other object, a subclass of bytes included, is left to the
  // namefacts function.
  if (!PyBytes_CheckExact(info)) return g.nf.InfoDefinesScope(info, 0);
  const char *p = PyBytes_AS_STRING(info);
  const char *end = p + PyBytes_GET_SIZE(info);
  while (p < end) {
    const char *colon = static_cast<const char *>(std::memchr(p, ':', end - p));
    // A colon that is the last byte has no letter after it, so the search ends before reading past
    // the buffer.
    if (!colon || colon + 1 >= end) return 0;
    char k = colon[1];
    // The match pays no heed to nesting or strings, so 1 means "worth splitting".
    // QueueDefinedScopes then asks for the scope name of every part and skips those that give
    // None.
    if (k == 'c' || k == 'd' || k == 'm' || k == 'U') return 1;
    // Goes on one byte after the colon, not two, since the next byte may be a colon itself: in
    // "::c" the first colon is followed by ':', and the second one then gives the match.
    p = colon + 1;
  }
  return 0;
}

// Scans of one scope a whole-file scan completes at most before the scope is
// no longer queued again.
constexpr long kMaxScansOfScope = 20;

// Whether a scope has completed more than kMaxScansOfScope scans in this
// whole-file scan: 1 / 0, or -1. The counts are held while the scope name is
// hashed (code of the name's own may construct the scanner again).
int ScannedTooOften(WS *self, PyObject *scope) {
  tvb::Ref counts = tvb::Ref::Borrow(self->fScanCompletedCount);
  // No error is raised for a missing dict here; ScanOneScope raises one when it comes to add to
  // the counts.
  if (!PyDict_Check(counts.get())) return 0;
  tvb::Ref c = tvb::Ref::Borrow(PyDict_GetItemWithError(counts.get(), scope));
  // A name without an entry hasn't completed a scan yet, so it is not over the limit. A failed
  // lookup also gives null and is told apart by the error indicator.
  if (!c) return PyErr_Occurred() ? -1 : 0;
  tvb::Ref limit(PyLong_FromLong(kMaxScansOfScope));
  if (!limit) return -1;
  // Strictly greater: with the limit at 20, a count of 20 still gives 0 and 21 gives 1. It is a
  // Python comparison because a restored dict may hold values of other types.
  return PyObject_RichCompareBool(c.get(), limit.get(), Py_GT);
}

// Step 3 of one scope: the scopes the record defines join the queue. A scope
// scanned too often already is left out: records that define one
// another's scopes in a cycle (corrupt stored infos) would else keep the
// scan going for ever.
int QueueDefinedScopes(WS *self, PyObject *record) {
  // The record comes from the scope scanner's field, which may hold None after a restore, so it is
  // checked before the cast.
  if (!IsCBlockFact(record)) {
    tvb::RaiseExpected("CBlockFact", record);
    return -1;
  }
  PyObject *te = reinterpret_cast<blockfact::CBlockFact *>(record)->type_equivs;
  if (!te || !PyDict_Check(te)) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    return -1;
  }
  // A snapshot of the values, so code run by the calls in the loop may change the record's dict
  // without upsetting the iteration.
  PyObject *values = PyDict_Values(te);
  if (!values) return -1;
  int rc = 0;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(values); i++) {
    PyObject *info = PyList_GET_ITEM(values, i);
    // A quick filter that spares most of the work for infos that can't name a scope.
    int defines = DefinesScope(info);
    if (defines < 0) {
      rc = -1;
      break;
    }
    if (!defines) continue;
    // The record's own dict still holds the joined infos, as just the scope scanner's list was
    // expanded. One value may therefore define several scopes, one per part.
    namefacts::NonNestedSplitOpt sopt{0, 0, PY_SSIZE_T_MAX, 0};
    PyObject *parts = g.nf.NonNestedSplit(info, sn.semicolon, 0, &sopt);
    if (!parts) {
      rc = -1;
      break;
    }
    PyObject *fast = PySequence_Fast(parts, "NonNestedSplit did not return a sequence");
    Py_DECREF(parts);
    if (!fast) {
      rc = -1;
      break;
    }
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(fast); j++) {
      PyObject *child = g.nf.ScopeNameDefinedByInfo(PySequence_Fast_GET_ITEM(fast, j), 0);
      if (!child) {
        rc = -1;
        break;
      }
      if (child != Py_None) {
        // Behaves like a Python assert: the type of the name is tested just while assertions are
        // enabled.
        if (!PyUnicode_Check(child) && tvb::AssertionsEnabled()) {
          Py_DECREF(child);
          rc = tvb::RaiseAssertion();
          break;
        }
        // The answer has three cases: -1 ends both loops with the error, 0 queues the scope, and 1
        // leaves it out without a word. The last is set back to 0 because the outer loop goes on
        // just while rc is 0.
        rc = ScannedTooOften(self, child);
        if (rc == 0) rc = QueueScope(self, child);
        if (rc > 0) rc = 0;
      }
      Py_DECREF(child);
      if (rc < 0) break;
    }
    Py_DECREF(fast);
  }
  Py_DECREF(values);
  return rc;
}

PyObject *Py_ScanOneScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Runs one scope to its end or to the deadline. Between calls the half-done scope lives in
// _fActiveBlockReader, so the same function both starts a scope and resumes it.
PyObject *ScanOneScope(WS *self, PyObject *scope_name, double end_time, int skip_dispatch) {
  static PyObject *name = nullptr;
  if (!skip_dispatch) {
    // Interned on first use and kept in the static, so later calls don't build the name again. It
    // is written in full because Python stores a method with two leading underscores under its
    // class-prefixed name.
    if (!name && !(name = tvb::InternStatic("_CWholeFileSecondaryScanner__ScanOneScope"))) return nullptr;
    PyObject *ov =
        tvb::FindOverride(Obj(self), &CWholeFileSecondaryScannerType, name, reinterpret_cast<void *>(Py_ScanOneScope));
    if (ov) {
      PyObject *t = PyFloat_FromDouble(end_time);
      PyObject *args[2] = {scope_name, t};
      PyObject *r = t ? PyObject_Vectorcall(ov, args, 2, nullptr) : nullptr;
      Py_XDECREF(t);
      Py_DECREF(ov);
      return r;
    }
    // A null from the search can mean "no override" or a failed search; the error indicator tells
    // which.
    if (PyErr_Occurred()) return nullptr;
  }
  Shared *sh = ReadyBundle(self->_fSharedObjects, "CWholeFileSecondaryScanner");
  if (!sh) return nullptr;
  // The bundle and its info cache are held: the calls below may run code
  // that constructs or restores the scanner again.
  tvb::Ref hold_sh = tvb::Ref::Borrow(Obj(sh));
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(self);
  // With a scanner active, this whole part is skipped and the given name is not compared with that
  // scanner's scope: it just serves to count the finished scan. Callers must therefore pass the
  // active scope's name when resuming.
  if (self->_fActiveBlockReader == Py_None) {
    blockfact::CInfoCache *cache = InfoCacheOf(sh);
    tvb::Ref hold_cache = tvb::Ref::Borrow(sh->fInfoCache);
    tvb::Ref loc = tvb::Ref::Borrow(b->fLocation);
    blockfact::CInfoCache_GetBlockFact_opt gopt{0, 1, Py_None};
    PyObject *record = blockfact::InfoCacheVtab(cache)->GetBlockFact(cache, loc.get(), scope_name, 0, &gopt);
    if (!record) return nullptr;
    // A scope without a record counts as finished, so the queue moves on, but the incomplete count
    // keeps WholeScanImpl from marking the file's scan as done.
    if (record == Py_None) {
      Py_DECREF(record);
      self->fIncompleteCount++;
      // The info cache keeps the answer of the lookup in its merged-record
      // cache, so it is trimmed here as after a scope that was scanned: a
      // queue of scopes the file no longer has (it was rewritten during the
      // scan) is taken a few thousand in one slice, before the cache's own
      // idle trim can run.
      PyObject *r = blockfact::InfoCacheVtab(cache)->Trim(cache, 0);
      if (!r) return nullptr;
      Py_DECREF(r);
      return NewRef(g.kFinishedScanning);
    }
    if (!IsCBlockFact(record)) {
      tvb::RaiseExpected("CBlockFact", record);
      Py_DECREF(record);
      return nullptr;
    }
    PyObject *mtime = reinterpret_cast<blockfact::CBlockFact *>(record)->disk_mtime;
    if (!mtime) mtime = Py_None;
    // The first time found becomes the reference for the file. Say it is 100 and a later record
    // has 105: that scope is still scanned, but the incomplete count goes up, because the records
    // stem from different states of the file. While the reference is None, the next record's time
    // is taken instead.
    if (self->fDiskMTime == Py_None) {
      Py_SETREF(self->fDiskMTime, NewRef(mtime));
    } else {
      // Both are held because comparing may run Python code that replaces the field.
      tvb::Ref held_mtime = tvb::Ref::Borrow(mtime), first = tvb::Ref::Borrow(self->fDiskMTime);
      int ne = PyObject_RichCompareBool(held_mtime.get(), first.get(), Py_NE);
      if (ne < 0) {
        Py_DECREF(record);
        return nullptr;
      }
      if (ne) self->fIncompleteCount++;
    }
    tvb::Ref log = tvb::Ref::Borrow(b->_fLog);
    // In the order of the constructor's parameters: record, log, bundle, no manager since the
    // bundle has the services, and True for a scan of the whole file.
    PyObject *args[5] = {record, log.get(), Obj(sh), Py_None, Py_True};
    PyObject *reader = PyObject_Vectorcall(Obj(&CSingleScopeSecondaryScannerType), args, 5, nullptr);
    Py_DECREF(record);
    if (!reader) return nullptr;
    // Stored before the scan starts, so that after a time-out the next call finds the scanner and
    // goes on with it.
    Py_SETREF(self->_fActiveBlockReader, reader);
  }
  // A reference of its own, since the scan and the destroy call below may replace the field.
  PyObject *reader = NewRef(self->_fActiveBlockReader);
  if (!PyObject_TypeCheck(reader, &CSingleScopeSecondaryScannerType)) {
    tvb::RaiseExpected("CSingleScopeSecondaryScanner", reader);
    Py_DECREF(reader);
    return nullptr;
  }
  PyObject *state = blockreader::Scan(reader, end_time);
  // With any other state the scanner stays active and the caller gets that state back. An error
  // leaves it active as well.
  if (!state || !IsFinalState(state)) {
    Py_DECREF(reader);
    return state;
  }
  Py_DECREF(state);
  PyObject *result = nullptr;
  // Taken from the scanner, because a resumed scope didn't go through the lookup above.
  tvb::Ref record = tvb::Ref::Borrow(reinterpret_cast<SS *>(reader)->fPrimaryInfo);
  // The defined scopes are queued before this scan is counted, so a record that defines its own
  // scope is judged by the count without the present scan.
  if (QueueDefinedScopes(self, record.get()) == 0) {
    // The counts are held while the scope name is hashed and its count added to.
    tvb::Ref counts = tvb::Ref::Borrow(self->fScanCompletedCount);
    // A scope that finishes for the first time has no entry and gets the count 1; otherwise 1 is
    // added to the old value.
    tvb::Ref old = tvb::Ref::Borrow(PyDict_Check(counts.get()) ? PyDict_GetItemWithError(counts.get(), scope_name)
                                                                : nullptr);
    PyObject *next = nullptr;
    if (!PyDict_Check(counts.get())) {
      tvb::RaiseExpected("dict", counts.get());
    } else if (!old && PyErr_Occurred()) {
    } else {
      PyObject *one = PyLong_FromLong(1);
      next = one && old ? PyNumber_Add(old.get(), one) : one ? NewRef(one) : nullptr;
      Py_XDECREF(one);
    }
    if (next && PyDict_SetItem(counts.get(), scope_name, next) == 0) {
      // The scanner leaves the field only after it was destroyed without an error; if destroying
      // fails, the error is returned and the field keeps it.
      PyObject *r = PyObject_CallMethodNoArgs(reader, n.destroy);
      if (r) {
        Py_DECREF(r);
        // Destroying may run code that puts another scanner in the field, and that one must not be
        // thrown away.
        if (self->_fActiveBlockReader == reader) Py_SETREF(self->_fActiveBlockReader, NewRef(Py_None));
        // An abandoned scope is reported as finished as well; its own state was released above.
        result = NewRef(g.kFinishedScanning);
      }
    }
    Py_XDECREF(next);
  }
  Py_DECREF(reader);
  return result;
}

PyObject *Py_ScanOneScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", "end_time", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_CWholeFileSecondaryScanner__ScanOneScope", args, nargs, kwnames, kw, 2, 2, a) < 0)
    return nullptr;
  // The native function takes the name as a str without testing it, so a wrong type is turned away
  // at the Python entry.
  if (!PyUnicode_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "Argument 'scope_name' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  double t;
  if (tvb::AsDouble(a[1], &t) < 0) return nullptr;
  WS *w = reinterpret_cast<WS *>(self);
  // Goes through the table with dispatch off: a native replacement in a derived type is still
  // reached, while the search for a Python override, already done by the caller's lookup, is not
  // repeated.
  return WVT(w)->__ScanOneScope(w, a[0], t, 1);
}

PyObject *Py_WholeScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Finishes the scope left over from the last call, then works through the queue, and closes the
// file's scan when the queue is empty. A state that isn't final goes straight back to the caller,
// with the remaining work kept in the fields.
PyObject *WholeScanImpl(WS *self, double end_time) {
  CWholeFileSecondaryScannerVtab *vt = WVT(self);
  if (self->_fActiveBlockReader != Py_None) {
    PyObject *reader = self->_fActiveBlockReader;
    if (!PyObject_TypeCheck(reader, &CSingleScopeSecondaryScannerType)) {
      tvb::RaiseExpected("CSingleScopeSecondaryScanner", reader);
      return nullptr;
    }
    // The interrupted scope has already left the queue, so its name has to come from the active
    // scanner's record.
    PyObject *info = reinterpret_cast<SS *>(reader)->fPrimaryInfo;
    if (!IsCBlockFact(info)) {
      tvb::RaiseExpected("CBlockFact", info);
      return nullptr;
    }
    PyObject *scope = reinterpret_cast<blockfact::CBlockFact *>(info)->for_scope;
    if (!scope || !PyUnicode_Check(scope)) {
      PyErr_SetString(PyExc_TypeError, "The active scope scanner's record has no scope name");
      return nullptr;
    }
    // Held across the call, which destroys the scanner that leads to this name once the scope is
    // done.
    Py_INCREF(scope);
    PyObject *state = vt->__ScanOneScope(self, scope, end_time, 0);
    Py_DECREF(scope);
    if (!state || !IsFinalState(state)) return state;
    Py_DECREF(state);
  }
  for (;;) {
    // Read again in every round, because the scan of a scope may append to the queue or replace
    // it.
    PyObject *lst = self->fToScan;
    if (!PyList_Check(lst) || !PyAnySet_Check(self->fToScanSet)) {
      PyErr_SetString(PyExc_TypeError, "CWholeFileSecondaryScanner was not initialised");
      return nullptr;
    }
    if (PyList_GET_SIZE(lst) == 0) break;
    PyObject *scope = NewRef(PyList_GET_ITEM(lst, 0));
    // The set is held while the name is hashed (see QueueScope).
    tvb::Ref waiting = tvb::Ref::Borrow(self->fToScanSet);
    // The name leaves list and set before its scan, so a record may queue the same scope again
    // while it is being scanned. If time runs out, the active scanner stands for it instead of the
    // queue.
    if (PyList_SetSlice(lst, 0, 1, nullptr) < 0 || PySet_Discard(waiting.get(), scope) < 0) {
      Py_DECREF(scope);
      return nullptr;
    }
    // Dispatch is on, so a Python override of the scope scan is used here.
    PyObject *state = vt->__ScanOneScope(self, scope, end_time, 0);
    Py_DECREF(scope);
    if (!state || !IsFinalState(state)) return state;
    Py_DECREF(state);
    // Read after a finished scope, so even a call whose deadline has passed gets a scope done if
    // that scope's scan reaches its end. If it was the last one, a time-out is still returned and
    // the next call, finding the queue empty, does the closing steps.
    int out = quickreach::OutOfTime(end_time);
    if (out < 0) return nullptr;
    if (out) return NewRef(g.kTimedOut);
  }
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(self);
  // The scan is finished for this scanner even if some scopes were incomplete; just the lasting
  // mark below depends on that.
  PyObject *r = vt->base._SetScanState(b, g.kFinishedScanning, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  // The file is marked as done only if a record was found for each scope taken, the times agreed,
  // and a time is known. One missing record is enough to skip this block, so the file's scan is
  // not recorded as complete.
  if (self->fIncompleteCount == 0 && self->fDiskMTime != Py_None) {
    Shared *sh = ReadyBundle(self->_fSharedObjects, "CWholeFileSecondaryScanner");
    if (!sh) return nullptr;
    // The info cache and the location are held across the call below, which
    // may construct or restore the scanner or its bundle again.
    tvb::Ref cache = tvb::Ref::Borrow(sh->fInfoCache), loc = tvb::Ref::Borrow(b->fLocation);
    PyObject *args[5] = {cache.get(), loc.get(), b->fScanName, Py_True, self->fDiskMTime};
    // The scan name and the time are borrowed from fields that the call may replace, so every
    // argument is held until it returns.
    for (PyObject *x : args) Py_INCREF(x);
    // The 5 includes the receiver, which is the first element. The flag permits the callee to
    // change that element for the time of the call.
    r = PyObject_VectorcallMethod(sn.ChangeScansDone, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    for (PyObject *x : args) Py_DECREF(x);
    if (!r) return nullptr;
    Py_DECREF(r);
    // Limits the write to this file's location. It follows the mark, so the mark is already in the
    // cache when the cache writes.
    PyObject *locs = PyList_New(1);
    if (!locs) return nullptr;
    PyList_SET_ITEM(locs, 0, NewRef(loc.get()));
    blockfact::CInfoCache *ic = reinterpret_cast<blockfact::CInfoCache *>(cache.get());
    blockfact::CInfoCache_WriteToDatabase_opt wopt{1, locs};
    r = blockfact::InfoCacheVtab(ic)->WriteToDatabase(ic, 0, &wopt);
    Py_DECREF(locs);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  return NewRef(g.kFinishedScanning);
}

PyObject *WholeScan(CScanner *s, double end_time, int skip_dispatch) {
  PyObject *ov_result;
  if (!skip_dispatch && CallScanOverride(Obj(s), &CWholeFileSecondaryScannerType, reinterpret_cast<void *>(Py_WholeScan), end_time, &ov_result))
    return ov_result;
  WS *w = reinterpret_cast<WS *>(s);
  // Checked before any scope is touched, so a scanner without its services fails at once instead
  // of half way. The borrowed result isn't needed here.
  if (!ReadyBundle(w->_fSharedObjects, "CWholeFileSecondaryScanner")) return nullptr;
  // The scan may run code that drops the last outside reference to the scanner.
  Py_INCREF(w);
  PyObject *r = WholeScanImpl(w, end_time);
  Py_DECREF(w);
  return r;
}

PyObject *Py_WholeScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("Scan", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  double t;
  if (tvb::AsDouble(a[0], &t) < 0) return nullptr;
  // Dispatch is off for the same reason as in Py_SingleScan: an override calling the base method
  // must end up here and not at itself.
  return WholeScan(reinterpret_cast<CScanner *>(self), t, 1);
}

PyObject *Py_FilterNeedsScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *FilterNeedsScan(WS *self, PyObject *needs_scan, int skip_dispatch) {
  static PyObject *name = nullptr;
  if (!skip_dispatch) {
    if (!name && !(name = tvb::InternStatic("FilterNeedsScan"))) return nullptr;
    PyObject *ov = tvb::FindOverride(Obj(self), &CWholeFileSecondaryScannerType, name,
                                     reinterpret_cast<void *>(Py_FilterNeedsScan));
    if (ov) {
      PyObject *r = PyObject_CallOneArg(ov, needs_scan);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // A frozenset is accepted too, since the argument is read and copied but not changed.
  if (!PyAnySet_Check(needs_scan)) {
    tvb::RaiseExpected("set", needs_scan);
    return nullptr;
  }
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(self);
  PyObject *derived = nullptr;
  {
    // The scan name comes from the registry's manager, not from this scanner's bundle, so it is
    // the manager's present name that the triples are matched with.
    PyObject *sing = GetSingletons();
    if (!sing) return nullptr;
    PyObject *mgr = PyObject_GetAttr(sing, n.fAnalysisMgr);
    Py_DECREF(sing);
    if (!mgr) return nullptr;
    derived = PyObject_GetAttr(mgr, sn.fDerivedScanName);
    Py_DECREF(mgr);
    if (!derived) return nullptr;
  }
  // If the first list can't be made, the snapshot stays null and the single test below covers both
  // failures.
  PyObject *mine = PyList_New(0);
  PyObject *snapshot = mine ? PySequence_List(needs_scan) : nullptr;
  PyObject *result = nullptr;
  PyObject *loc = NewRef(b->fLocation);
  if (!snapshot) goto done;
  // Works on a copy because comparing locations may run Python code that changes the caller's set.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot); i++) {
    PyObject *t = PyList_GET_ITEM(snapshot, i);
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 3) {
      PyErr_Format(PyExc_TypeError, "Expected a (location, scope name, scan name) triple, got %.200s",
                   Py_TYPE(t)->tp_name);
      goto done;
    }
    // The scan name is compared only when the location matches. For file L and derived scan D, the
    // triple (L, f, D) is taken, while (L, f, E) and (M, f, D) stay with the caller.
    int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(t, 0), loc, Py_EQ);
    if (eq > 0) eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(t, 2), derived, Py_EQ);
    if (eq < 0) goto done;
    if (eq && PyList_Append(mine, t) < 0) goto done;
  }
  // With nothing to take, the caller gets the very same object back, not a copy.
  if (PyList_GET_SIZE(mine) == 0) {
    result = NewRef(needs_scan);
    goto done;
  }
  {
    // A new set is reduced, so the caller's own is left as it was.
    PyObject *rest = PySet_New(needs_scan);
    if (!rest) goto done;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(mine); i++) {
      if (PySet_Discard(rest, PyList_GET_ITEM(mine, i)) < 0) {
        Py_DECREF(rest);
        goto done;
      }
    }
    // The scope names not waiting already, in order, taken before any is queued.
    PyObject *names = PyList_New(0);
    // Triples that agree in location and scan name differ in scope, so this list gets no name
    // twice.
    if (!names) {
      Py_DECREF(rest);
      goto done;
    }
    int rc = 0;
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(mine); i++) {
      PyObject *scope = PyTuple_GET_ITEM(PyList_GET_ITEM(mine, i), 1);
      tvb::Ref waiting = tvb::Ref::Borrow(self->fToScanSet);
      // A set that isn't one gives -1 just as a failed lookup does; below, an error is raised only
      // where the lookup hasn't raised one already.
      int has = PyAnySet_Check(waiting.get()) ? PySet_Contains(waiting.get(), scope) : -1;
      if (has < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "CWholeFileSecondaryScanner was not initialised");
        rc = -1;
      } else if (!has) {
        rc = PyList_Append(names, scope);
      }
    }
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(names); i++) {
      PyObject *scope = PyList_GET_ITEM(names, i);
      // A scope over the limit is reported instead of queued. Its triple is already gone from the
      // returned set, so it is dropped and not handed back for another try.
      int over = ScannedTooOften(self, scope);
      if (over < 0) {
        rc = -1;
        break;
      }
      if (over) {
        PyObject *url = PyObject_GetAttr(loc, n.fUrl);
        if (!url) {
          rc = -1;
          break;
        }
        PyObject *slash = PyUnicode_FromString("/");
        // Splits once from the right, so "a/b/c.py" gives "a/b" and "c.py" and the last item is
        // the bare file name. A text without a slash comes back whole.
        PyObject *parts = slash ? PyObject_CallMethod(url, "rsplit", "Oi", slash, 1) : nullptr;
        Py_XDECREF(slash);
        Py_DECREF(url);
        if (!parts) {
          rc = -1;
          break;
        }
        PyObject *leaf = PySequence_GetItem(parts, -1);
        Py_DECREF(parts);
        if (!leaf) {
          rc = -1;
          break;
        }
        PyObject *line = PyUnicode_FromFormat("Too many scans in %S: %S\n", leaf, scope);
        Py_DECREF(leaf);
        if (!line) {
          rc = -1;
          break;
        }
        PyObject *out = PySys_GetObject("stdout");  // borrowed
        // Python allows stdout to be missing or None, in which case the line is left out without
        // an error. A failed write sets rc and ends the loop.
        if (out && out != Py_None) rc = PyFile_WriteObject(line, out, Py_PRINT_RAW);
        Py_DECREF(line);
        continue;
      }
      rc = QueueScope(self, scope);
    }
    Py_DECREF(names);
    if (rc < 0) {
      Py_DECREF(rest);
      goto done;
    }
    // Hands the reference over; the exits before this one had to release the set themselves.
    result = rest;
  }
done:
  Py_DECREF(loc);
  Py_XDECREF(mine);
  Py_XDECREF(snapshot);
  Py_DECREF(derived);
  return result;
}

PyObject *Py_FilterNeedsScan(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"needs_scan", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("FilterNeedsScan", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  WS *w = reinterpret_cast<WS *>(self);
  return WVT(w)->FilterNeedsScan(w, a[0], 1);
}

PyObject *Py_WholeDestroyImpl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_destroy_impl", nargs, kwnames) < 0) return nullptr;
  WS *w = reinterpret_cast<WS *>(self);
  PyObject *reader = w->_fActiveBlockReader;
  if (reader && reader != Py_None) {
    // Held for the call, since destroying it may run code that takes it out of the field. The
    // field itself is not cleared here.
    Py_INCREF(reader);
    PyObject *r = PyObject_CallMethodNoArgs(reader, n.destroy);
    Py_DECREF(reader);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Pickling: (restore function, (class, state)); the state holds the fields in
// declaration order, base fields first; restoring checks every field that
// native code reads by layout.

// Sets a field from a state value (new reference taken).
inline void SetFieldRef(PyObject *&field, PyObject *v) { Py_XSETREF(field, NewRef(v)); }

int CheckStateType(PyObject *v, PyTypeObject *t, const char *what, bool none_ok) {
  // Instances of subclasses pass. None is accepted just where the caller says so, for fields that
  // may be unset.
  if ((none_ok && v == Py_None) || PyObject_TypeCheck(v, t)) return 0;
  PyErr_Format(PyExc_TypeError, "Restored %s must be %.200s, not %.200s", what, t->tp_name, Py_TYPE(v)->tp_name);
  return -1;
}

// Returns the state itself as a borrowed reference; callers merely test it for null. The fixed
// length makes the direct indexing after it valid.
PyObject *StateTuple(PyObject *state, Py_ssize_t n, const char *cls) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != n) {
    PyErr_Format(PyExc_TypeError, "%s state must be a tuple of %zd items", cls, n);
    return nullptr;
  }
  return state;
}

PyObject *Shared_reduce(PyObject *o, PyObject *) {
  Shared *sh = reinterpret_cast<Shared *>(o);
  // The seven values must stay in the order in which Shared_setstate indexes them; a field added
  // here needs its place there and a new length.
  return Reduce(o, "_Restore_CSharedObjectsForSecondaryScanners",
                Py_BuildValue("(OOOOOiO)", sh->fAnalysisMgr, sh->fInfoCache, sh->fDeduceCore, sh->fTypingSupport,
                              sh->fLocCache, sh->fScanFunctionCalls, sh->fDerivedScanName));
}

PyObject *Shared_setstate(PyObject *o, PyObject *state) {
  if (!StateTuple(state, 7, "_CSharedObjectsForSecondaryScanners")) return nullptr;
  PyObject *const *v = &PyTuple_GET_ITEM(state, 0);
  // None is let through, so a bundle that was never initialised can be restored as it was;
  // ReadyBundle refuses it when it is used. All checks come before the first field is set, so a
  // refused state changes nothing.
  if (CheckStateType(v[1], g.bf.CInfoCacheType, "fInfoCache", true) < 0 ||
      CheckStateType(v[2], g.dc.coreType, "fDeduceCore", true) < 0)
    return nullptr;
  int calls = PyObject_IsTrue(v[5]);
  if (calls < 0) return nullptr;
  Shared *sh = reinterpret_cast<Shared *>(o);
  SetFieldRef(sh->fAnalysisMgr, v[0]);
  SetFieldRef(sh->fInfoCache, v[1]);
  SetFieldRef(sh->fDeduceCore, v[2]);
  SetFieldRef(sh->fTypingSupport, v[3]);
  SetFieldRef(sh->fLocCache, v[4]);
  sh->fScanFunctionCalls = calls;
  SetFieldRef(sh->fDerivedScanName, v[6]);
  Py_RETURN_NONE;
}

// The destroyable part of a restored scanner, with the scanners' signal.
int InitRestoredScanner(PyObject *o) {
  // A scanner that has its signal catchers already, as when __setstate__ is called on a live one,
  // keeps them and what is connected to them.
  if (reinterpret_cast<destroyable::CDestroyable *>(o)->fSignalCatchers) return 0;
  PyObject *signals = Py_BuildValue("[O]", n.scan_state_changed);
  if (!signals) return -1;
  int rc = destroyable::InitBase(&g.d, o, signals);
  Py_DECREF(signals);
  return rc;
}

// Base fields of a state: (fScanState, fLocation, fScopeName, fScanName, _fLog).
int CheckBaseState(PyObject *const *v) {
  // The log can't be None, because it is later cast to the native logger.
  if (CheckStateType(v[4], quickreach::api.CLoggerType, "_fLog", false) < 0) return -1;
  // Reached with a value that is neither None nor str, so this call can't succeed: it is there to
  // raise the error with the field's name.
  if (v[2] != Py_None && !PyUnicode_Check(v[2])) return CheckStateType(v[2], &PyUnicode_Type, "fScopeName", true);
  return 0;
}
void SetBaseState(PyObject *o, PyObject *const *v) {
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(o);
  SetFieldRef(b->fScanState, v[0]);
  SetFieldRef(b->fLocation, v[1]);
  SetFieldRef(b->fScopeName, v[2]);
  SetFieldRef(b->fScanName, v[3]);
  SetFieldRef(b->_fLog, v[4]);
  // A scanner may be pickled while its Scan runs. The flag is not part of the state and starts at
  // 0, as a copy with it set would take every Scan for a recursive call and return a time-out.
  b->_fScanCalled = 0;
}

PyObject *Single_reduce(PyObject *o, PyObject *) {
  SS *s = reinterpret_cast<SS *>(o);
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(o);
  // Thirteen values, the same number that Single_setstate asks for. The kept item and the
  // final-try flag are among them, so a restored scanner goes on where this one stopped and
  // doesn't grant the item an extra try.
  return Reduce(o, "_Restore_CSingleScopeSecondaryScanner",
                Py_BuildValue("(OOOOOOOOOOiOi)", b->fScanState, b->fLocation, b->fScopeName, b->fScanName, b->_fLog,
                              s->fPrimaryInfo, s->fDerivedInfoDict, s->fPossibleNamedTupleClasses, s->_fItemsToScan,
                              s->_fInterruptedItem, s->_fFinalTry, s->_fSharedObjects, s->_fScanningWholeFile));
}

PyObject *Single_setstate(PyObject *o, PyObject *state) {
  if (!StateTuple(state, 13, "CSingleScopeSecondaryScanner")) return nullptr;
  PyObject *const *v = &PyTuple_GET_ITEM(state, 0);
  // The containers must be of the real types because the scan uses list and dict macros on them.
  // What they contain is tested later, item by item, as it is used.
  if (CheckBaseState(v) < 0 || CheckStateType(v[5], g.bf.CBlockFactType, "fPrimaryInfo", true) < 0 ||
      CheckStateType(v[6], &PyDict_Type, "fDerivedInfoDict", false) < 0 ||
      CheckStateType(v[7], &PySet_Type, "fPossibleNamedTupleClasses", false) < 0 ||
      CheckStateType(v[8], &PyList_Type, "_fItemsToScan", false) < 0 ||
      CheckStateType(v[9], &PyTuple_Type, "_fInterruptedItem", true) < 0 ||
      CheckStateType(v[11], &SharedObjectsType, "_fSharedObjects", false) < 0)
    return nullptr;
  int final_try = PyObject_IsTrue(v[10]);
  // The second test is skipped when the first one failed, so no Python code runs with an error
  // pending.
  int whole = final_try < 0 ? -1 : PyObject_IsTrue(v[12]);
  if (whole < 0 || InitRestoredScanner(o) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(o);
  SetBaseState(o, v);
  SetFieldRef(s->fPrimaryInfo, v[5]);
  SetFieldRef(s->fDerivedInfoDict, v[6]);
  SetFieldRef(s->fPossibleNamedTupleClasses, v[7]);
  SetFieldRef(s->_fItemsToScan, v[8]);
  SetFieldRef(s->_fInterruptedItem, v[9]);
  s->_fFinalTry = final_try;
  SetFieldRef(s->_fSharedObjects, v[11]);
  s->_fScanningWholeFile = whole;
  Py_RETURN_NONE;
}

PyObject *Whole_reduce(PyObject *o, PyObject *) {
  WS *w = reinterpret_cast<WS *>(o);
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(o);
  // Twelve values, the count as a Py_ssize_t. The active scanner refers to the same bundle as this
  // one, and pickle keeps such an object shared within one dump.
  return Reduce(o, "_Restore_CWholeFileSecondaryScanner",
                Py_BuildValue("(OOOOOOOOOOOn)", b->fScanState, b->fLocation, b->fScopeName, b->fScanName, b->_fLog,
                              w->_fActiveBlockReader, w->fToScan, w->fToScanSet, w->fScanCompletedCount,
                              w->_fSharedObjects, w->fDiskMTime, w->fIncompleteCount));
}

PyObject *Whole_setstate(PyObject *o, PyObject *state) {
  if (!StateTuple(state, 12, "CWholeFileSecondaryScanner")) return nullptr;
  PyObject *const *v = &PyTuple_GET_ITEM(state, 0);
  if (CheckBaseState(v) < 0 ||
      CheckStateType(v[5], &CSingleScopeSecondaryScannerType, "_fActiveBlockReader", true) < 0 ||
      CheckStateType(v[6], &PyList_Type, "fToScan", false) < 0 ||
      CheckStateType(v[7], &PySet_Type, "fToScanSet", false) < 0 ||
      CheckStateType(v[8], &PyDict_Type, "fScanCompletedCount", false) < 0 ||
      CheckStateType(v[9], &SharedObjectsType, "_fSharedObjects", false) < 0)
    return nullptr;
  // Asks for an OverflowError, since a number that is too large would otherwise be clipped without
  // notice. As -1 is also a valid result, the error indicator is consulted.
  Py_ssize_t incomplete = PyNumber_AsSsize_t(v[11], PyExc_OverflowError);
  if ((incomplete == -1 && PyErr_Occurred()) || InitRestoredScanner(o) < 0) return nullptr;
  WS *w = reinterpret_cast<WS *>(o);
  // From here on nothing can be refused: every check and the set-up of the base are behind.
  SetBaseState(o, v);
  SetFieldRef(w->_fActiveBlockReader, v[5]);
  SetFieldRef(w->fToScan, v[6]);
  SetFieldRef(w->fToScanSet, v[7]);
  SetFieldRef(w->fScanCompletedCount, v[8]);
  SetFieldRef(w->_fSharedObjects, v[9]);
  SetFieldRef(w->fDiskMTime, v[10]);
  w->fIncompleteCount = incomplete;
  Py_RETURN_NONE;
}

PyMethodDef kSharedPickleMethods[] = {{"__reduce__", Shared_reduce, METH_NOARGS, nullptr},
                                      {"__setstate__", Shared_setstate, METH_O, nullptr},
                                      {nullptr, nullptr, 0, nullptr}};
// Has no closing null entry because InitSecondaryTypes copies the two entries into a larger table
// by index.
PyMethodDef kSinglePickleMethods[] = {{"__reduce__", Single_reduce, METH_NOARGS, nullptr},
                                      {"__setstate__", Single_setstate, METH_O, nullptr}};

PyObject *Py_RestoreShared(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_Restore_CSharedObjectsForSecondaryScanners", &SharedObjectsType);
}
PyObject *Py_RestoreSingle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_Restore_CSingleScopeSecondaryScanner", &CSingleScopeSecondaryScannerType);
}
PyObject *Py_RestoreWhole(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_Restore_CWholeFileSecondaryScanner", &CWholeFileSecondaryScannerType);
}

PyMethodDef kWholeSecondaryMethods[] = {
    {"Scan", TVB_FAST(Py_WholeScan), METH_FASTCALL | METH_KEYWORDS,
     "Scan(end_time): scans the file's scopes one after another; returns a scan state."},
    {"_CWholeFileSecondaryScanner__ScanOneScope", TVB_FAST(Py_ScanOneScope), METH_FASTCALL | METH_KEYWORDS,
     "Scans one scope, resuming the active scope scanner when there is one."},
    {"FilterNeedsScan", TVB_FAST(Py_FilterNeedsScan), METH_FASTCALL | METH_KEYWORDS,
     "Takes the triples of this file and the derived scan into the scanner; returns the set without them."},
    {"_destroy_impl", TVB_FAST(Py_WholeDestroyImpl), METH_FASTCALL | METH_KEYWORDS,
     "Destroys the active scope scanner."},
    {"__reduce__", Whole_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Whole_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kSingleScanMethod = {"Scan", TVB_FAST(Py_SingleScan), METH_FASTCALL | METH_KEYWORDS,
                                 "Scan(end_time): handles the record's items until done or out of time."};

// The single scanner's Python methods: Scan, then the table's.
PyMethodDef *gSingleMethods = nullptr;

// Must succeed before any scanner is constructed, as the names are used without a null test.
int InternSecondaryNames() {
  struct Row {
    PyObject **slot;
    const char *text;
  };
  const Row rows[] = {
      {&sn.fDeduceCore, "fDeduceCore"},
      {&sn.fPrefMgr, "fPrefMgr"},
      {&sn.fDerivedScanName, "fDerivedScanName"},
      {&sn.kAnalyzeFunctionCalls, "kAnalyzeFunctionCalls"},
      {&sn.ChangeScansDone, "ChangeScansDone"},
      {&sn.dot, "."},
      {&sn.enteringMsg, "Entering CSingleScopeSecondaryScanner.Scan call"},
      {&sn.leavingMsg, "Leaving CSingleScopeSecondaryScanner.Scan call"},
      {&sn.recursiveMsg, "CSingleScopeSecondaryScanner Scan called recursively"},
      {&sn.emptyStr, ""},
  };
  for (const Row &r : rows)
    if (!(*r.slot = tvb::InternStatic(r.text))) return -1;
  // Made as bytes, so it can't go through the table above, which interns str texts. The reference
  // is kept for good.
  sn.semicolon = PyBytes_FromStringAndSize(";", 1);
  return sn.semicolon ? 0 : -1;
}

}  // namespace

// These names must match the ones that the __reduce__ methods pass to Reduce.
PyMethodDef kSecondaryRestoreFunctions[] = {
    {"_Restore_CSharedObjectsForSecondaryScanners", TVB_FAST(Py_RestoreShared), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Restore_CSingleScopeSecondaryScanner", TVB_FAST(Py_RestoreSingle), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Restore_CWholeFileSecondaryScanner", TVB_FAST(Py_RestoreWhole), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

Shared *SharedChecked(SS *s) { return ReadyBundle(s->_fSharedObjects, "CSingleScopeSecondaryScanner"); }

// Wraps the loop of ScanItems with what has to hold for each call: a valid bundle and log, no
// second scan running on the same scanner, and log lines on entry and exit.
PyObject *SingleSecondaryScan(SS *self, double end_time) {
  Shared *sh = SharedChecked(self);
  if (!sh) return nullptr;
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(self);
  if (!b->_fLog || !PyObject_TypeCheck(b->_fLog, quickreach::api.CLoggerType)) {
    PyErr_SetString(PyExc_TypeError, "CSingleScopeSecondaryScanner was not initialised");
    return nullptr;
  }
  quickreach::CLogger *log = LoggerOf(b);
  // Code run by a scan may call Scan on the same scanner. A second loop would take items from the
  // same list and overwrite the kept item, so the inner call logs this and returns a time-out,
  // which isn't an error and leaves the outer scan going.
  if (b->_fScanCalled) {
    PyObject *r = quickreach::Log1(log, sn.recursiveMsg);
    if (!r) return nullptr;
    Py_DECREF(r);
    return NewRef(g.kTimedOut);
  }
  b->_fScanCalled = 1;
  // Scanner and bundle are held to the end, since the loop may run code that drops the scanner or
  // replaces its bundle.
  Py_INCREF(self);
  Py_INCREF(sh);
  PyObject *result = nullptr;
  // If the entry line can't be logged, the loop is not run, and the exit steps still clear the
  // flag.
  PyObject *r = quickreach::Log3(log, sn.enteringMsg);
  if (r) {
    Py_DECREF(r);
    result = ScanItems(self, sh, end_time);
  }
  // On every way out: the flag cleared, then the "Leaving" line (an error
  // already raised is kept over one from the logger).
  b->_fScanCalled = 0;
  // Sets a pending error aside, because the logger must not be called with one raised.
  PyObject *et, *ev, *tb;
  PyErr_Fetch(&et, &ev, &tb);
  // The log is read and checked again, as code run by the scan may have replaced it. Without a
  // usable logger, None takes the place of the result and counts as success.
  r = b->_fLog && PyObject_TypeCheck(b->_fLog, quickreach::api.CLoggerType)
          ? quickreach::Log3(LoggerOf(b), sn.leavingMsg)
          : NewRef(Py_None);
  if (r) {
    Py_DECREF(r);
  } else if (et) {
    PyErr_Clear();
  } else {
    // The scan went well but the logger failed: the result is dropped so that null and the
    // logger's error go back together.
    Py_CLEAR(result);
  }
  // Gives the three saved references back to the interpreter, so they are not released here.
  if (et) PyErr_Restore(et, ev, tb);
  Py_DECREF(reinterpret_cast<PyObject *>(sh));
  Py_DECREF(self);
  return result;
}

PyObject *ExpandInfoPairList(SS *, PyObject *item_list) {
  // Changes the list in place. With A, B and C as infos, ("x", A;B), ("y", C) becomes ("x", A),
  // ("x", B), ("y", C): the name is repeated and the order kept.
  if (!PyList_Check(item_list)) {
    tvb::RaiseExpected("list", item_list);
    return nullptr;
  }
  Py_INCREF(item_list);
  PyObject *ret = nullptr;
  Py_ssize_t i = 0;
  // The size is read anew in each round because the list grows while it is walked.
  while (i < PyList_GET_SIZE(item_list)) {
    // Held because the pair is replaced in the list below, while its name and info are still
    // needed.
    PyObject *item = NewRef(PyList_GET_ITEM(item_list, i));
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "Expected a (name, info) pair, got %.200s", Py_TYPE(item)->tp_name);
      Py_DECREF(item);
      goto done;
    }
    PyObject *name = PyTuple_GET_ITEM(item, 0);
    PyObject *info = PyTuple_GET_ITEM(item, 1);
    if (!PyBytes_Check(info)) {
      tvb::RaiseExpected("bytes", info);
      Py_DECREF(item);
      goto done;
    }
    namefacts::NonNestedFindOpt fopt{0, 0, -1, 0};
    Py_ssize_t at = g.nf.NonNestedFindBytes(info, sn.semicolon, 0, &fopt);
    if (at == -1 && PyErr_Occurred()) {
      Py_DECREF(item);
      goto done;
    }
    // No ';' outside nesting: the info is a single one and its pair stays as it is, so no new
    // tuple is made.
    if (at == -1) {
      Py_DECREF(item);
      i++;
      continue;
    }
    // The infos: the part before the first ';' found, then the split of the
    // rest (the scan goes on from there at depth 0, outside any string, as
    // the split of the whole info would).
    PyObject *first = PyBytes_FromStringAndSize(PyBytes_AS_STRING(info), at);
    if (!first) {
      Py_DECREF(item);
      goto done;
    }
    // Starts after the ';' that was found. For "A;B;C" it is at 1, so `first` is "A" and the split
    // from index 2 gives "B" and "C".
    namefacts::NonNestedSplitOpt sopt{1, at + 1, PY_SSIZE_T_MAX, 0};
    PyObject *parts = g.nf.NonNestedSplit(info, sn.semicolon, 0, &sopt);
    PyObject *fast = parts ? PySequence_Fast(parts, "NonNestedSplit did not return a sequence") : nullptr;
    Py_XDECREF(parts);
    if (!fast) {
      Py_DECREF(first);
      Py_DECREF(item);
      goto done;
    }
    Py_ssize_t np = 1 + PySequence_Fast_GET_SIZE(fast);
    int rc = 0;
    for (Py_ssize_t j = 0; rc == 0 && j < np; j++) {
      PyObject *pair = PyTuple_Pack(2, name, j == 0 ? first : PySequence_Fast_GET_ITEM(fast, j - 1));
      if (!pair) {
        rc = -1;
        break;
      }
      if (j == 0) {
        // The list may have become shorter through code run by the calls above; the pair is then
        // appended, as setting an index past the end would fail. PyList_SetItem takes over the
        // reference even when it fails, while PyList_Append doesn't, hence the release in one
        // branch only.
        if (i < PyList_GET_SIZE(item_list)) {
          rc = PyList_SetItem(item_list, i, pair);  // steals pair
        } else {
          rc = PyList_Append(item_list, pair);
          Py_DECREF(pair);
        }
      } else {
        // Placed right behind the parts before it, which pushes the rest of the list back by one.
        rc = PyList_Insert(item_list, i + j, pair);
        Py_DECREF(pair);
      }
    }
    Py_DECREF(fast);
    Py_DECREF(first);
    Py_DECREF(item);
    if (rc < 0) goto done;
    // Skips the pairs just made, since their infos are split already. With three parts, i goes
    // from 0 to 3, where the next old pair now stands.
    i += np;
  }
  ret = NewRef(Py_None);
done:
  Py_DECREF(item_list);
  return ret;
}

PyObject *SaveDerivedInfoDict(SS *self) {
  Shared *sh = SharedChecked(self);
  if (!sh) return nullptr;
  PyObject *dict = self->fDerivedInfoDict;
  if (!PyDict_Check(dict)) {
    tvb::RaiseExpected("dict", dict);
    return nullptr;
  }
  // A snapshot, so that code run while the records are being finished can't disturb the walk
  // through the dict.
  PyObject *values = PyDict_Values(dict);
  if (!values) return nullptr;
  Py_INCREF(sh);
  PyObject *collected = PyList_New(0);
  PyObject *ret = nullptr;
  _CScannerBase *b = reinterpret_cast<_CScannerBase *>(self);
  // The info cache, the location and the names are held for the calls
  // below: the cache's own methods may restore the bundle with other
  // services or construct the scanner again.
  tvb::Ref hold_cache = tvb::Ref::Borrow(sh->fInfoCache), loc = tvb::Ref::Borrow(b->fLocation),
           scope = tvb::Ref::Borrow(b->fScopeName), scan_name = tvb::Ref::Borrow(sh->fDerivedScanName);
  blockfact::CInfoCache *cache = InfoCacheOf(sh);
  if (!collected) goto done;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); i++) {
    PyObject *v = PyList_GET_ITEM(values, i);
    if (!IsCBlockFact(v)) {
      tvb::RaiseExpected("CBlockFact", v);
      goto done;
    }
    blockfact::CBlockFact *rec = reinterpret_cast<blockfact::CBlockFact *>(v);
    // A dict that is null or None counts as empty, and a negative length reports an error.
    Py_ssize_t nte = rec->type_equivs && rec->type_equivs != Py_None ? PyObject_Length(rec->type_equivs) : 0;
    if (nte < 0) goto done;
    Py_ssize_t nin =
        rec->inst_type_equivs && rec->inst_type_equivs != Py_None ? PyObject_Length(rec->inst_type_equivs) : 0;
    if (nin < 0) goto done;
    // Records without an entry in either dict are not stored.
    if (nte == 0 && nin == 0) continue;
    // Must come before the record is handed to the cache, and it runs just for those that will be
    // stored.
    PyObject *r = g.bf.CBlockFactVtab->FinishedBuilding(rec, 0);
    if (!r) goto done;
    Py_DECREF(r);
    if (PyList_Append(collected, v) < 0) goto done;
  }
  // The finished records are added in one call. With none, the call is left out but the steps
  // below still run, so a scope without derived infos is also reported as scanned.
  if (PyList_GET_SIZE(collected) > 0) {
    blockfact::CInfoCache_AddBlockFact_opt aopt{1, 1};
    if (blockfact::InfoCacheVtab(cache)->AddBlockFactListForSingleScan(cache, loc.get(), scope.get(), scan_name.get(),
                                                                       collected, 0, &aopt) < 0)
      goto done;
  }
  {
    // Follows the adding, so that the scan isn't declared finished before its records are in the
    // cache. The trim comes last, when nothing of this scan is left to add.
    PyObject *r = blockfact::InfoCacheVtab(cache)->FinishedWithScans(cache, loc.get(), scope.get(), scan_name.get(), 0);
    if (!r) goto done;
    Py_DECREF(r);
    r = blockfact::InfoCacheVtab(cache)->Trim(cache, 0);
    if (!r) goto done;
    Py_DECREF(r);
  }
  ret = NewRef(Py_None);
done:
  Py_XDECREF(collected);
  Py_DECREF(values);
  Py_DECREF(reinterpret_cast<PyObject *>(sh));
  return ret;
}

// Connects the functions above to the types. PyType_Ready reads tp_methods, so this has to run
// before the types are readied.
int InitSecondaryTypes() {
  if (InternSecondaryNames() < 0 || InitSecondaryTable() < 0) return -1;
  // Python methods of the scanner of one scope: Scan, then the table's own.
  Py_ssize_t count = 0;
  while (kSingleSecondaryMethods[count].ml_name) count++;
  // Room for Scan, the two pickle methods and the closing entry. With a table of 10 methods that
  // is 14 entries: Scan at 0, the table at 1 to 10, the pickle methods at 11 and 12, and 13 left
  // zero by PyMem_Calloc, which ends the table. It is not freed, as the type goes on pointing to
  // it.
  gSingleMethods = static_cast<PyMethodDef *>(PyMem_Calloc(count + 4, sizeof(PyMethodDef)));
  if (!gSingleMethods) {
    PyErr_NoMemory();
    return -1;
  }
  gSingleMethods[0] = kSingleScanMethod;
  for (Py_ssize_t i = 0; i < count; i++) gSingleMethods[i + 1] = kSingleSecondaryMethods[i];
  gSingleMethods[count + 1] = kSinglePickleMethods[0];
  gSingleMethods[count + 2] = kSinglePickleMethods[1];
  CSingleScopeSecondaryScannerType.tp_methods = gSingleMethods;
  CSingleScopeSecondaryScannerType.tp_init = Single_init;
  // Native callers reach the scan through this slot and Python callers through the method table;
  // both end in the same function and differ in whether an override is looked for.
  gSingleSecondaryVtab.base.base.Scan = SingleScan;

  CWholeFileSecondaryScannerType.tp_methods = kWholeSecondaryMethods;
  CWholeFileSecondaryScannerType.tp_init = Whole_init;
  // The three slots take the dispatching functions, so a native call with skip_dispatch at 0 still
  // finds a Python override.
  gWholeSecondaryVtab.base.base.Scan = WholeScan;
  gWholeSecondaryVtab.__ScanOneScope = ScanOneScope;
  gWholeSecondaryVtab.FilterNeedsScan = FilterNeedsScan;

  SharedObjectsType.tp_init = Shared_init;
  SharedObjectsType.tp_methods = kSharedPickleMethods;
  return 0;
}

}  // namespace blockreader::impl
