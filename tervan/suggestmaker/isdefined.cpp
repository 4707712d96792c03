// _CIsDefinedSupport: whether a name counts as defined in a per-scope record,
// and at which location; the 32 kind filters of such walks.
#include "tervan/suggestmaker/sm_internal.h"

namespace suggestmaker {

// Walks the info bytes of one scope through a kind filter, gathers what the matches show in a
// tIsDefinedLoopData, and turns that into a location or None. FillFilters builds one filter per
// switch combination when an instance is initialised; GetFilter later looks one up by its
// FilterIndex. IsDefinedInBytes drives the walk: it feeds each match to ProcessCurrentMatch, may
// stop early, and otherwise leaves the answer to FromCompleteLoopData. SetupIsDefined also puts
// these functions into gIsDefinedVtab. Module set-up must have filled g.nf and
// g.completionPrefixes before an instance is initialised.
PyTypeObject IsDefinedType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.suggestmaker._CIsDefinedSupport",
                              sizeof(_CIsDefinedSupport)};
_CIsDefinedSupport_vtab gIsDefinedVtab;

namespace {

// Five on/off switches give 2 to the power of 5 combinations. Another switch in FilterIndex would
// double this number, change the nesting in FillFilters and outdate the error texts in
// Sup_setstate.
constexpr int kFilterCount = 32;

inline _CIsDefinedSupport *AsSup(PyObject *o) { return reinterpret_cast<_CIsDefinedSupport *>(o); }

// Packs the switches into a bit number from 0 to 31. With include_names and local_only set and
// completion 0 the result is 1 + 8 = 9. pyi_only has no bit, because it does not change the
// filter: ProcessCurrentMatch applies it during the walk.
int FilterIndex(_CIsDefinedSupport *, const tIsDefinedFlags *f, int completion, int) {
  return (f->include_names ? 1 : 0) + (f->include_type_params ? 2 : 0) + (f->include_used ? 4 : 0) +
         (f->local_only ? 8 : 0) + (completion ? 16 : 0);
}

// Collects the wanted prefixes in a list, since their number varies, and passes them to
// CKindFilter as positional arguments. Returns a new reference, or null with an exception set.
PyObject *BuildFilter(_CIsDefinedSupport *, const tIsDefinedFlags *f, int completion, int) {
  Ref prefixes(PyList_New(0));
  if (!prefixes) return nullptr;
  auto add = [&](PyObject *p) { return PyList_Append(prefixes.get(), p); };
  if (f->include_names) {
    for (PyObject **p : {g.nf.kSetPrefix, g.nf.kSetTypeHintPrefix, g.nf.kImportPrefix, g.nf.kFromImportPrefix,
                         g.nf.kImportAsNamePrefix, g.nf.kArgPrefix})
      if (add(*p) < 0) return nullptr;
  }
  if (f->include_type_params && add(*g.nf.kTypeParameterPrefix) < 0) return nullptr;
  if (f->include_used && add(*g.nf.kGetPrefix) < 0) return nullptr;
  // A local-only walk must get to see global and nonlocal records, because IsDefinedInBytes ends
  // with None when it meets one.
  if (f->local_only && (add(*g.nf.kGlobalPrefix) < 0 || add(*g.nf.kNonlocalPrefix) < 0)) return nullptr;
  if (completion) {
    // ModuleBody sets this list near the end of the import, so filters with the completion switch
    // cannot be built earlier.
    PyObject *cp = g.completionPrefixes;
    if (!cp || !PyList_Check(cp)) {
      PyErr_SetString(PyExc_RuntimeError, "_CIsDefinedSupport._kCompletionPrefixes is not set");
      return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cp); i++)
      if (add(PyList_GET_ITEM(cp, i)) < 0) return nullptr;
  }
  Ref args(PyList_AsTuple(prefixes.get()));
  if (!args) return nullptr;
  return PyObject_Call(reinterpret_cast<PyObject *>(g.nf.CKindFilter), args.get(), nullptr);
}

// Returns a new reference to the prepared filter. The field is None after Sup_new, and a slot is
// still None if FillFilters broke off; the list test and the type test below turn these two states
// into exceptions.
PyObject *GetFilter(_CIsDefinedSupport *self, const tIsDefinedFlags *f, int completion, int) {
  PyObject *list = self->_fInfoFilterList;
  if (!list || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != kFilterCount) {
    PyErr_SetString(PyExc_RuntimeError, "_CIsDefinedSupport has no filter list (not initialised)");
    return nullptr;
  }
  PyObject *filter = PyList_GET_ITEM(list, FilterIndex(self, f, completion, 0));
  if (Py_TYPE(filter) != g.nf.CKindFilter) {
    tvb::RaiseExpected("tervan.namefacts.CKindFilter", filter);
    return nullptr;
  }
  return NewRef(filter);
}

