// CSingleScopeNameFinder: the names of one scope from its per-scope record
// (defined, read, imported from __future__, and by kind of info).
#include "tervan/suggestmaker/sm_internal.h"

namespace suggestmaker {

// Collects the names of one scope into sets. Find walks a record's dict of names and info bytes,
// drops names ruled out by the flags, the skip set and the record's filter, and hands the rest to
// _MaybeAddSingleName. That method reads the infos of one name in turn, files the name as used,
// from-future or per kind on the way, and settles whether it is defined only after the last info.
// The results build up in sets that F_init creates, so __init__ or __setstate__ has to come before
// Find, and further Find calls add to the same sets.
PyTypeObject FinderType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.suggestmaker.CSingleScopeNameFinder",
                           sizeof(CSingleScopeNameFinder)};
// Filled by SetupFinder. F_new stores its address in each new instance, so the setup has to run
// before the first finder is created.
CSingleScopeNameFinder_vtab gFinderVtab;

namespace {

using Self = CSingleScopeNameFinder;
inline Self *AsF(PyObject *o) { return reinterpret_cast<Self *>(o); }
inline PyObject *Obj(Self *s) { return reinterpret_cast<PyObject *>(s); }
inline blockfact::CBlockFact *BF(PyObject *o) { return reinterpret_cast<blockfact::CBlockFact *>(o); }

// One entry for each value of an unsigned byte, 0 to 255, so a kind byte can index the list
// directly.
constexpr Py_ssize_t kKindCount = 256;

PyObject *Py_Find(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_MaybeAddSingleName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_IsFromFutureImportName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// A Python subclass's override of a method, or null (PyErr_Occurred() tells
// a failure apart).
PyObject *Override(Self *self, int skip, PyObject *name, void *py_impl) {
  // The Python wrappers pass skip as 1. An override that calls the base method through super()
  // lands there, and a second lookup would find the same override and recurse without end. An
  // object of exactly this type has no subclass, so it needs no lookup.
  if (skip || Py_TYPE(self) == &FinderType) return nullptr;
  return tvb::FindOverride(Obj(self), &FinderType, name, py_impl);
}

int CheckInfo(PyObject *info) { return CheckArg(info, g.bf.CBlockFactType, "info"); }
int CheckCtx(PyObject *ctx) { return CheckArg(ctx, g.df.CInferContext, "ctx"); }

// ---------------------------------------------------------------------------
// Slots

int IsFromFutureImportName(Self *self, PyObject *ibytes, int skip) {
  if (PyObject *ov = Override(self, skip, n._IsFromFutureImportName, reinterpret_cast<void *>(Py_IsFromFutureImportName))) {
    PyObject *r = PyObject_CallOneArg(ov, ibytes);
    Py_DECREF(ov);
    if (!r) return -2;
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t < 0 ? -2 : t;
  }
  if (PyErr_Occurred()) return -2;
  if (!PyBytes_Check(ibytes)) {
    tvb::RaiseExpected("bytes", ibytes);
    return -2;
  }
  PyObject *prefix = *g.nf.kFromImportPrefix;
  Py_ssize_t plen = PyBytes_GET_SIZE(prefix), off = *g.nf.kPrefixLen, flen = PyBytes_GET_SIZE(n.future_prefix);
  Py_ssize_t len = PyBytes_GET_SIZE(ibytes);
  const char *s = PyBytes_AS_STRING(ibytes);
  if (len < plen || memcmp(s, PyBytes_AS_STRING(prefix), plen) != 0) return 0;
  // Keeps the second memcmp inside the bytes. If off were 4 and flen 10, an info of 13 bytes would
  // have only 9 left after the offset and give 0.
  if (off < 0 || len - off < flen) return 0;
  return memcmp(s + off, PyBytes_AS_STRING(n.future_prefix), flen) == 0;
}

// Adds `s` to the set of names of one kind, making the set when needed.
int AddForKind(Self *self, unsigned char kind, PyObject *s) {
  PyObject *list = self->_fNamesForKind;
  if (!list || !PyList_Check(list)) {
    tvb::RaiseExpected("list", list ? list : Py_None);
    return -1;
  }
  Ref keep(NewRef(list));
  // F_init makes a full list, but __setstate__ accepts a list of any length. With 3 entries and
  // kind 5, three None entries are appended, so that index 5 exists.
  while (PyList_GET_SIZE(list) <= kind)
    if (PyList_Append(list, Py_None) < 0) return -1;
  PyObject *entry = PyList_GET_ITEM(list, kind);
  if (entry == Py_None) {
    // The name goes into the new set before the set goes into the list, so a failed add leaves the
    // entry as None and not as an empty set. PyList_SetItem takes over the reference, hence the
    // release().
    Ref set(PySet_New(nullptr));
    if (!set || PySet_Add(set.get(), s) < 0) return -1;
    return PyList_SetItem(list, kind, set.release());
  }
  if (!PySet_Check(entry)) {
    tvb::RaiseExpected("set", entry);
    return -1;
  }
  return PySet_Add(entry, s);
}

// Adding a name that is already present succeeds and changes nothing, so a name with several reads
// can be added again without a test. A null or non-set target gives -1 with an exception.
int AddTo(PyObject *set, PyObject *s) {
  if (!set || !PySet_Check(set)) {
    tvb::RaiseExpected("set", set ? set : Py_None);
    return -1;
  }
  return PySet_Add(set, s);
}

// Returns None on success and null on failure; the results are the changes to the sets. Names
// recorded before a failure stay recorded, since nothing is rolled back.
PyObject *MaybeAddSingleName(Self *self, PyObject *info, PyObject *name, PyObject *compound_ibytes, PyObject *scope,
                             PyObject *ctx, int skip) {
  if (PyObject *ov = Override(self, skip, n._MaybeAddSingleName, reinterpret_cast<void *>(Py_MaybeAddSingleName))) {
    PyObject *argv[5] = {info, name, compound_ibytes, scope, ctx};
    PyObject *r = PyObject_Vectorcall(ov, argv, 5, nullptr);
    Py_DECREF(ov);
    return r;
  }
  if (PyErr_Occurred()) return nullptr;
  if (CheckInfo(info) < 0 || CheckCtx(ctx) < 0) return nullptr;
  if (NotNone(info, "key") < 0) return nullptr;
  // Self, info, the key and the support are held for the whole walk. The loop calls overridable
  // methods, and Python code run there could drop the last other reference to one of them.
  Ref keep_self(NewRef(Obj(self)));
  Ref keep_info(NewRef(info));
  Ref s(AsStr(name));
  if (!s) return nullptr;
  blockfact::CBlockFactKey *key = KeyOf(info);
  if (!key) return nullptr;
  Ref hold_key(NewRef(reinterpret_cast<PyObject *>(key)));
  // F_new leaves this field as None until F_init or F_setstate fills it, so the test has to come
  // before the type check and the cast below.
  if (NotNone(self->_fIsDefinedSupport ? self->_fIsDefinedSupport : Py_None, "_IsDefinedProcessCurrentMatch") < 0)
    return nullptr;
  if (Py_TYPE(self->_fIsDefinedSupport) != &IsDefinedType) {
    tvb::RaiseExpected("tervan.suggestmaker._CIsDefinedSupport", self->_fIsDefinedSupport);
    return nullptr;
  }
  Ref support(NewRef(self->_fIsDefinedSupport));
  auto *sup = reinterpret_cast<_CIsDefinedSupport *>(support.get());
  // Starts zeroed for each name and is passed to every match call of the walk, then to the final
  // decision. It has to outlive the loop, because it carries what the matches found.
  tIsDefinedLoopData loop{};
  Ref engine(NewRef(self->_fEngine ? self->_fEngine : Py_None));
  Ref it(NewInfoBytesIter(compound_ibytes, key->for_loc, scope, engine.get(), ctx, Py_None));
  if (!it) return nullptr;
  // The walk is a lambda so that each of its early error returns still leads to the single
  // IterDone call below before the error is passed on.
  auto walk = [&]() -> int {
    for (;;) {
      int r = IB(it.get())->vtab->AdvanceToNext(IB(it.get()), 0);
      if (r < 0) return -1;
      if (r == 0) return 0;
      char kind = IB(it.get())->vtab->GetCurrentKind(IB(it.get()), 0);
      // 0xFF is both the error return and a possible kind byte, so only a pending exception marks
      // it as a failure.
      if (kind == static_cast<char>(0xFF) && PyErr_Occurred()) return -1;
      // A from-import of __future__ counts as a use as well. The step does not end here: the same
      // info goes on to the tests below and can also help to define the name and enter it under
      // its kind.
      if (kind == *g.nf.kFromImportKind) {
        Ref ib(IB(it.get())->vtab->GetCurrentInfoBytes(IB(it.get()), 0));
        if (!ib) return -1;
        int fut = FinderVtab(self)->_IsFromFutureImportName(self, ib.get(), 0);
        if (fut < 0) return -1;
        if (fut && (AddTo(self->fNamesUsed, s.get()) < 0 || AddTo(self->fFromFutureNames, s.get()) < 0)) return -1;
      }
      // A read only marks the name as used. Infos of other kinds go to the is-defined support, as
      // they may bear on whether the name is defined.
      if (kind == *g.nf.kGetKind) {
        if (AddTo(self->fNamesUsed, s.get()) < 0) return -1;
      } else {
        // The returned object is checked for failure and dropped; the outcome of the match is
        // carried in loop.
        Ref m(sup->vtab->_IsDefinedProcessCurrentMatch(sup, it.get(), key->for_loc, &loop, 0));
        if (!m) return -1;
      }
      // Sets, type-hint sets and reads get no per-kind entry. The cast matters where char is
      // signed: byte 0x80 would be -128 there, and has to become 128 to index the list.
      if (kind != *g.nf.kSetKind && kind != *g.nf.kSetTypeHintKind && kind != *g.nf.kGetKind &&
          AddForKind(self, static_cast<unsigned char>(kind), s.get()) < 0)
        return -1;
    }
  };
  int wr = walk();
  IterDone(it.get());
  if (wr < 0) return nullptr;
  if (!PyUnicode_Check(name)) {
    tvb::RaiseExpected("str", name);
    return nullptr;
  }
  Ref r(sup->vtab->_IsDefinedFromCompleteLoopData(sup, name, reinterpret_cast<PyObject *>(key), Py_None, &loop, 0));
  if (!r) return nullptr;
  // The comparison is by identity. The name counts as defined only when the support hands back the
  // key's own for_loc object; any other result, even an equal one, adds nothing.
  if (r.get() == key->for_loc && AddTo(self->fDefinedNames, s.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The filters run one after another, and a name dropped by one is not shown to the next. Returns
// None even when names were found, since they are read from the finder's sets. An error ends the
// walk, and names handled before it stay recorded.
PyObject *Find(Self *self, PyObject *info, PyObject *inst_names, PyObject *ctx, int skip) {
  if (PyObject *ov = Override(self, skip, n.Find, reinterpret_cast<void *>(Py_Find))) {
    PyObject *argv[3] = {info, inst_names, ctx};
    PyObject *r = PyObject_Vectorcall(ov, argv, 3, nullptr);
    Py_DECREF(ov);
    return r;
  }
  if (PyErr_Occurred()) return nullptr;
  if (CheckInfo(info) < 0) return nullptr;
  int inst = PyObject_IsTrue(inst_names);
  if (inst < 0) return nullptr;
  if (NotNone(info, inst ? "inst_type_equivs" : "type_equivs") < 0) return nullptr;
  Ref keep_self(NewRef(Obj(self)));
  Ref keep_info(NewRef(info));
  blockfact::CBlockFact *rec = BF(info);
  PyObject *equivs = inst ? rec->inst_type_equivs : rec->type_equivs;
  // A record without this dict has no names to offer, which is not an error.
  if (!equivs || equivs == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(equivs)) {
    tvb::RaiseExpected("dict", equivs);
    return nullptr;
  }
  // Holds the dict itself, because Python code run during the loop could make the record let go of
  // it.
  Ref keep_equivs(NewRef(equivs));
  blockfact::CBlockFactKey *key = KeyOf(info);
  if (!key) return nullptr;
  Ref scope(NewRef(key->for_scope));
  if (!inst) {
    // Applies to type_equivs only: if the key's scope is an instance scope, the names are walked
    // with the scope that GetClassForInstanceName returns for it. With inst_names true the key's
    // scope is used unchanged.
    int is_inst = g.nf.IsInstanceScope(scope.get(), 0);
    if (is_inst < 0) return nullptr;
    if (is_inst) {
      scope.reset(g.nf.GetClassForInstanceName(key->for_scope, 0));
      if (!scope) return nullptr;
    }
  }
  Py_ssize_t size = PyDict_GET_SIZE(equivs);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(equivs, &pos, &k, &v)) {
    // PyDict_Next lends its references. Both objects are held because the calls below may run
    // Python code that removes the entry.
    Ref name(NewRef(k)), ibytes(NewRef(v));
    bool skip_name = false;
    if (PyUnicode_Check(name.get())) {
      Py_ssize_t len = PyUnicode_GET_LENGTH(name.get());
      // FindChar gives an index, or -1 when the character is absent. So "a.b" is dropped when
      // _fIncludeDotted is 0, and "a[0]" when _fIncludeSubscripted is 0. The name n.ret is dropped
      // whatever the flags say.
      if ((!self->_fIncludeDotted && PyUnicode_FindChar(name.get(), '.', 0, len, 1) >= 0) ||
          (!self->_fIncludeSubscripted && PyUnicode_FindChar(name.get(), '[', 0, len, 1) >= 0) ||
          PyUnicode_Compare(name.get(), n.ret) == 0)
        skip_name = true;
    } else {
      Ref dot(PyUnicode_FromString("."));
      Ref br(PyUnicode_FromString("["));
      // A name that is not a str is searched as a container: a tuple such as ("a", ".", "b")
      // counts as dotted because one element equals ".". When the flag allows such names, the
      // search is not made.
      int hd = self->_fIncludeDotted ? 0 : PySequence_Contains(name.get(), dot.get());
      if (hd < 0) return nullptr;
      int hb = self->_fIncludeSubscripted ? 0 : PySequence_Contains(name.get(), br.get());
      if (hb < 0) return nullptr;
      skip_name = hd || hb;
    }
    // A None value means there are no info bytes to walk for this name.
    if (!skip_name && ibytes.get() == Py_None) skip_name = true;
    if (!skip_name) {
      int in = PySequence_Contains(self->_fNamesToSkip, name.get());
      if (in < 0) return nullptr;
      skip_name = in;
    }
    if (!skip_name && !self->_fIncludePrivate) {
      int priv = g.nf.IsPrivateName(name.get(), 0);
      if (priv < 0) return nullptr;
      skip_name = priv;
    }
    if (!skip_name) {
      int filtered = rec->vtab->_IsNameFilteredOut(rec, name.get(), 0);
      if (filtered < 0) return nullptr;
      skip_name = filtered;
    }
    if (!skip_name) {
      // ctx is checked here, once a name has passed the filters, so a call that offers no name
      // does not look at it.
      if (CheckCtx(ctx) < 0) return nullptr;
      // Goes through the vtable with skip 0, so that a subclass's override gets each name.
      Ref r(FinderVtab(self)->_MaybeAddSingleName(self, info, name.get(), ibytes.get(), scope.get(), ctx, 0));
      if (!r) return nullptr;
    }
    // PyDict_Next must not go on over a dict that has grown or shrunk. The size is compared after
    // every entry, skipped ones included, since the filters can run Python code too.
    if (PyDict_GET_SIZE(equivs) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python side

constexpr int kObjFieldCount = 7;
// The one list of owned object fields, shared by creation, traversal, clearing, deallocation and
// F_setstate. A new field needs a line here and a higher kObjFieldCount; otherwise the collector
// does not see it and its reference is not released. F_setstate relies on this order.
void ObjFields(Self *s, PyObject **out[kObjFieldCount]) {
  out[0] = &s->_fEngine;
  out[1] = &s->fNamesUsed;
  out[2] = &s->fDefinedNames;
  out[3] = &s->fFromFutureNames;
  out[4] = &s->_fNamesForKind;
  out[5] = &s->_fNamesToSkip;
  out[6] = &s->_fIsDefinedSupport;
}

// Gives every object field None at once, so the collector and the getters find valid pointers
// before __init__ has run. The vtable is set after the base's tp_new, so this class's slots are
// the ones that stay.
PyObject *F_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *self = g.d.type->tp_new(type, args, kwds);
  if (!self) return nullptr;
  Self *s = AsF(self);
  s->base.vtab = reinterpret_cast<destroyable::CDestroyable_vtab *>(&gFinderVtab);
  PyObject **f[kObjFieldCount];
  ObjFields(s, f);
  for (PyObject **p : f) *p = NoneRef();
  return self;
}

// Builds new containers each time, so a second __init__ call discards the names collected so far.
// Py_XSETREF stores the new object before it releases the old one. All three include flags start
// as 1, so by default neither dotted, subscripted nor private names are dropped for being so.
int F_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("CSingleScopeNameFinder", args, kwds, kw, 0, 1, a) < 0) return -1;
  PyObject *engine = a[0] ? a[0] : Py_None;
  Self *s = AsF(self);
  {
    // The base's initializer with the finder alone.
    Ref empty(PyTuple_New(0));
    if (!empty || g.d.type->tp_init(self, empty.get(), nullptr) < 0) return -1;
  }
  PyObject **sets[3] = {&s->fNamesUsed, &s->fDefinedNames, &s->fFromFutureNames};
  for (PyObject **p : sets) {
    PyObject *set = PySet_New(nullptr);
    if (!set) return -1;
    Py_XSETREF(*p, set);
  }
  if (CheckArg(engine, g.dc.coreType, "engine") < 0) return -1;
  Py_XSETREF(s->_fEngine, NewRef(engine));
  s->_fIncludeDotted = s->_fIncludeSubscripted = s->_fIncludePrivate = 1;
  PyObject *skip = PySet_New(nullptr);
  if (!skip) return -1;
  Py_XSETREF(s->_fNamesToSkip, skip);
  PyObject *kinds = PyList_New(kKindCount);
  if (!kinds) return -1;
  // PyList_New leaves its entries null, so each one has to be filled before the list is stored in
  // the finder. SET_ITEM takes over the reference.
  for (Py_ssize_t i = 0; i < kKindCount; i++) PyList_SET_ITEM(kinds, i, NoneRef());
  Py_XSETREF(s->_fNamesForKind, kinds);
  PyObject *sup = NewIsDefinedSupport(engine);
  if (!sup) return -1;
  Py_XSETREF(s->_fIsDefinedSupport, sup);
  return 0;
}

// Has to visit each owned reference once, or the collector's count of references inside a cycle
// comes out wrong.
int F_traverse(PyObject *self, visitproc visit, void *arg) {
  PyObject **f[kObjFieldCount];
  ObjFields(AsF(self), f);
  for (PyObject **p : f) Py_VISIT(*p);
  return destroyable::TraverseBase(&g.d, self, visit, arg);
}

// Leaves the fields null, not None, which is why the getters and F_reduce turn null into None.
int F_clear(PyObject *self) {
  PyObject **f[kObjFieldCount];
  ObjFields(AsF(self), f);
  for (PyObject **p : f) Py_CLEAR(*p);
  return destroyable::ClearBase(&g.d, self);
}

// Untracks first, so that a collection set off by releasing a field cannot traverse a half-cleared
// object.
void F_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  PyObject **f[kObjFieldCount];
  ObjFields(AsF(self), f);
  for (PyObject **p : f) Py_CLEAR(*p);
  destroyable::DeallocBase(&g.d, self);
}

PyObject *Py_Find(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", "inst_names", "ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Find", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return Find(AsF(self), a[0], a[1], a[2], 1);
}

PyObject *Py_MaybeAddSingleName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", "name", "compound_ibytes", "scope", "ctx", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_MaybeAddSingleName", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  return MaybeAddSingleName(AsF(self), a[0], a[1], a[2], a[3], a[4], 1);
}

PyObject *Py_IsFromFutureImportName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_IsFromFutureImportName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = IsFromFutureImportName(AsF(self), a[0], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_GetNamesForKind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"kind", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetNamesForKind", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  Ref list(NewRef(AsF(self)->_fNamesForKind ? AsF(self)->_fNamesForKind : Py_None));
  Py_ssize_t len = PyObject_Length(list.get());
  if (len < 0) return nullptr;
  Ref lenobj(PyLong_FromSsize_t(len));
  if (!lenobj) return nullptr;
  // A kind at or past the end gives None and no IndexError: with 256 entries, kind 300 returns
  // None. A key that cannot be compared with an int raises from the comparison.
  int lt = PyObject_RichCompareBool(a[0], lenobj.get(), Py_LT);
  if (lt < 0) return nullptr;
  if (!lt) Py_RETURN_NONE;
  return PyObject_GetItem(list.get(), a[0]);
}

// Returns the union of the sets for all given kinds, or None if no kind has a set. It takes
// positional arguments only, and at least one.
PyObject *Py_GetNamesForKinds(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "GetNamesForKinds() got an unexpected keyword argument '%U'",
                 PyTuple_GET_ITEM(kwnames, 0));
    return nullptr;
  }
  if (nargs < 1) {
    tvb::RaiseArgCount("GetNamesForKinds", false, 1, PY_SSIZE_T_MAX, nargs);
    return nullptr;
  }
  Ref result(NoneRef());
  bool combined = false;
  for (Py_ssize_t i = 0; i < nargs; i++) {
    // Called by name, so that a subclass's GetNamesForKind is used.
    Ref names(PyObject_CallMethodOneArg(self, n.GetNamesForKind, args[i]));
    if (!names) return nullptr;
    if (names.get() == Py_None) continue;
    if (result.get() == Py_None) {
      result = std::move(names);
    } else if (!combined) {
      // Up to here result is the set GetNamesForKind returned, which is the finder's own stored
      // set. The first union therefore makes a new one. For {x}, {y} and {z}, result is the stored
      // {x}, then a new {x, y}, then that same set grown to {x, y, z}. If only one kind has names,
      // its stored set is returned without a copy.
      Ref both(PyNumber_Or(result.get(), names.get()));
      if (!both) return nullptr;
      result = std::move(both);
      combined = true;
    } else {
      Ref r(PyNumber_InPlaceOr(result.get(), names.get()));
      if (!r) return nullptr;
      result = std::move(r);
    }
  }
  return result.release();
}

