// CPassPlanner: records of a class's instance scope, built from the class
// and method records.
#include "tervan/passplanner/planner_req_util.h"

namespace passplanner {

using namespace req;

namespace {

// With assertions on, the scope must be an instance scope.
int AssertInstanceScope(PyObject *scope_name) {
  // Under -O the check is skipped altogether, as a Python assert would be.
  if (Py_OptimizeFlag) return 0;
  int r = gNamefacts.IsInstanceScope(scope_name, 0);
  if (r < 0) return -1;
  if (!r) return tvb::RaiseAssertion();
  return 0;
}

// record.type_equivs as a list of (name, info bytes) items in order.
PyObject *TypeEquivItems(PyObject *record) {
  Ref te(PyObject_GetAttr(record, R(type_equivs)));
  if (!te) return nullptr;
  // The list is a snapshot, so the caller can walk it by index while calling code that may touch
  // the record.
  if (PyDict_Check(te.get())) return PyDict_Items(te.get());
  // Any other mapping is asked for its items, and the view is copied into a real list because the
  // caller uses the list macros on it.
  Ref items(CallMethodArgs(te.get(), R(items), {}));
  if (!items) return nullptr;
  return PySequence_List(items.get());
}

// The scope names of the methods of a class record, in type_equivs order.
PyObject *MethodScopeNames(PyObject *cls_record) {
  Ref items(TypeEquivItems(cls_record));
  if (!items) return nullptr;
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  PyObject *mprefix = *gNamefacts.kMethodPrefix, *uprefix = *gNamefacts.kUnboundMethodPrefix;
  Ref kinds(PyTuple_Pack(2, mprefix, uprefix));
  Ref sep(PyBytes_FromStringAndSize(";", 1));
  if (!kinds || !sep) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject *kv = PyList_GET_ITEM(items.get(), i);
    PyObject *v[2];
    if (Unpack(kv, v, 2) < 0) return nullptr;
    // Unpack hands over new references; the two Refs own them for the rest of this round.
    Ref name(v[0]), ibytes(v[1]);
    // A cheap test on the whole info, so that names with no method in them are never split.
    int has = gNamefacts.InfoContains(ibytes.get(), kinds.get(), 0);
    if (has < 0) return nullptr;
    if (!has) continue;
    Ref parts(gNamefacts.NonNestedSplit(ibytes.get(), sep.get(), 0, nullptr));
    if (!parts) return nullptr;
    Ref seq(PySequence_Fast(parts.get(), "NonNestedSplit did not give a sequence"));
    if (!seq) return nullptr;
    PyObject *part = nullptr;
    // A name can have several infos joined by semicolons, say when it is defined more than once.
    // Only the first one with a method prefix counts, so each name gives at most one scope.
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); j++) {
      PyObject *p = PySequence_Fast_GET_ITEM(seq.get(), j);
      int s = StartsWithAny(p, {mprefix, uprefix});
      if (s < 0) return nullptr;
      if (s) {
        // Borrowed from `seq`, which stays alive to the end of this round and so covers the
        // unpacking below.
        part = p;
        break;
      }
    }
    // The whole info can contain a method prefix without any of its parts starting with one; such
    // a name is passed over.
    if (!part) continue;
    if (!PyBytes_Check(part)) {
      PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(part)->tp_name);
      return nullptr;
    }
    Ref def(reinterpret_cast<PyObject *>(gNamefacts.UnpackDefInfoStr(part, 0, nullptr)));
    if (!def) return nullptr;
    // An info that does not unpack to a definition is skipped, not treated as an error.
    if (def.get() == Py_None) continue;
    Ref scope(PyObject_GetAttr(def.get(), R(scope_name)));
    if (!scope || PyList_Append(out.get(), scope.get()) < 0) return nullptr;
  }
  return out.release();
}

// The primary scan name of the running analysis manager.
PyObject *RegistryPrimaryScanName() {
  Ref singleton(ModuleGlobal("singleton"));
  Ref reg(singleton ? CallMethodArgs(singleton.get(), R(GetSingletons), {}) : nullptr);
  Ref mgr(reg ? PyObject_GetAttr(reg.get(), R(fAnalysisMgr)) : nullptr);
  if (!mgr) return nullptr;
  return PyObject_GetAttr(mgr.get(), R(fPrimaryScanName));
}

