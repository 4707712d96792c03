// CPassPlanner: the runners of single-scope primary scans and of secondary
// scans.
#include "tervan/passplanner/planner_req_util.h"

namespace passplanner {

using namespace req;

namespace {

// States are compared by identity, so this works only with the very objects that gBlockreader
// holds. An abandoned scan counts as final just as a finished one does, so the runners below clean
// up after both in the same way.
bool IsFinal(PyObject *state) {
  return state == *gBlockreader.kFinishedScanning || state == *gBlockreader.kScanAbandoned;
}

// Removes key from a dict; a missing key is no error.
int DiscardKey(PyObject *dict, PyObject *key) {
  if (PyDict_DelItem(dict, key) == 0) return 0;
  // Only a KeyError is swallowed. Another failure, such as an unhashable key, stays set and is
  // passed on as -1.
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
  PyErr_Clear();
  return 0;
}

// dict.get(key) (new reference, None when absent).
PyObject *DictGet(PyObject *dict, PyObject *key) {
  // The lookup gives a borrowed reference and returns null both for a missing key and for an
  // error, so PyErr_Occurred has to tell the two apart.
  PyObject *v = PyDict_GetItemWithError(dict, key);
  if (!v) {
    if (PyErr_Occurred()) return nullptr;
    v = Py_None;
  }
  // The caller gets its own reference, which is what lets the runners drop a scanner from its dict
  // and go on using it.
  return NewRef(v);
}

// _fInfoCache.fLocCache.WantDerivedInfo(loc) by truth value; 1/0, -1.
int WantDerived(CPassPlanner *self, PyObject *loc) {
  Ref ic(NewRef(self->_fInfoCache));
  Ref cache(PyObject_GetAttr(ic.get(), R(fLocCache)));
  Ref want(cache ? CallMethodArgs(cache.get(), R(WantDerivedInfo), {loc}) : nullptr);
  // A failure in any earlier step leaves want null and ends here as -1. PyObject_IsTrue can also
  // give -1, so callers must test for a negative value before treating the result as a truth
  // value.
  return want ? PyObject_IsTrue(want.get()) : -1;
}

// The imports and from-imports among the parts of a record's type_equivs
// values, in order.
PyObject *ImportParts(PyObject *record) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  if (record == Py_None) return out.release();
  Ref te(PyObject_GetAttr(record, R(type_equivs)));
  if (!te) return nullptr;
  // Real dicts take the direct path, while any other mapping is asked through its values() method.
  // The result is then copied into a list, so the loop can index it whatever kind of iterable came
  // back.
  Ref values(PyDict_Check(te.get()) ? PyDict_Values(te.get()) : CallMethodArgs(te.get(), R(values), {}));
  Ref list(values ? PySequence_List(values.get()) : nullptr);
  Ref sep(list ? PyBytes_FromStringAndSize(";", 1) : nullptr);
  if (!sep) return nullptr;
  PyObject *ip = *gNamefacts.kImportPrefix, *fp = *gNamefacts.kFromImportPrefix;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
    // One value may hold several parts joined by semicolons. If a value splits into three parts
    // and two of them start with one of the prefixes, those two are appended and the third is
    // dropped. Duplicates are kept.
    Ref parts(gNamefacts.NonNestedSplit(PyList_GET_ITEM(list.get(), i), sep.get(), 0, nullptr));
    Ref seq(parts ? PySequence_Fast(parts.get(), "NonNestedSplit did not give a sequence") : nullptr);
    if (!seq) return nullptr;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); j++) {
      PyObject *p = PySequence_Fast_GET_ITEM(seq.get(), j);
      int s = StartsWithAny(p, {ip, fp});
      // A negative s is an error and zero means no match, so the append runs only for a match. The
      // list takes its own reference to p, which is merely borrowed from seq.
      if (s < 0 || (s && PyList_Append(out.get(), p) < 0)) return nullptr;
    }
  }
  return out.release();
}