// Pickling: the CDestroyable part, then the ten fields in order.
PyObject *F_reduce(PyObject *self, PyObject *) {
  Self *s = AsF(self);
  Ref base(DestroyableState(self));
  if (!base) return nullptr;
  auto o = [](PyObject *v) { return v ? v : Py_None; };
  Ref state(Py_BuildValue("(OOOOOOiiiOO)", base.get(), o(s->_fEngine), o(s->fNamesUsed), o(s->fDefinedNames),
                          o(s->fFromFutureNames), o(s->_fNamesForKind), s->_fIncludeDotted, s->_fIncludeSubscripted,
                          s->_fIncludePrivate, o(s->_fNamesToSkip), o(s->_fIsDefinedSupport)));
  if (!state) return nullptr;
  Ref copyreg(PyImport_ImportModule("copyreg"));
  if (!copyreg) return nullptr;
  Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
  if (!newobj) return nullptr;
  // __newobj__ creates the object through the type's __new__ and does not run __init__, so
  // F_setstate has to supply every field. Using Py_TYPE(self) keeps a subclass's type.
  return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject *>(Py_TYPE(self)), state.get());
}

// Checks all the parts before it changes anything, so a tuple with a wrong part leaves the finder
// as it was. The layout has to match the tuple built in F_reduce. None is refused where a set or
// list belongs.
PyObject *F_setstate(PyObject *self, PyObject *state) {
  PyObject *base, *engine, *used, *defined, *future, *kinds, *skip, *sup;
  int dotted, subscripted, priv;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOOOOOiiiOO", &base, &engine, &used, &defined, &future,
                                                  &kinds, &dotted, &subscripted, &priv, &skip, &sup)) {
    // A state that is not a tuple fails without an exception, so one is raised here;
    // PyArg_ParseTuple sets its own.
    if (!PyErr_Occurred()) tvb::RaiseExpected("tuple", state);
    return nullptr;
  }
  if (CheckArg(engine, g.dc.coreType, "engine") < 0) return nullptr;
  for (PyObject *set : {used, defined, future, skip}) {
    if (!PySet_CheckExact(set)) {
      tvb::RaiseExpected("set", set);
      return nullptr;
    }
  }
  if (!PyList_CheckExact(kinds)) {
    tvb::RaiseExpected("list", kinds);
    return nullptr;
  }
  if (Py_TYPE(sup) != &IsDefinedType) {
    tvb::RaiseExpected("tervan.suggestmaker._CIsDefinedSupport", sup);
    return nullptr;
  }
  if (RestoreDestroyable(self, base) < 0) return nullptr;
  Self *s = AsF(self);
  // Same order as ObjFields, because values and fields are paired by index. The parsed references
  // are borrowed, so each is taken anew when stored.
  PyObject *vals[kObjFieldCount] = {engine, used, defined, future, kinds, skip, sup};
  PyObject **f[kObjFieldCount];
  ObjFields(s, f);
  for (int i = 0; i < kObjFieldCount; i++) Py_XSETREF(*f[i], NewRef(vals[i]));
  s->_fIncludeDotted = dotted != 0;
  s->_fIncludeSubscripted = subscripted != 0;
  s->_fIncludePrivate = priv != 0;
  Py_RETURN_NONE;
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef F_methods[] = {
    {"Find", TVB_FAST(Py_Find), kFast, "Find(info, inst_names, ctx) -> None: offers the names of one record."},
    {"_MaybeAddSingleName", TVB_FAST(Py_MaybeAddSingleName), kFast,
     "_MaybeAddSingleName(info, name, compound_ibytes, scope, ctx) -> None: walks one name's infos."},
    {"_IsFromFutureImportName", TVB_FAST(Py_IsFromFutureImportName), kFast,
     "_IsFromFutureImportName(ibytes) -> whether the info is a from-import of module __future__."},
    {"GetNamesForKind", TVB_FAST(Py_GetNamesForKind), kFast,
     " Returns set of names for kind or None if there aren't any names "},
    {"GetNamesForKinds", TVB_FAST(Py_GetNamesForKinds), kFast,
     "GetNamesForKinds(kind, *other_kinds) -> the names of all these kinds, or None."},
    {"__reduce__", F_reduce, METH_NOARGS, nullptr},
    {"__setstate__", F_setstate, METH_O, nullptr},
    {nullptr},
};

