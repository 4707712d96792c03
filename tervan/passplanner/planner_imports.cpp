// Basic modules and import equivalents: the builtins and typing modules
// queued first, and the modules named by scanned imports.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"

namespace passplanner {

namespace {

// Reads the attribute through its own reference to the manager, because the lookup can run Python
// code that rebinds the planner's field. The result is a new reference, or null with the exception
// set.
PyObject *Factory(CPassPlanner *self) {
  Ref mgr(NewRef(self->fAnaMgr));
  return PyObject_GetAttr(mgr.get(), S(fAnalysisFactory));
}

// `d.get(key)`: read in place from an exact dict, else by the method.
PyObject *DictGetOrNone(PyObject *d, PyObject *key) {
  // The direct lookup gives a borrowed reference and tells a missing key from a failed comparison
  // only through the error state, hence the check before None is returned. Dict subclasses take
  // the other path, so that a `get` of their own is honoured.
  if (PyDict_CheckExact(d)) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (v) return NewRef(v);
    return PyErr_Occurred() ? nullptr : NewRef(Py_None);
  }
  return CallMethodArgs(d, S(get), {key});
}

// Adds `name` to `names`.
int AddName(PyObject *names, PyObject *name) { return PySet_Add(names, name); }

// The module names of one single info (import or from-import kinds).
int NamesOfInfo(PyObject *info, PyObject *names) {
  const char *p;
  Py_ssize_t n;
  if (PyBytes_Check(info)) {
    p = PyBytes_AS_STRING(info);
    n = PyBytes_GET_SIZE(info);
  } else if (PyByteArray_Check(info)) {
    p = PyByteArray_AS_STRING(info);
    n = PyByteArray_GET_SIZE(info);
  } else {
    PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(info)->tp_name);
    return -1;
  }
  // The length test comes first so that both bytes can be read. An info that does not begin with a
  // colon and a kind byte counts as the plain kind.
  char kind = (n >= 2 && p[0] == ':' && p[1] != '\0') ? p[1] : *gNamefacts.kPlainEquivKind;
  Py_ssize_t prefix = *gNamefacts.kPrefixLen;
  // An info shorter than the prefix holds no name; leaving here also keeps n - prefix from going
  // negative below.
  if (n < prefix) return 0;
  // All that follows the prefix is one module name. It is added whole, without its parents, unlike
  // the from-import case below.
  if (kind == *gNamefacts.kImportKind) {
    Ref name(PyUnicode_DecodeUTF8(p + prefix, n - prefix, "strict"));
    return name ? AddName(names, name.get()) : -1;
  }
  if (kind != *gNamefacts.kFromImportKind) return 0;
  // Made at the first from-import and kept for the life of the process, so later calls only read
  // it.
  static PyObject *blank;
  if (!blank && !(blank = PyUnicode_InternFromString(" "))) return -1;
  Ref text(PyUnicode_DecodeUTF8(p + prefix, n - prefix, "strict"));
  // Splitting at one explicit blank, not at any whitespace, keeps empty pieces: "a  b" with two
  // blanks gives three pieces and is turned away by the count test below.
  Ref pieces(text ? PyUnicode_Split(text.get(), blank, -1) : nullptr);
  if (!pieces) return -1;
  Py_ssize_t count = PyList_GET_SIZE(pieces.get());
  if (count >= 2 && PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(pieces.get(), 1), "*") == 0) {
    // A star import: the module, without the blank and the star.
    Py_ssize_t len = n - prefix - 2;
    // The length is counted in bytes of the undecoded info: "pkg *" has 5 bytes after the prefix,
    // less 2 for the blank and the star leaves 3, which is "pkg".
    if (len < 0) len = 0;
    Ref module(PyUnicode_DecodeUTF8(p + prefix, len, "strict"));
    return module ? AddName(names, module.get()) : -1;
  }
  if (count != 2) return 0;
  PyObject *first = PyList_GET_ITEM(pieces.get(), 0), *second = PyList_GET_ITEM(pieces.get(), 1);
  if (PyUnicode_GET_LENGTH(first) == 0 || PyUnicode_GET_LENGTH(second) == 0) return 0;
  Ref candidate;
  // A first piece ending in a dot is a relative import and needs no further dot: "." and "mod"
  // give ".mod", while "pkg" and "mod" give "pkg.mod".
  if (PyUnicode_READ_CHAR(first, PyUnicode_GET_LENGTH(first) - 1) == '.') {
    candidate.reset(PyUnicode_Concat(first, second));
  } else {
    Ref dotted(PyUnicode_FromFormat("%U.%U", first, second));
    candidate.reset(dotted.release());
  }
  if (!candidate) return -1;
  // In `from pkg import mod`, the last part can be a submodule or just a name defined in the
  // package, so the candidate and each parent in turn are added. The walk ends at an empty name or
  // at one of dots alone, which names no module.
  for (;;) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(candidate.get());
    if (len == 0) break;
    int dots = gNamefacts.AllDotsInSlice(candidate.get(), 0, len, 0);
    if (dots < 0) return -1;
    if (dots) break;
    if (AddName(names, candidate.get()) < 0) return -1;
    candidate.reset(gNamefacts.ParentScopeName(candidate.get(), 0));
    if (!candidate) return -1;
  }
  return 0;
}