// The instance scope whose record depends on the scanned scope, or None.
PyObject *DependentInstanceScope(PyObject *scanner, PyObject *scope_name) {
  Ref def(PyObject_GetAttr(scanner, R(fScopeDef)));
  if (!def) return nullptr;
  if (def.get() == Py_None) return NewRef(Py_None);
  Ref type(PyObject_GetAttr(def.get(), R(fType)));
  Ref stmtspan(type ? ModuleGlobal("stmtspan") : nullptr);
  Ref class_def(stmtspan ? PyObject_GetAttr(stmtspan.get(), R(kClassDef)) : nullptr);
  if (!class_def) return nullptr;
  int is_class = PyObject_RichCompareBool(type.get(), class_def.get(), Py_EQ);
  if (is_class < 0) return nullptr;
  // A class scope maps straight to its own instance scope.
  if (is_class) return gNamefacts.GetInstanceNameForClass(scope_name, 0);
  Ref containing(PyObject_GetAttr(scanner, R(fContainingClassDef)));
  if (!containing) return nullptr;
  if (containing.get() == Py_None) return NewRef(Py_None);
  // For a scope inside a class, the class name is taken from the parent of scope_name.
  // fContainingClassDef only decides whether there is such a class; a scope without one has no
  // dependent instance scope.
  Ref parent(gNamefacts.ParentScopeName(scope_name, 0));
  if (!parent) return nullptr;
  return gNamefacts.GetInstanceNameForClass(parent.get(), 0);
}