// closure carries the byte offset of the field, which lets one getter serve all object fields. It
// returns the live object: the attribute has no setter, but a caller can still fill the set behind
// it, as _fNamesToSkip expects.
PyObject *GetObj(PyObject *self, void *closure) {
  PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
  return NewRef(v ? v : Py_None);
}
// Reads a full int at the offset, so F_BOOL fits int fields only.
PyObject *GetBool(PyObject *self, void *closure) {
  int v = *reinterpret_cast<int *>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
  return PyBool_FromLong(v);
}
#define F_OBJ(name, doc) {#name, GetObj, nullptr, doc, reinterpret_cast<void *>(offsetof(Self, name))}
#define F_BOOL(name, doc) {#name, GetBool, nullptr, doc, reinterpret_cast<void *>(offsetof(Self, name))}

PyGetSetDef F_getset[] = {
    F_OBJ(_fEngine, "The inference engine handed to every info-bytes iterator."),
    F_OBJ(fNamesUsed, "Names read in the scope, and names imported from __future__."),
    F_OBJ(fDefinedNames, "Names that count as defined in the scope."),
    F_OBJ(fFromFutureNames, "Names imported by a from-import of module __future__."),
    F_OBJ(_fNamesForKind, "Per kind byte: None, or the set of names with an info of that kind."),
    F_BOOL(_fIncludeDotted, "Names containing '.' are offered."),
    F_BOOL(_fIncludeSubscripted, "Names containing '[' are offered."),
    F_BOOL(_fIncludePrivate, "Private names are offered."),
    F_OBJ(_fNamesToSkip, "Names Find passes over (fill it before calling Find)."),
    F_OBJ(_fIsDefinedSupport, "The is-defined support."),
    {nullptr},
};

}  // namespace