// blockreader.CreateClassInstInfo(cls_info, method_infos, primary scan name).
PyObject *BuildInstInfo(PyObject *cls_record, PyObject *method_records) {
  Ref scan(RegistryPrimaryScanName());
  Ref br(scan ? ModuleGlobal("blockreader") : nullptr);
  Ref fn(br ? PyObject_GetAttr(br.get(), R(CreateClassInstInfo)) : nullptr);
  if (!fn) return nullptr;
  // The array only borrows its entries; `scan` and the caller's references keep them alive during
  // the call.
  PyObject *argv[3] = {cls_record, method_records, scan.get()};
  return PyObject_Vectorcall(fn.get(), argv, 3, nullptr);
}

// The record comes from a Python function that could return anything, so it is checked before it
// goes into the info cache. Subclasses of the record type pass.
int CheckRecord(PyObject *record) {
  if (PyObject_TypeCheck(record, gBlockfact.CBlockFactType)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(record)->tp_name,
               gBlockfact.CBlockFactType->tp_name);
  return -1;
}

// The record of a scope that does not exist, with the parent record's time.
PyObject *DoesNotExistRecord(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *mtime) {
  Ref scan(MgrAttr(self, R(fPrimaryScanName)));
  if (!scan) return nullptr;
  PyObject *kargv[5] = {loc, scope_name, scan.get(), loc, scope_name};
  Ref key(PyObject_Vectorcall(reinterpret_cast<PyObject *>(gBlockfact.CBlockFactKeyType), kargv, 5, nullptr));
  Ref empty(key ? PyBytes_FromStringAndSize("", 0) : nullptr);
  Ref kwnames(empty ? PyTuple_Pack(1, R(does_not_exist)) : nullptr);
  if (!kwnames) return nullptr;
  // The vectorcall is told of 4 positional arguments; the fifth entry is the value of the one
  // keyword, does_not_exist=True.
  PyObject *argv[5] = {key.get(), empty.get(), mtime, Py_False, Py_True};
  return PyObject_Vectorcall(reinterpret_cast<PyObject *>(gBlockfact.CBlockFactType), argv, 4, kwnames.get());
}

// Null options leave the defaults of AddPairsToPrimaryQueue in force: the priority of the running
// scan, or the interactive one when no scan is running.
PyObject *AddPairsDefaults(CPassPlanner *self, PyObject *pairs) {
  return Vt(self)->AddPairsToPrimaryQueue(self, pairs, 0, nullptr);
}

}  // namespace