// A plain use counts here as well as a binding, but kGetPrefix is put into a filter only when
// include_used is set.
inline bool IsLocationKind(char k) {
  return k == *g.nf.kGetKind || k == *g.nf.kSetKind || k == *g.nf.kSetTypeHintKind || k == *g.nf.kTypeParameterKind;
}

// Records the current match in loop and returns its location, or None if the match gives none that
// counts. Null means an exception. The flags add up over the walk, except last_was_set_in_pyi,
// which is reset for each match.
PyObject *ProcessCurrentMatch(_CIsDefinedSupport *self, PyObject *it, PyObject *for_loc, tIsDefinedLoopData *loop,
                              int) {
  if (Py_TYPE(it) != g.dw.CInfoBytesIterType) {
    tvb::RaiseExpected("tervan.deducewalkers.CInfoBytesIter", it);
    return nullptr;
  }
  char kind = IB(it)->vtab->GetCurrentKind(IB(it), 0);
  // The value 0xFF alone does not prove a failure; only together with a pending exception does it
  // end the walk.
  if (kind == static_cast<char>(0xFF) && PyErr_Occurred()) return nullptr;
  loop->last_was_set_in_pyi = 0;
  if (IsLocationKind(kind)) {
    Ref loc(IB(it)->vtab->GetCurrentLocation(IB(it), 0));
    if (!loc) return nullptr;
    int pyi = LocCacheIsPyi(self->_fLocCache, loc.get());
    if (pyi < 0) return nullptr;
    if (pyi) {
      // The test is for the same object, not for equal text. A stub that is itself the location
      // asked about counts as a full definition, while a different stub is only noted for
      // FromCompleteLoopData to weigh.
      if (loc.get() == for_loc) {
        loop->set_seen = 1;
      } else {
        loop->last_was_set_in_pyi = 1;
        loop->set_seen_in_pyi = 1;
      }
      return loc.release();
    }
    // With pyi_file_only a binding outside a stub must not set set_seen, or the name would count
    // as defined there.
    if (loop->pyi_file_only) return NoneRef();
    loop->set_seen = 1;
    return loc.release();
  }
  // The remaining kinds carry no location to return. They only leave a mark that decides between
  // the candidates once the walk is over.
  if (kind == *g.nf.kGlobalKind || kind == *g.nf.kNonlocalKind) {
    loop->nonlocal_seen = 1;
  } else if (kind == *g.nf.kImportKind || kind == *g.nf.kFromImportKind) {
    loop->import_seen = 1;
  } else if (kind == *g.nf.kImportAsNameKind) {
    loop->import_as_seen = 1;
  } else if (kind == *g.nf.kArgKind) {
    loop->arg_seen = 1;
  }
  return NoneRef();
}

// Picks the answer after a full walk; the order of the tests is the order of precedence. Suppose
// the walk met a binding in another stub S and a plain import: set_seen is 0, set_seen_in_pyi and
// import_seen are 1, import_as_seen is 0, so S is returned as first_other_loc. With no location
// match at all the result is None, even if an import was seen.
PyObject *FromCompleteLoopData(_CIsDefinedSupport *self, PyObject *name, PyObject *key_obj, PyObject *first_other_loc,
                               tIsDefinedLoopData *loop, int) {
  if (key_obj == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_loc'");
    return nullptr;
  }
  if (Py_TYPE(key_obj) != g.bf.CBlockFactKeyType) {
    tvb::RaiseExpected("tervan.blockfact.CBlockFactKey", key_obj);
    return nullptr;
  }
  auto *key = reinterpret_cast<blockfact::CBlockFactKey *>(key_obj);
  if (loop->set_seen) return NewRef(key->for_loc);
  if (!loop->set_seen_in_pyi) return NoneRef();
  if (loop->import_seen) return NewRef(loop->import_as_seen ? key->for_loc : first_other_loc);
  if (loop->arg_seen) return NewRef(first_other_loc);
  if (!PyUnicode_Check(name)) {
    tvb::RaiseExpected("str", name);
    return nullptr;
  }
  // From here only bindings in other stubs are known, with no import or argument. A non-empty
  // scope answers for_loc; for an empty one the name and the location decide.
  Py_ssize_t scope_len = PyObject_Length(key->for_scope);
  if (scope_len < 0) return nullptr;
  if (scope_len == 0) {
    int semi = g.nf.IsSemiPrivateName(name, 0, nullptr);
    if (semi < 0) return nullptr;
    if (semi) return NewRef(first_other_loc);
  } else {
    return NewRef(key->for_loc);
  }
  int builtin = LocCacheIsBuiltin(self->_fLocCache, key->for_loc);
  if (builtin < 0) return nullptr;
  if (!builtin) return NewRef(key->for_loc);
  // These two names, looked up at the builtins location, keep the stub's location; other names get
  // for_loc.
  if (PyUnicode_Compare(name, n.function) == 0 || PyUnicode_Compare(name, n.ellipsis) == 0)
    return NewRef(first_other_loc);
  // PyUnicode_Compare returns -1 both for "less" and for an error, so a failure shows only as a
  // pending exception.
  if (PyErr_Occurred()) return nullptr;
  return NewRef(key->for_loc);
}