// Needs g.d to be filled already. The base's vtable is copied first, so inherited slots keep
// working, and then this class's three slots are added.
int SetupFinder() {
  gFinderVtab.base = *g.d.vtab;
  gFinderVtab.Find = Find;
  gFinderVtab._MaybeAddSingleName = MaybeAddSingleName;
  gFinderVtab._IsFromFutureImportName = IsFromFutureImportName;
  PyTypeObject &t = FinderType;
  // Set at run time, since the base type is reached through a pointer in g.d.
  t.tp_base = g.d.type;
  // BASETYPE allows the Python subclasses that Override looks for. HAVE_GC calls for the traverse
  // and clear functions set below.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      " Used to find all names in a single scope.  For code warning scanner now\n"
      "  and later for CSuggestMaker.\n"
      "  \n"
      "  from __future__ import <name> defined names are put in fDefinedNames and\n"
      "  in fNamesUsed.  They aren't really used but should not be marked as unused\n"
      "  and it's more practical to put them in fNamesUsed than to special case\n"
      "  them elsewhere\n"
      "  ";
  t.tp_new = F_new;
  t.tp_init = F_init;
  t.tp_traverse = F_traverse;
  t.tp_clear = F_clear;
  t.tp_dealloc = F_dealloc;
  t.tp_methods = F_methods;
  t.tp_getset = F_getset;
  return 0;
}

}  // namespace suggestmaker