// Works from cached records alone. If one is missing, its scan is queued and None returned, so a
// caller that asks again gets further each time: first the parent's record, then the class's, then
// the methods'. A record is returned only when it is complete or when the class is known not to
// exist.
PyObject *BuildInstanceScopeNoScanning(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *end_time,
                                       int) {
  (void)end_time;
  if (Enter(self) < 0 || AssertInstanceScope(scope_name) < 0) return nullptr;
  // The calls below run Python code that could drop the last outside reference to the planner.
  Ref keep(NewRef(AsObj(self)));
  Ref ic(InfoCacheOf(self));
  if (!ic) return nullptr;
  Ref cls_scope(gNamefacts.GetClassForInstanceName(scope_name, 0));
  if (!cls_scope) return nullptr;
  Ref cls_record(ICGetBlockFact(ic.get(), loc, cls_scope.get()));
  if (!cls_record) return nullptr;
  // A missing class record can mean a class not scanned yet or one that does not exist. The
  // parent's record decides which.
  if (cls_record.get() == Py_None) {
    Ref split(gNamefacts.ParentAndLeafScopeNames(cls_scope.get(), 0));
    if (!split) return nullptr;
    PyObject *v[2];
    if (Unpack(split.get(), v, 2) < 0) return nullptr;
    Ref parent(v[0]), leaf(v[1]);
    Ref parent_record(ICGetBlockFact(ic.get(), loc, parent.get()));
    if (!parent_record) return nullptr;
    // Without the parent nothing can be said about the class, so the parent is scanned first.
    if (parent_record.get() == Py_None) {
      Ref pairs(OnePairList(loc, parent.get()));
      if (!pairs || !Ref(AddPairsDefaults(self, pairs.get()))) return nullptr;
      Py_RETURN_NONE;
    }
    Ref parts(gNamefacts.SplitScopeNameFromSuffixes(leaf.get(), 0));
    // The parent's type_equivs is looked up by the bare name, so the suffixes of the leaf are
    // split off and the first piece is used.
    Ref plain(parts ? PySequence_GetItem(parts.get(), 0) : nullptr);
    if (!plain) return nullptr;
    Ref te(PyObject_GetAttr(parent_record.get(), R(type_equivs)));
    Ref ibytes(te ? CallMethodArgs(te.get(), R(get), {plain.get()}) : nullptr);
    if (!ibytes) return nullptr;
    if (ibytes.get() != Py_None) {
      int is_class = gNamefacts.InfoContains(ibytes.get(), *gNamefacts.kClassPrefix, 0);
      if (is_class < 0) return nullptr;
      // The parent does define the class, so only its scan is missing.
      if (is_class) {
        Ref pairs(OnePairList(loc, cls_scope.get()));
        if (!pairs || !Ref(AddPairsDefaults(self, pairs.get()))) return nullptr;
        Py_RETURN_NONE;
      }
    }
    // The class does not exist: so neither does its instance scope.
    Ref mtime(PyObject_GetAttr(parent_record.get(), R(disk_mtime)));
    if (!mtime) return nullptr;
    // Both records carry the parent's disk time, because it is the parent's contents that show the
    // class to be absent.
    Ref cls_gone(DoesNotExistRecord(self, loc, cls_scope.get(), mtime.get()));
    if (!cls_gone || ICAddBlockFact(ic.get(), cls_gone.get()) < 0) return nullptr;
    Ref inst_scope(gNamefacts.GetInstanceNameForClass(cls_scope.get(), 0));
    if (!inst_scope) return nullptr;
    Ref inst_gone(DoesNotExistRecord(self, loc, inst_scope.get(), mtime.get()));
    if (!inst_gone || ICAddBlockFact(ic.get(), inst_gone.get()) < 0) return nullptr;
    // The record is returned rather than None: None tells the caller that scans were queued, while
    // this answer is final for now.
    return inst_gone.release();
  }
  Ref methods(MethodScopeNames(cls_record.get()));
  if (!methods) return nullptr;
  Ref records(PyList_New(0)), missing(PyList_New(0));
  if (!records || !missing) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()); i++) {
    PyObject *m = PyList_GET_ITEM(methods.get(), i);
    Ref rec(ICGetBlockFact(ic.get(), loc, m));
    if (!rec) return nullptr;
    if (rec.get() != Py_None) {
      if (PyList_Append(records.get(), rec.get()) < 0) return nullptr;
    } else {
      // AppendNew gets the pair without a test here, and its result covers both steps.
      PyObject *pair = PyTuple_Pack(2, loc, m);
      if (tvb::AppendNew(missing.get(), pair) < 0) return nullptr;
    }
  }
  // One missing method is enough to stop. A record built without it would lack the attributes that
  // method sets, so all the missing ones are queued together and nothing is built.
  if (PyList_GET_SIZE(missing.get()) > 0) {
    // The count of 1 means that only `first` is read; the priority falls back to the running
    // scan's.
    AddPairsOpt opt{1, 1, Py_None};
    if (!Ref(Vt(self)->AddPairsToPrimaryQueue(self, missing.get(), 0, &opt))) return nullptr;
    Py_RETURN_NONE;
  }
  Ref built(BuildInstInfo(cls_record.get(), records.get()));
  if (!built || CheckRecord(built.get()) < 0) return nullptr;
  // Building the record ran Python code, so the cache is fetched again instead of reusing the
  // earlier reference.
  Ref ic_again(InfoCacheOf(self));
  if (!ic_again || ICAddBlockFact(ic_again.get(), built.get()) < 0) return nullptr;
  return built.release();
}