// Returns a new reference to the defining location, None if the name does not count as defined, or
// null with an exception. Empty ibytes give None before info is even looked at. Once the iterator
// exists, each way out has to pass through IterDone.
PyObject *IsDefinedInBytes(_CIsDefinedSupport *self, PyObject *fully_scoped, PyObject *ibytes, PyObject *info,
                           const tIsDefinedFlags *flags, PyObject *ctx, int) {
  Py_ssize_t len = PyObject_Length(ibytes);
  if (len < 0) return nullptr;
  if (len == 0) return NoneRef();
  if (Py_TYPE(info) != g.bf.CBlockFactType) {
    tvb::RaiseExpected("tervan.blockfact.CBlockFact", info);
    return nullptr;
  }
  blockfact::CBlockFactKey *key = KeyOf(info);
  if (!key) return nullptr;
  Ref filter(GetFilter(self, flags, 0, 0));
  if (!filter) return nullptr;
  tIsDefinedLoopData loop{};
  loop.pyi_file_only = flags->pyi_only;
  // KeyOf returns a borrowed pointer and for_loc is borrowed from the key in turn, so this
  // reference keeps both usable while the iterator runs other code.
  Ref hold_key(NewRef(reinterpret_cast<PyObject *>(key)));
  PyObject *for_loc = key->for_loc;
  Ref it(NewInfoBytesIter(ibytes, for_loc, key->for_scope, self->_fEngine, ctx, filter.get()));
  if (!it) return nullptr;
  Ref first_other(NoneRef());
  for (;;) {
    int r = IB(it.get())->vtab->AdvanceToNext(IB(it.get()), 0);
    if (r < 0) {
      IterDone(it.get());
      return nullptr;
    }
    if (r == 0) break;
    Ref m(ProcessCurrentMatch(self, it.get(), for_loc, &loop, 0));
    if (!m) {
      IterDone(it.get());
      return nullptr;
    }
    // A full definition settles the matter unless local_only is set. In that case the walk must go
    // on, because a global or nonlocal record may still follow and cancel it.
    if (loop.set_seen && !flags->local_only) {
      IterDone(it.get());
      return NewRef(for_loc);
    }
    if (flags->local_only && loop.nonlocal_seen) {
      IterDone(it.get());
      return NoneRef();
    }
    // Keeps the first location that differs from for_loc; later ones are dropped. The move empties
    // m, so it must stay the last use of m in the loop.
    if (m.get() != Py_None && first_other.get() == Py_None && m.get() != for_loc) first_other = std::move(m);
  }
  IterDone(it.get());
  // IterDone returns nothing, so a failure while closing the iterator can be noticed only here.
  if (PyErr_Occurred()) return nullptr;
  Ref name;
  if (Py_TYPE(fully_scoped) == g.nf.CFullyScopedName) {
    name.reset(NewRef(reinterpret_cast<namefacts::CFullyScopedNameObject *>(fully_scoped)->name));
  } else {
    name.reset(PyObject_GetAttr(fully_scoped, n.name));
    if (!name) return nullptr;
  }
  return FromCompleteLoopData(self, name.get(), reinterpret_cast<PyObject *>(key), first_other.get(), &loop, 0);
}

// --- Python side ------------------------------------------------------------