// Narrows the imports in stages: infos to names, names to locations, then out go locations that
// are not ready, unchanged since their last whole-file check, or already queued early enough. What
// is left goes to AddPairsToPrimaryQueue as whole-file pairs. None is returned as soon as the
// names or the changed locations run out; null means an exception is set.
PyObject *AddImportEquivsToQueue(CPassPlanner *self, PyObject *imported_equivs, PyObject *dirloc,
                                 PyObject *priority) {
  if (CheckConstructed(self) < 0) return nullptr;
  // Follows Python's assert: under -O the readiness of the directory is not even asked.
  if (!Py_OptimizeFlag) {
    int ready = QVt(self)->IsTreeBranchReady(QueueOf(self), dirloc, 0);
    if (ready < 0) return nullptr;
    if (!ready) {
      tvb::RaiseAssertion();
      return nullptr;
    }
  }
  if (!self->_fAnalyzeFoundImports) Py_RETURN_NONE;
  // Each step runs only if the one before it succeeded, so the single test of the last one catches
  // the first failure with its exception still set.
  Ref factory(Factory(self));
  Ref names(factory ? PySet_New(nullptr) : nullptr);
  Ref it(names ? PyObject_GetIter(imported_equivs) : nullptr);
  static PyObject *semicolon;
  if (!it || (!semicolon && !(semicolon = PyBytes_FromStringAndSize(";", 1)))) return nullptr;
  while (PyObject *compound_ = PyIter_Next(it.get())) {
    Ref compound(compound_);
    // One equiv can hold several infos joined by semicolons, and each is read for names on its
    // own. The set drops names that several infos share.
    Ref parts(gNamefacts.NonNestedSplit(compound_, semicolon, 0, nullptr));
    Ref seq(parts ? PySequence_Fast(parts.get(), "the split infos are not a sequence") : nullptr);
    if (!seq) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++)
      if (NamesOfInfo(PySequence_Fast_GET_ITEM(seq.get(), i), names.get()) < 0) return nullptr;
  }
  // PyIter_Next gives null both at the end and on an error, so only the error state tells a
  // finished loop from a broken one.
  if (PyErr_Occurred()) return nullptr;
  if (PySet_GET_SIZE(names.get()) == 0) Py_RETURN_NONE;
  Ref found(CallMethodArgs(factory.get(), S(_FindPrimaryLocsForNames), {names.get(), dirloc, Py_False}));
  Ref found_it(found ? PyObject_GetIter(found.get()) : nullptr);
  Ref locs(found_it ? PyList_New(0) : nullptr);
  if (!locs) return nullptr;
  // Read once for the whole loop; when it is off, no location is asked whether it is ready.
  int async = QueueOf(self)->fAnyAsyncInspectLocation;
  while (PyObject *loc_ = PyIter_Next(found_it.get())) {
    Ref loc(loc_);
    if (loc_ == Py_None) continue;
    if (async) {
      Ref ready(CallMethodArgs(loc_, S(IsReady), {}));
      if (!ready) return nullptr;
      int t = PyObject_IsTrue(ready.get());
      if (t < 0) return nullptr;
      if (!t) continue;
    }
    if (PyList_Append(locs.get(), loc_) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  // The times of all the locations are fetched in one call, after the unready ones are gone.
  Ref mtimes(GetModtimeDict(self, locs.get(), 0));
  if (!mtimes) return nullptr;
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++) {
    PyObject *loc = PyList_GET_ITEM(locs.get(), i);
    Ref now(DictGetOrNone(mtimes.get(), loc));
    // A location never checked, or one whose entry FlushQueue cleared, gives None here and so
    // differs from any real time.
    Ref last(now ? DictGetOrNone(self->_fMTimeAtLastWholeFileCheck, loc) : nullptr);
    if (!last) return nullptr;
    int keep = 1;
    // With no current time there is nothing to compare and the location is kept. Otherwise an
    // equal time drops it: 100 now and 100 at the last check is skipped, 120 now is kept.
    if (now.get() != Py_None) {
      keep = PyObject_RichCompareBool(now.get(), last.get(), Py_NE);
      if (keep < 0) return nullptr;
    }
    if (keep && PyList_Append(kept.get(), loc) < 0) return nullptr;
  }
  if (PyList_GET_SIZE(kept.get()) == 0) Py_RETURN_NONE;
  Ref primary(PyObject_GetAttr(self->fAnaMgr, S(fPrimaryScanName)));
  Ref pairs(primary ? PyList_New(0) : nullptr);
  if (!pairs) return nullptr;
  PyObject *star = *gNamefacts.kWildcardScope;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); i++) {
    PyObject *loc = PyList_GET_ITEM(kept.get(), i);
    Ref queued(QVt(self)->_FindScanPriority(QueueOf(self), loc, star, primary.get(), 0));
    if (!queued) return nullptr;
    int add = 1;
    if (queued.get() != Py_None) {
      // A lower number is the more urgent priority here. A file queued at 5 is added again for a
      // request at 3, but one queued at 3 is left alone for a request at 3 or 5.
      add = PyObject_RichCompareBool(queued.get(), priority, Py_GT);
      if (add < 0) return nullptr;
    }
    if (!add) continue;
    Ref pair(PyTuple_Pack(2, loc, star));
    if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
  }
  AddPairsOpt o = {2, 0, priority};
  return AddPairsToPrimaryQueue(self, pairs.get(), 0, &o);
}

}  // namespace