// A scanner held through the scanner interface: a CScanner or a subclass.
int CheckScanner(PyObject *scanner) {
  if (PyObject_TypeCheck(scanner, gBlockreader.CScannerType)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(scanner)->tp_name,
               gBlockreader.CScannerType->tp_name);
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Primary single-scope scan.

int DoPrimarySingleScopeScan(CPassPlanner *self, PyObject *scan_item, double end_time, int) {
  // Returns 0 when the item is done, 1 when it must be run again later, and -1 with a Python
  // exception set. The two secondary runners use the same convention.
  if (Enter(self) < 0) return -1;
  // The calls below can run arbitrary Python code, so self and the item are held here in case that
  // code drops the last other reference to them.
  Ref keep(NewRef(AsObj(self))), item(NewRef(scan_item));
  Ref loc(ItemField(scan_item, 0));
  Ref scope_name(loc ? ItemField(scan_item, 1) : nullptr);
  if (!scope_name) return -1;
  int inst = gNamefacts.IsInstanceScope(scope_name.get(), 0);
  if (inst < 0) return -1;
  // Instance scopes get no scanner and are finished in a single call, so they never appear among
  // the active readers.
  if (inst) {
    Ref et(PyFloat_FromDouble(end_time));
    if (!et || !Ref(Vt(self)->BuildInstanceScopeNoScanning(self, loc.get(), scope_name.get(), et.get(), 0)))
      return -1;
    return 0;
  }
  Ref readers(NewRef(self->p_fActivePrimarySingleBlockReaders));
  Ref key(PyTuple_Pack(2, loc.get(), scope_name.get()));
  if (!key) return -1;
  // A scanner left by an earlier unfinished call for the same location and scope is resumed. The
  // setup below runs only on the first call.
  Ref scanner(DictGet(readers.get(), key.get()));
  if (!scanner) return -1;
  if (scanner.get() == Py_None) {
    Ref ana(Vt(self)->__GetAnalysis(self, loc.get(), Py_False, 0));
    if (!ana) return -1;
    if (ana.get() != Py_None && !Ref(CallMethodArgs(ana.get(), R(UpdateFromCache), {}))) return -1;
    Ref incomplete(PyObject_GetItem(self->_fIncompleteScansByLoc, loc.get()));
    Ref br(incomplete ? ModuleGlobal("blockreader") : nullptr);
    Ref cls(br ? PyObject_GetAttr(br.get(), R(CSingleScopePrimaryScanner)) : nullptr);
    Ref kwnames(cls ? PyTuple_Pack(2, R(incomplete_scope_set), R(log)) : nullptr);
    if (!kwnames) return -1;
    PyObject *argv[4] = {loc.get(), scope_name.get(), incomplete.get(), self->fLog};
    // The count of 2 covers just the positional arguments. The values at argv[2] and argv[3] are
    // matched in order with the names in kwnames, so both arrays must be changed together.
    scanner.reset(PyObject_Vectorcall(cls.get(), argv, 2, kwnames.get()));
    // The scanner is registered before it first runs, so that a call which stops at end_time
    // leaves it where the next call can find it.
    if (!scanner || PyDict_SetItem(readers.get(), key.get(), scanner.get()) < 0) return -1;
    if (LogN(self, R(starting_primary_scope), {scope_name.get(), loc.get()}) < 0) return -1;
  }
  Ref state(ScanOnce(scanner.get(), nullptr, end_time));
  if (!state) return -1;
  if (state.get() == *gBlockreader.kWaitingForData) {
    // The scanner stays registered while it waits, and the item is handed over along with it. The
    // result is still 1 because the scan is not over.
    if (!Ref(CallMethodArgs(AsObj(self), R(WaitForScannerToBeReady), {scanner.get(), scan_item}))) return -1;
    return 1;
  }
  if (!IsFinal(state.get())) return 1;
  // The entry goes before the results are saved, so if a later step fails, the next call for this
  // key starts a new scanner. The local reference keeps this one alive until the end.
  if (DiscardKey(readers.get(), key.get()) < 0) return -1;
  Ref changed_obj(CallMethodArgs(scanner.get(), R(SaveToInfoCache), {Py_False}));
  if (!changed_obj) return -1;
  int changed = PyObject_IsTrue(changed_obj.get());
  if (changed < 0) return -1;
  if (LogN(self, R(finished_primary_scope), {scope_name.get(), loc.get(), changed ? Py_True : Py_False}) < 0)
    return -1;
  // Follow-up work is queued only if saving reported a change. An unchanged result therefore sets
  // off no further scans, which stops rescans from spreading.
  if (changed) {
    Ref info(PyObject_GetAttr(scanner.get(), R(fInfo)));
    Ref imports(info ? ImportParts(info.get()) : nullptr);
    if (!imports) return -1;
    if (PyList_GET_SIZE(imports.get()) > 0) {
      Ref dir(CallMethodArgs(loc.get(), R(GetParentDir), {}));
      // The imports are queued with the priority of the item that found them, taken from field 3.
      Ref prio(dir ? ItemField(scan_item, 3) : nullptr);
      if (!prio ||
          !Ref(CallMethodArgs(AsObj(self), R(AddImportEquivsToQueue), {imports.get(), dir.get(), prio.get()})))
        return -1;
    }
    // The scanned scope itself goes to the secondary queue, whereas the instance scope that
    // depends on it goes to the primary queue further down.
    Ref pairs(OnePairList(loc.get(), scope_name.get()));
    AddPairsOpt not_first{1, 0, Py_None};
    if (!pairs || !Ref(Vt(self)->AddPairsToSecondaryQueue(self, pairs.get(), 0, &not_first))) return -1;
    Ref inst_scope(DependentInstanceScope(scanner.get(), scope_name.get()));
    if (!inst_scope) return -1;
    if (inst_scope.get() != Py_None) {
      Ref inst_pairs(OnePairList(loc.get(), inst_scope.get()));
      AddPairsOpt first{1, 1, Py_None};
      if (!inst_pairs || !Ref(Vt(self)->AddPairsToPrimaryQueue(self, inst_pairs.get(), 0, &first))) return -1;
    }
  }
  // This comes last because fInfo, fScopeDef and fContainingClassDef are read from the scanner
  // above.
  if (!Ref(CallMethodArgs(scanner.get(), R(destroy), {}))) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Secondary scans.

int DoSecondarySingleScopeScan(CPassPlanner *self, PyObject *loc, PyObject *scope_name, double end_time, int) {
  if (Enter(self) < 0) return -1;
  Ref keep(NewRef(AsObj(self)));
  int want = WantDerived(self, loc);
  // One test covers two outcomes: 0 means derived info is not wanted and the item counts as done,
  // and -1 passes the error on.
  if (want <= 0) return want;
  Ref ic(InfoCacheOf(self));
  Ref record(ic ? ICGetBlockFact(ic.get(), loc, scope_name) : nullptr);
  if (!record) return -1;
  // A secondary scan works from the stored record, so without one there is nothing to do and the
  // item counts as done.
  if (record.get() == Py_None) return 0;
  Ref readers(NewRef(self->p_fActiveSecondarySingleBlockReaders));
  Ref key(PyTuple_Pack(2, loc, scope_name));
  if (!key) return -1;
  Ref scanner(DictGet(readers.get(), key.get()));
  if (!scanner) return -1;
  if (scanner.get() == Py_None) {
    Ref br(ModuleGlobal("blockreader"));
    Ref cls(br ? PyObject_GetAttr(br.get(), R(CSingleScopeSecondaryScanner)) : nullptr);
    if (!cls) return -1;
    // The record is bound to the scanner when it is created. A resumed scan continues with that
    // record, even though each call fetches the current one again.
    PyObject *argv[4] = {record.get(), self->fLog, Py_None, self->fAnaMgr};
    scanner.reset(PyObject_Vectorcall(cls.get(), argv, 4, nullptr));
    if (!scanner || PyDict_SetItem(readers.get(), key.get(), scanner.get()) < 0) return -1;
  }
  Ref state(ScanOnce(scanner.get(), nullptr, end_time));
  if (!state) return -1;
  // Waiting for data is not treated separately here, unlike in the primary runner. Any state that
  // is not final simply asks for another call.
  if (!IsFinal(state.get())) return 1;
  if (!Ref(CallMethodArgs(scanner.get(), R(destroy), {}))) return -1;
  if (DiscardKey(readers.get(), key.get()) < 0) return -1;
  return 0;
}

int DoSecondaryWholeFileScan(CPassPlanner *self, PyObject *scan_item, double end_time, int) {
  if (Enter(self) < 0) return -1;
  Ref keep(NewRef(AsObj(self))), item(NewRef(scan_item));
  Ref loc(ItemField(scan_item, 0));
  if (!loc) return -1;
  int want = WantDerived(self, loc.get());
  if (want <= 0) return want;
  Ref scanners(NewRef(self->p_fActiveSecondaryWholeFileScanners));
  // The key is the location alone, so a file has at most one active scanner here. An item with the
  // same location but another scan name resumes the existing one.
  Ref scanner(DictGet(scanners.get(), loc.get()));
  if (!scanner) return -1;
  if (scanner.get() == Py_None) {
    Ref scan_name(ItemField(scan_item, 2));
    Ref br(scan_name ? ModuleGlobal("blockreader") : nullptr);
    Ref cls(br ? PyObject_GetAttr(br.get(), R(CWholeFileSecondaryScanner)) : nullptr);
    if (!cls) return -1;
    PyObject *argv[3] = {loc.get(), scan_name.get(), self->fLog};
    scanner.reset(PyObject_Vectorcall(cls.get(), argv, 3, nullptr));
    // The type is checked before the scanner is stored, so an object of the wrong type never
    // enters the dict from here.
    if (!scanner || CheckScanner(scanner.get()) < 0) return -1;
    if (PyDict_SetItem(scanners.get(), loc.get(), scanner.get()) < 0) return -1;
    if (LogN(self, R(starting_secondary_whole), {loc.get()}) < 0) return -1;
  } else if (CheckScanner(scanner.get()) < 0) {
    return -1;
  }
  // Scan is called directly rather than through ScanOnce, which is why both new and resumed
  // scanners pass CheckScanner first.
  Ref state(blockreader::Scan(scanner.get(), end_time));
  if (!state) return -1;
  if (!IsFinal(state.get())) return 1;
  if (LogN(self, R(finished_secondary_whole), {loc.get()}) < 0) return -1;
  // Once the entry is gone, a later call for this location cannot pick up a scanner that has
  // already been destroyed.
  if (DiscardKey(scanners.get(), loc.get()) < 0) return -1;
  if (!Ref(CallMethodArgs(scanner.get(), R(destroy), {}))) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *Py__DoPrimarySingleScopeScan(PP_PSIG) {
  PP_PARSE("_CPassPlanner__DoPrimarySingleScopeScan", 2, 2, "scan_item", "end_time")
  double et;
  // The time is converted before the runner starts, so a bad argument fails without touching any
  // scan state.
  if (DoubleArg(a[1], &et) < 0) return nullptr;
  // A true result tells the Python caller that the scan needs another call, and a false one that
  // it is done. The final argument is unnamed in the runner and has no effect there.
  return BoolOrNull(DoPrimarySingleScopeScan(AsP(self), a[0], et, 1));
}

PyObject *Py__DoSecondarySingleScopeScan(PP_PSIG) {
  PP_PARSE("_CPassPlanner__DoSecondarySingleScopeScan", 3, 3, "loc", "scope_name", "end_time")
  double et;
  if (DoubleArg(a[2], &et) < 0) return nullptr;
  return BoolOrNull(DoSecondarySingleScopeScan(AsP(self), a[0], a[1], et, 1));
}

PyObject *Py__DoSecondaryWholeFileScan(PP_PSIG) {
  PP_PARSE("_CPassPlanner__DoSecondaryWholeFileScan", 2, 2, "scan_item", "end_time")
  double et;
  if (DoubleArg(a[1], &et) < 0) return nullptr;
  return BoolOrNull(DoSecondaryWholeFileScan(AsP(self), a[0], et, 1));
}

}  // namespace passplanner