PyObject *Sup_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  _CIsDefinedSupport *s = AsSup(self);
  // Sets the fields to None rather than null, so that an instance made without __init__, as in
  // unpickling, can already be read.
  s->vtab = &gIsDefinedVtab;
  s->_fEngine = NoneRef();
  s->_fLocCache = NoneRef();
  s->_fInfoFilterList = NoneRef();
  return self;
}

// Builds all 32 filters in a fresh list, so a second __init__ replaces the old list instead of
// changing it in place.
int FillFilters(_CIsDefinedSupport *self) {
  Ref list(PyList_New(kFilterCount));
  if (!list) return -1;
  // A new list has null slots. They are filled with None before the list becomes reachable through
  // the field.
  for (int i = 0; i < kFilterCount; i++) PyList_SET_ITEM(list.get(), i, NoneRef());
  Py_XSETREF(self->_fInfoFilterList, NewRef(list.get()));
  for (int names = 0; names < 2; names++)
    for (int params = 0; params < 2; params++)
      for (int used = 0; used < 2; used++)
        for (int local = 0; local < 2; local++)
          for (int compl_ = 0; compl_ < 2; compl_++) {
            // The initialiser goes by position: the third value is pyi_only, which stays 0 because
            // it does not affect a filter.
            tIsDefinedFlags f{used, local, 0, names, params};
            PyObject *filter = BuildFilter(self, &f, compl_, 0);
            if (!filter) return -1;
            // PyList_SetItem takes over the reference to filter even when it fails, so there is
            // nothing to release.
            if (PyList_SetItem(list.get(), FilterIndex(self, &f, compl_, 0), filter) < 0) return -1;
          }
  return 0;
}

// Tests both arguments before storing either, so a rejected argument leaves the old fields alone.
// CheckArg lets None through.
int InitFields(_CIsDefinedSupport *self, PyObject *engine, PyObject *loc_cache) {
  if (CheckArg(engine, g.dc.coreType, "engine") < 0 || CheckArg(loc_cache, g.nf.CLocationCache, "loc_cache") < 0)
    return -1;
  Py_XSETREF(self->_fEngine, NewRef(engine));
  Py_XSETREF(self->_fLocCache, NewRef(loc_cache));
  return FillFilters(self);
}

int Sup_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", "loc_cache", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("_CIsDefinedSupport", args, kwds, kw, 2, 2, a) < 0) return -1;
  return InitFields(AsSup(self), a[0], a[1]);
}

// Must visit the same owned fields that Sup_clear drops, or the collector cannot find cycles
// through the engine.
int Sup_traverse(PyObject *self, visitproc visit, void *arg) {
  _CIsDefinedSupport *s = AsSup(self);
  Py_VISIT(s->_fEngine);
  Py_VISIT(s->_fLocCache);
  Py_VISIT(s->_fInfoFilterList);
  return 0;
}

int Sup_clear(PyObject *self) {
  _CIsDefinedSupport *s = AsSup(self);
  Py_CLEAR(s->_fEngine);
  Py_CLEAR(s->_fLocCache);
  Py_CLEAR(s->_fInfoFilterList);
  return 0;
}

// Sup_clear leaves the fields null, which Python code must see as None.
PyObject *FieldOrNone(PyObject *v) { return NewRef(v ? v : Py_None); }
PyObject *Get_fEngine(PyObject *self, void *) { return FieldOrNone(AsSup(self)->_fEngine); }
PyObject *Get_fLocCache(PyObject *self, void *) { return FieldOrNone(AsSup(self)->_fLocCache); }
PyObject *Get_fInfoFilterList(PyObject *self, void *) { return FieldOrNone(AsSup(self)->_fInfoFilterList); }

// Pickles as copyreg.__newobj__ with the type, plus a state tuple. Loading therefore skips
// __init__, and the filters come from the state instead of from FillFilters.
PyObject *Sup_reduce(PyObject *self, PyObject *) {
  _CIsDefinedSupport *s = AsSup(self);
  Ref copyreg(PyImport_ImportModule("copyreg"));
  if (!copyreg) return nullptr;
  Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
  if (!newobj) return nullptr;
  return Py_BuildValue("(O(O)(OOO))", newobj.get(), reinterpret_cast<PyObject *>(Py_TYPE(self)),
                       s->_fEngine ? s->_fEngine : Py_None, s->_fLocCache ? s->_fLocCache : Py_None,
                       s->_fInfoFilterList ? s->_fInfoFilterList : Py_None);
}