// Queues the whole files of the builtins module and the typing modules, once until the next flush.
// Returns 0 or -1; the flag is set only after the pairs are queued, so a failed call is tried
// again in full.
int QueueBasicModules(CPassPlanner *self, double, int) {
  if (self->_fAllBasicModuleQueued) return 0;
  Ref factory(Factory(self));
  Ref builtin(factory ? CallMethodArgs(factory.get(), S(FindBuiltinMod), {}) : nullptr);
  if (!builtin) return -1;
  // Without a builtins module this is no error, but the flag stays unset and the next call looks
  // again.
  if (builtin.get() == Py_None) return 0;
  Ref name(PyObject_GetAttr(builtin.get(), S(fLocalName)));
  if (!name) return -1;
  // The factory is read anew before each use, since the calls in between run Python code that may
  // have replaced it.
  factory.reset(Factory(self));
  Ref found(factory ? CallMethodArgs(factory.get(), S(GetAllLocsForName), {name.get(), Py_None, Py_False}) : nullptr);
  Ref locs(found ? PySequence_List(found.get()) : nullptr);
  if (!locs) return -1;
  factory.reset(Factory(self));
  Ref typing(factory ? CallMethodArgs(factory.get(), S(GetTypingLocations), {}) : nullptr);
  if (!typing) return -1;
  int t = PyObject_IsTrue(typing.get());
  if (t < 0) return -1;
  if (t) {
    Ref more(PySequence_List(typing.get()));
    // Both bounds are clamped to the length of the list, so this appends all the typing locations
    // at its end.
    if (!more || PyList_SetSlice(locs.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, more.get()) < 0) return -1;
  }
  Ref pairs(PyList_New(PyList_GET_SIZE(locs.get())));
  if (!pairs) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(locs.get()); i++) {
    PyObject *pair = PyTuple_Pack(2, PyList_GET_ITEM(locs.get(), i), *gNamefacts.kWildcardScope);
    if (!pair) return -1;
    // Hands the new tuple over to the presized list. Slots not filled yet are null, which the
    // list's own cleanup copes with if a later PyTuple_Pack fails.
    PyList_SET_ITEM(pairs.get(), i, pair);
  }
  Ref prio(PyLong_FromSsize_t(kTypingModulePriority));
  if (!prio) return -1;
  // The options only borrow the priority, so `prio` has to live until the call returns.
  AddPairsOpt o = {2, 1, prio.get()};
  Ref r(AddPairsToPrimaryQueue(self, pairs.get(), 0, &o));
  if (!r) return -1;
  self->_fAllBasicModuleQueued = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Python forms.

PyObject *Py_QueueBasicModules(PP_PSIG) {
  PP_PARSE("_QueueBasicModules", 1, 1, "end_time")
  double e;
  if (DoubleArg(a[0], &e) < 0) return nullptr;
  // QueueBasicModules reads the planner's fields directly, so the check for a constructed planner
  // has to come before it.
  if (CheckConstructed(AsP(self)) < 0) return nullptr;
  return BoolOrNull(QueueBasicModules(AsP(self), e, 1));
}

PyObject *Py__AddImportEquivsToQueue(PP_PSIG) {
  // The name carries the class prefix that Python gives to double-underscore methods, so that
  // calls from inside the class body find it.
  PP_PARSE("_CPassPlanner__AddImportEquivsToQueue", 3, 3, "imported_equivs", "dirloc", "priority")
  return AddImportEquivsToQueue(AsP(self), a[0], a[1], a[2]);
}

}  // namespace passplanner