// Unlike the form without scanning, this one asks the deduce engine for the class and method
// records, within the time allowed by end_time. The instance record is stored only if every method
// was handled in time and no needed scan was left over; otherwise the caller gets it unstored.
PyObject *TryToScanInstanceScopeNow(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *end_time,
                                    int) {
  if (Enter(self) < 0 || AssertInstanceScope(scope_name) < 0) return nullptr;
  Ref keep(NewRef(AsObj(self)));
  Ref cls_scope(gNamefacts.GetClassForInstanceName(scope_name, 0));
  if (!cls_scope) return nullptr;
  Ref engine(NewRef(self->_fDeduceCore));
  // One context serves all the requests, so they share a single time limit and gather the scans
  // they lack in one set.
  Ref ctx(CallMethodArgs(engine.get(), R(NewContext), {end_time}));
  if (!ctx) return nullptr;
  auto out_of_time = [&]() -> int {
    Ref r(CallMethodArgs(ctx.get(), R(OutOfTime), {}));
    return r ? PyObject_IsTrue(r.get()) : -1;
  };
  // The engine answers from the records there are: a class or method
  // record missing because its scope was not scanned yet leaves its scan in
  // the context's needs-scan set. Those scans go to the queues, and the
  // instance record built without them is not stored: stored, it would
  // stand for the class's instance, without the attributes of the methods
  // not scanned yet, until the file's next whole-file scan (no method's
  // record was read, so none of them stored later drops it).
  auto queue_needed_scans = [&]() -> int {
    PyObject *raw = nullptr;
    // A context without this attribute is no error: the lookup leaves `raw` null, which counts as
    // nothing needed.
    if (_PyObject_LookupAttr(ctx.get(), R(fNeedsScan), &raw) < 0) return -1;
    Ref needs(raw);
    if (!needs || needs.get() == Py_None) return 0;
    Py_ssize_t n = PyObject_Size(needs.get());
    if (n <= 0) return n < 0 ? -1 : 0;
    // A copy is handed on, so that the context's own set can change while the queues are filled.
    Ref copy(PySet_New(needs.get()));
    if (!copy || !Ref(Vt(self)->AddNeedsScanSetToQueues(self, copy.get(), 0))) return -1;
    return 1;
  };
  Ref cls_record(CallMethodArgs(engine.get(), R(GetBlockFact), {loc, cls_scope.get(), ctx.get()}));
  if (!cls_record) return nullptr;
  if (cls_record.get() == Py_None) {
    // None is returned whether or not scans were queued; those that were can supply the class
    // record for a later call.
    if (queue_needed_scans() < 0) return nullptr;
    Py_RETURN_NONE;
  }
  int oot = out_of_time();
  if (oot < 0) return nullptr;
  // The time is checked once before the methods, so a slow class lookup ends here without building
  // anything.
  if (oot) Py_RETURN_NONE;
  Ref methods(MethodScopeNames(cls_record.get()));
  Ref records(methods ? PyList_New(0) : nullptr);
  if (!records) return nullptr;
  bool complete = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(methods.get()); i++) {
    PyObject *m = PyList_GET_ITEM(methods.get(), i);
    Ref rec(CallMethodArgs(engine.get(), R(GetBlockFact), {loc, m, ctx.get()}));
    if (!rec) return nullptr;
    // A method without a record is left out without marking the result incomplete. If its scan is
    // what was missing, the needs-scan set shows that afterwards.
    if (rec.get() != Py_None && PyList_Append(records.get(), rec.get()) < 0) return nullptr;
    // Checked after each method, so the first one is always tried. Running out right after the
    // last method also counts as incomplete.
    oot = out_of_time();
    if (oot < 0) return nullptr;
    if (oot) {
      complete = false;
      break;
    }
  }
  Ref built(BuildInstInfo(cls_record.get(), records.get()));
  if (!built) return nullptr;
  // A partial record goes to this caller alone; in the cache, it would pass for the whole
  // instance.
  if (!complete) return built.release();
  int queued = queue_needed_scans();
  if (queued < 0) return nullptr;
  if (queued) return built.release();
  // Only a record about to be stored is checked; the early returns above hand over whatever was
  // built.
  if (CheckRecord(built.get()) < 0) return nullptr;
  Ref ic(InfoCacheOf(self));
  if (!ic || ICAddBlockFact(ic.get(), built.get()) < 0) return nullptr;
  // What the cache now holds under the requested name is preferred, and the record just built is
  // used only if the cache gives None.
  Ref merged(ICGetBlockFact(ic.get(), loc, scope_name));
  if (!merged) return nullptr;
  if (merged.get() != Py_None) return merged.release();
  return built.release();
}

PyObject *PyBuildInstanceScopeNoScanning(PP_PSIG) {
  // All three arguments are required, though the end time has no influence on this form, which
  // does no scanning itself.
  PP_PARSE("BuildInstanceScopeNoScanning", 3, 3, "loc", "scope_name", "end_time")
  return BuildInstanceScopeNoScanning(AsP(self), a[0], a[1], a[2], 1);
}

PyObject *Py_TryToScanInstanceScopeNow(PP_PSIG) {
  // The end time goes unchanged to the engine's NewContext, which alone interprets it.
  PP_PARSE("_TryToScanInstanceScopeNow", 3, 3, "loc", "scope_name", "end_time")
  return TryToScanInstanceScopeNow(AsP(self), a[0], a[1], a[2], 1);
}

}  // namespace passplanner