// Takes the tuple made by Sup_reduce and checks all of it before the first field changes. The list
// is adopted slot by slot, so pickled data depends on the numbering in FilterIndex staying as it
// is.
PyObject *Sup_setstate(PyObject *self, PyObject *state) {
  PyObject *engine, *loc_cache, *filters;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOO", &engine, &loc_cache, &filters)) {
    if (!PyErr_Occurred()) tvb::RaiseExpected("tuple", state);
    return nullptr;
  }
  if (CheckArg(engine, g.dc.coreType, "engine") < 0 || CheckArg(loc_cache, g.nf.CLocationCache, "loc_cache") < 0)
    return nullptr;
  if (!PyList_CheckExact(filters) || PyList_GET_SIZE(filters) != kFilterCount) {
    PyErr_SetString(PyExc_TypeError, "Expected a list of 32 CKindFilter");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < kFilterCount; i++) {
    if (Py_TYPE(PyList_GET_ITEM(filters, i)) != g.nf.CKindFilter) {
      PyErr_SetString(PyExc_TypeError, "Expected a list of 32 CKindFilter");
      return nullptr;
    }
  }
  _CIsDefinedSupport *s = AsSup(self);
  Py_XSETREF(s->_fEngine, NewRef(engine));
  Py_XSETREF(s->_fLocCache, NewRef(loc_cache));
  Py_XSETREF(s->_fInfoFilterList, NewRef(filters));
  Py_RETURN_NONE;
}

PyMethodDef Sup_methods[] = {
    {"__reduce__", Sup_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Sup_setstate, METH_O, nullptr},
    {nullptr},
};

PyGetSetDef Sup_getset[] = {
    {"_fEngine", Get_fEngine, nullptr, "The inference engine handed to every info-bytes iterator.", nullptr},
    {"_fLocCache", Get_fLocCache, nullptr, "The location cache (stub-file and builtins-module tests).", nullptr},
    {"_fInfoFilterList", Get_fInfoFilterList, nullptr, "The 32 kind filters, by flag combination.", nullptr},
    {nullptr},
};

}  // namespace

// Creates an instance from C++ with the location cache of the engine. A CDeduceCore is read
// directly, with a null field taken as None; other objects are asked for the attribute.
PyObject *NewIsDefinedSupport(PyObject *engine) {
  if (NotNone(engine, "_fLocCache") < 0) return nullptr;
  PyObject *loc_cache;
  Ref hold;
  if (PyObject_TypeCheck(engine, g.dc.coreType)) {
    loc_cache = reinterpret_cast<deducecore::CDeduceCore *>(engine)->_fLocCache;
    if (!loc_cache) loc_cache = Py_None;
  } else {
    hold.reset(PyObject_GetAttrString(engine, "_fLocCache"));
    if (!hold) return nullptr;
    loc_cache = hold.get();
  }
  // For a CDeduceCore the pointer is borrowed from the engine, so it is held here while the
  // allocation below may run the collector.
  Ref keep_cache(NewRef(loc_cache));
  Ref self(Sup_new(&IsDefinedType, nullptr, nullptr));
  if (!self) return nullptr;
  if (InitFields(AsSup(self.get()), engine, loc_cache) < 0) return nullptr;
  return self.release();
}

// Must run before the type is readied in Exec, which reads these slots and the vtable.
int SetupIsDefined() {
  gIsDefinedVtab._GetInfoFilterIndex = FilterIndex;
  gIsDefinedVtab._GetInfoFilter = GetFilter;
  gIsDefinedVtab._BuildInfoFilter = BuildFilter;
  gIsDefinedVtab._IsDefinedInBytes = IsDefinedInBytes;
  gIsDefinedVtab._IsDefinedFromCompleteLoopData = FromCompleteLoopData;
  gIsDefinedVtab._IsDefinedProcessCurrentMatch = ProcessCurrentMatch;
  PyTypeObject &t = IsDefinedType;
  // The GC flag obliges the type to have tp_traverse. Without the base-type flag, Python code
  // cannot subclass it.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "_CIsDefinedSupport(engine, loc_cache): whether a name counts as defined in a per-scope record, and "
      "where.";
  t.tp_new = Sup_new;
  t.tp_init = Sup_init;
  t.tp_traverse = Sup_traverse;
  t.tp_clear = Sup_clear;
  t.tp_dealloc = tvb::DeallocByClear<Sup_clear>;
  t.tp_methods = Sup_methods;
  t.tp_getset = Sup_getset;
  return 0;
}

}  // namespace suggestmaker
