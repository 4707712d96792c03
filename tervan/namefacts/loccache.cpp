// The location cache CLocationCache: module locations of builtins, types and
// typing, per-location tests, the analysed interpreter's version, and the
// native method table (CDestroyable's three slots, then 25 of its own).
#include "tervan/namefacts/nf_own.h"

#include <string>

namespace namefacts {

namespace {

using Self = CLocationCacheObject;
// Caches what the analysis factory says about module locations, import names and the interpreter
// version, plus a few ready-made records for builtin types. Native callers go through the method
// table with skip 0, which lets a Python override answer first; the Python-visible wrappers enter
// the same table with skip 1 and reach the default body. In most fields None means not known yet,
// so the next use asks the factory again. LCNew fills the fields with None and LCInit creates the
// memo dicts, so memo lookups need LCInit or a restored state first. The import-resolution-changed
// signal empties the cache.
Self *AsLC(PyObject *o) { return reinterpret_cast<Self *>(o); }
// Slot bodies call one another through this table rather than directly, so the override check
// takes place on those inner calls too.
CLocationCacheVtab *Vt(Self *s) { return LocCacheVtab(s); }

// The own object fields, in layout order.
PyObject **OwnFields(Self *s) { return &s->fAnalysisFactory; }
// OwnFields treats the fields as one array of this many object pointers, and allocation,
// traversal, clearing and pickling all loop over it. A new field must therefore be an object
// pointer inside this run.
constexpr int kNumOwnFields = 26;
// From the first field to the last there are 25 pointer steps for 26 fields, so adding a field in
// between without updating the count stops the build.
static_assert(offsetof(Self, _fPythonVersionTriple) - offsetof(Self, fAnalysisFactory) ==
              (kNumOwnFields - 1) * sizeof(PyObject *));

// Override dispatch (a Python subclass may redefine every slot from 3 on).
int DispatchObj(Self *self, const char *name, void *impl, PyObject *const *args, size_t nargs, PyObject **out) {
  // A true result means that an override ran and *out is the final answer, with null standing for
  // an exception; the caller then skips its own body.
  return CallOverride(reinterpret_cast<PyObject *>(self), &CLocationCache_Type, name, impl, args, nargs, out);
}
int DispatchBool(Self *self, const char *name, void *impl, PyObject *const *args, size_t nargs, int *out) {
  // The same for truth slots. The dispatch macro returns *out unchanged as the slot's own result.
  return CallOverrideTruth(reinterpret_cast<PyObject *>(self), &CLocationCache_Type, name, impl, args, nargs, out);
}

void SetField(PyObject **slot, PyObject *value) {  // steals value
  // The new value is in place before the old one is released, because releasing it can run Python
  // code that reads this field.
  PyObject *old = *slot;
  *slot = value;
  Py_XDECREF(old);
}

// Sequence answer of the factory -> (length, sequence) checks.
PyObject *AskFactory(Self *self, const char *method, PyObject *arg1 = nullptr, PyObject *arg2 = nullptr,
                     PyObject *arg3 = nullptr) {
  // The receiver goes first, as PyObject_VectorcallMethod expects.
  PyObject *args[4] = {self->fAnalysisFactory, arg1, arg2, arg3};
  // Counts the arguments present, so they must be filled from the left without gaps:
  // FindBuiltinMod is sent with n 1, and GetAllLocsForName with three arguments with n 4.
  size_t n = 1 + (arg1 ? 1 : 0) + (arg2 ? 1 : 0) + (arg3 ? 1 : 0);
  return PyObject_VectorcallMethod(S(method), args, n, nullptr);
}

PyObject *SetOf(PyObject *seq) { return PySet_New(seq); }

// ---------------------------------------------------------------------------
// Slot bodies.

#define NF_LC_PY0(Name)                                                                          \
  PyObject *Py##Name(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames);
#define NF_LC_PY1(Name) PyObject *Py##Name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The wrappers are declared ahead of their definitions because the dispatch macros in the slot
// bodies take their addresses. CallOverride is handed that address along with the method name.
NF_LC_PY0(Clear)
NF_LC_PY0(_FetchBuiltinLocs)
NF_LC_PY1(IsBuiltinLoc)
NF_LC_PY0(GetBuiltinLoc)
NF_LC_PY0(_FetchTypesLocs)
NF_LC_PY1(IsTypesLoc)
NF_LC_PY0(GetTypesLoc)
NF_LC_PY0(_FetchTypingLocs)
NF_LC_PY1(IsTypingLoc)
NF_LC_PY0(GetTypingLoc)
NF_LC_PY0(GetTypingPyiLoc)
NF_LC_PY1(IsPyiLocation)
NF_LC_PY1(IsStdlibModule)
NF_LC_PY1(IsSitePackagesModule)
NF_LC_PY1(WantDerivedInfo)
NF_LC_PY0(GetPythonMajorVersion)
NF_LC_PY0(GetPythonVersionTriple)

#define NF_LC_DISPATCH_OBJ(Name, args, n)                                                        \
  if (!skip) {                                                                                   \
    PyObject *r_;                                                                                \
    if (DispatchObj(self, #Name, reinterpret_cast<void *>(Py##Name), args, n, &r_)) return r_;   \
  }
#define NF_LC_DISPATCH_BOOL(Name, args, n)                                                       \
  if (!skip) {                                                                                   \
    int r_;                                                                                      \
    if (DispatchBool(self, #Name, reinterpret_cast<void *>(Py##Name), args, n, &r_)) return r_;  \
  }

PyObject *ClearImpl(Self *self, int skip) {
  // Skip 1 is what lets an override call super().Clear(): the wrapper then runs this body instead
  // of finding the override again and recursing.
  NF_LC_DISPATCH_OBJ(Clear, nullptr, 0)
  PyObject **nones[] = {&self->_fBuiltinLoc, &self->_fAllBuiltinLocs, &self->_fTypingLoc, &self->_fAllTypingLocs,
                        &self->_fPyiTypingLocs, &self->_fTypesLoc, &self->_fAllTypesLocs};
  // None makes the next lookup fetch the locations anew.
  for (PyObject **f : nones) SetField(f, NewRef(Py_None));
  PyObject *dicts[] = {self->_fIsPyiLocationCache,
                       self->_fIsStdlibModuleCache,
                       self->_fIsSitePackagesModuleCache,
                       self->_fImportNameForLoc,
                       self->_fPrimaryLocForImportName,
                       self->_fImportNamesInPackageCache,
                       self->_fImplicitPackageInfoCache,
                       self->_fPrimaryLocationCache,
                       self->_fSecondaryLocationsCache,
                       self->_fBuiltinTypeInstanceSingleResolvedCache};
  // The dicts are emptied in place and stay the same objects. The check covers an object whose
  // fields are still None because __init__ has not run.
  for (PyObject *d : dicts)
    if (PyDict_Check(d)) PyDict_Clear(d);
  PyObject **srs[] = {&self->fBytesSingleResolved, &self->fStrSingleResolved, &self->fUnicodeSingleResolved,
                      &self->fAnyStrSingleResolved, &self->fBaseStringSingleResolved};
  for (PyObject **f : srs) SetField(f, NewRef(Py_None));
  // The set is emptied together with the string records above, since FetchSingleResolveds adds the
  // newly made records to it and the old ones would otherwise remain.
  if (PySet_Check(self->fAllStringSingleResolveds) && PySet_Clear(self->fAllStringSingleResolveds) < 0) return nullptr;
  // The version is read from the configuration again at the next request.
  SetField(&self->_fPythonVersionTriple, NewRef(Py_None));
  Py_RETURN_NONE;
}

PyObject *FetchBuiltinLocsImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(_FetchBuiltinLocs, nullptr, 0)
  PyObject *mod = AskFactory(self, "FindBuiltinMod");
  if (!mod) return nullptr;
  // No builtin module has been found yet. The fields stay None, so a later call tries again; the
  // reference to None passes to the caller.
  if (mod == Py_None) return mod;
  PyObject *loc = PyObject_GetAttrString(mod, "fLocation");
  if (!loc) {
    Py_DECREF(mod);
    return nullptr;
  }
  // Stored before the remaining locations are requested. If a later step fails, _fAllBuiltinLocs
  // is still unset and IsBuiltinLoc will fetch again.
  SetField(&self->_fBuiltinLoc, loc);
  PyObject *name = PyObject_GetAttrString(mod, "fLocalName");
  Py_DECREF(mod);
  if (!name) return nullptr;
  PyObject *locs = AskFactory(self, "GetAllLocsForName", name, Py_None, Py_False);
  Py_DECREF(name);
  if (!locs) return nullptr;
  PyObject *set = SetOf(locs);
  Py_DECREF(locs);
  if (!set) return nullptr;
  // The module's own location is added explicitly, because the lookup by name need not list it and
  // IsBuiltinLoc must agree with GetBuiltinLoc.
  if (PySet_Add(set, self->_fBuiltinLoc) < 0) {
    Py_DECREF(set);
    return nullptr;
  }
  SetField(&self->_fAllBuiltinLocs, set);
  Py_RETURN_NONE;
}

// First location and set of a sequence of locations (both None when empty).
int FirstAndSet(PyObject *locs, PyObject **first, PyObject **set) {
  Py_ssize_t n = PyObject_Length(locs);
  if (n < 0) return -1;
  // None for both, rather than an empty set, keeps the fields in the not-known state, so the fetch
  // is repeated once locations may exist.
  if (n == 0) {
    *first = NewRef(Py_None);
    *set = NewRef(Py_None);
    return 0;
  }
  *first = PySequence_GetItem(locs, 0);
  if (!*first) return -1;
  *set = SetOf(locs);
  if (!*set) {
    // On failure the caller is left with nothing to release.
    Py_CLEAR(*first);
    return -1;
  }
  return 0;
}

PyObject *FetchTypesLocsImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(_FetchTypesLocs, nullptr, 0)
  PyObject *locs = AskFactory(self, "GetAllLocsForName", S("types"), Py_None, Py_False);
  if (!locs) return nullptr;
  PyObject *first, *set;
  int rc = FirstAndSet(locs, &first, &set);
  Py_DECREF(locs);
  if (rc < 0) return nullptr;
  // Both fields are replaced after both values exist, so an error above leaves the earlier pair in
  // place.
  SetField(&self->_fTypesLoc, first);
  SetField(&self->_fAllTypesLocs, set);
  Py_RETURN_NONE;
}

PyObject *FetchTypingLocsImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(_FetchTypingLocs, nullptr, 0)
  PyObject *locs = AskFactory(self, "GetTypingLocations");
  if (!locs) return nullptr;
  PyObject *first, *set;
  if (FirstAndSet(locs, &first, &set) < 0) {
    Py_DECREF(locs);
    return nullptr;
  }
  PyObject *pyi = NewRef(Py_None);
  // With no locations pyi stays None; otherwise it becomes a set, which may end up empty. For
  // typing.py followed by typing.pyi, the first location is typing.py, the full set holds both and
  // pyi holds the second.
  if (first != Py_None) {
    Py_SETREF(pyi, PySet_New(nullptr));
    PyObject *it = pyi ? PyObject_GetIter(locs) : nullptr;
    PyObject *loc;
    while (it && (loc = PyIter_Next(it))) {
      PyObject *url = PyObject_GetAttrString(loc, "fUrl");
      PyObject *ends = url ? CallMethod(url, "endswith", S(".pyi")) : nullptr;
      Py_XDECREF(url);
      // A missing url or a failed endswith call arrives here as a null ends and becomes -1, so one
      // test below handles each failure.
      int t = ends ? PyObject_IsTrue(ends) : -1;
      Py_XDECREF(ends);
      if (t < 0 || (t && PySet_Add(pyi, loc) < 0)) {
        Py_DECREF(loc);
        // Clearing the iterator marks the failure for the check after the loop.
        Py_CLEAR(it);
        break;
      }
      Py_DECREF(loc);
    }
    // Catches three cases at once: the set or the iterator could not be made, an element failed,
    // or the iteration itself raised an exception.
    if (!it || PyErr_Occurred()) {
      Py_XDECREF(it);
      Py_XDECREF(pyi);
      Py_DECREF(first);
      Py_DECREF(set);
      Py_DECREF(locs);
      return nullptr;
    }
    Py_DECREF(it);
  }
  Py_DECREF(locs);
  // The three typing fields are stored together after the last step that can fail, so they
  // describe the same answer of the factory.
  SetField(&self->_fTypingLoc, first);
  SetField(&self->_fAllTypingLocs, set);
  SetField(&self->_fPyiTypingLocs, pyi);
  Py_RETURN_NONE;
}

// Fetch through the table when *field is None: 0, or -1 with the exception set.
int EnsureFetched(Self *self, PyObject *field, PyObject *(*fetch)(Self *, int)) {
  // field is the value before the fetch. Callers must read the member again afterwards, and it may
  // still be None when the factory knows no location.
  if (field != Py_None) return 0;
  // Skip 0 lets an overridden fetch method run. Its return value is dropped, because the results
  // are expected in the fields.
  PyObject *r = fetch(self, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int MemberOf(PyObject *set, PyObject *loc) {
  // No known locations means that nothing is a member, which is an ordinary 0 and not an error.
  if (set == Py_None) return 0;
  int r = PySequence_Contains(set, loc);
  // Truth slots report errors as -2, so the -1 of the Python API is translated here.
  return r < 0 ? -2 : r;
}

int IsBuiltinLocImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsBuiltinLoc, &loc, 1)
  if (EnsureFetched(self, self->_fAllBuiltinLocs, Vt(self)->_FetchBuiltinLocs) < 0) return -2;
  // Reads the field again, since the fetch above may just have replaced it.
  return MemberOf(self->_fAllBuiltinLocs, loc);
}
PyObject *GetBuiltinLocImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(GetBuiltinLoc, nullptr, 0)
  if (EnsureFetched(self, self->_fBuiltinLoc, Vt(self)->_FetchBuiltinLocs) < 0) return nullptr;
  // The caller gets a new reference, which can be to None when the location is still unknown.
  return NewRef(self->_fBuiltinLoc);
}
int IsTypesLocImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsTypesLoc, &loc, 1)
  if (EnsureFetched(self, self->_fAllTypesLocs, Vt(self)->_FetchTypesLocs) < 0) return -2;
  return MemberOf(self->_fAllTypesLocs, loc);
}
PyObject *GetTypesLocImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(GetTypesLoc, nullptr, 0)
  if (EnsureFetched(self, self->_fTypesLoc, Vt(self)->_FetchTypesLocs) < 0) return nullptr;
  return NewRef(self->_fTypesLoc);
}
int IsTypingLocImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsTypingLoc, &loc, 1)
  if (EnsureFetched(self, self->_fAllTypingLocs, Vt(self)->_FetchTypingLocs) < 0) return -2;
  return MemberOf(self->_fAllTypingLocs, loc);
}
PyObject *GetTypingLocImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(GetTypingLoc, nullptr, 0)
  if (EnsureFetched(self, self->_fTypingLoc, Vt(self)->_FetchTypingLocs) < 0) return nullptr;
  return NewRef(self->_fTypingLoc);
}
PyObject *GetTypingPyiLocImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(GetTypingPyiLoc, nullptr, 0)
  if (EnsureFetched(self, self->_fTypingLoc, Vt(self)->_FetchTypingLocs) < 0) return nullptr;
  if (self->_fPyiTypingLocs == Py_None) Py_RETURN_NONE;
  // Takes whichever element the set yields first. Sets have no defined order, so with several .pyi
  // locations the choice is not fixed.
  PyObject *it = PyObject_GetIter(self->_fPyiTypingLocs);
  if (!it) return nullptr;
  PyObject *first = PyIter_Next(it);
  Py_DECREF(it);
  if (first) return first;
  // An empty set ends the iteration without an exception and gives None; a real error is passed
  // on.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Memoized per-location test: `compute` gives the answer object.
int Memo(PyObject *memo, PyObject *loc, PyObject *(*compute)(Self *, PyObject *), Self *self) {
  // The memo is None until __init__ has run and again after a garbage-collector clear, so the
  // unchecked use of a dict must be ruled out first.
  if (!PyDict_Check(memo)) {
    PyErr_SetString(PyExc_TypeError, "location cache is not initialised");
    return -2;
  }
  PyObject *v = PyDict_GetItemWithError(memo, loc);  // borrowed
  // Comparing with Py_True by identity is enough because the store below writes just the two bool
  // singletons. A stored None is treated as a missing entry.
  if (v && v != Py_None) return v == Py_True;
  // A null without an exception is a plain miss; an unhashable location, for example, ends here
  // with its TypeError.
  if (!v && PyErr_Occurred()) return -2;
  PyObject *r = compute(self, loc);
  if (!r) return -2;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  if (t < 0) return -2;
  // The truth value is stored rather than the object returned, so a factory method may answer with
  // any object that has a truth value.
  if (PyDict_SetItem(memo, loc, t ? Py_True : Py_False) < 0) return -2;
  return t;
}
// The answer depends on the url text alone, so unlike the next two tests it does not involve the
// factory.
PyObject *ComputePyi(Self *, PyObject *loc) {
  PyObject *url = PyObject_GetAttrString(loc, "fUrl");
  if (!url) return nullptr;
  PyObject *r = CallMethod(url, "endswith", S(".pyi"));
  Py_DECREF(url);
  return r;
}
// Asks the factory; Memo stores the answer under the location until Clear empties the dict.
PyObject *ComputeStdlib(Self *self, PyObject *loc) { return AskFactory(self, "IsStdlibModule", loc); }
PyObject *ComputeSitePackages(Self *self, PyObject *loc) { return AskFactory(self, "IsSitePackagesModule", loc); }

int IsPyiLocationImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsPyiLocation, &loc, 1)
  return Memo(self->_fIsPyiLocationCache, loc, ComputePyi, self);
}
int IsStdlibModuleImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsStdlibModule, &loc, 1)
  return Memo(self->_fIsStdlibModuleCache, loc, ComputeStdlib, self);
}
int IsSitePackagesModuleImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(IsSitePackagesModule, &loc, 1)
  return Memo(self->_fIsSitePackagesModuleCache, loc, ComputeSitePackages, self);
}
int WantDerivedInfoImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_BOOL(WantDerivedInfo, &loc, 1)
  int (*tests[])(Self *, PyObject *, int) = {Vt(self)->IsPyiLocation, Vt(self)->IsBuiltinLoc,
                                             Vt(self)->IsStdlibModule, Vt(self)->IsSitePackagesModule};
  // A location must fail all four tests to give 1. They run in order and stop at the first hit: a
  // .pyi url gives 0 before the factory is asked for anything.
  for (auto t : tests) {
    int r = t(self, loc, 0);
    // Inverts a hit to 0 and keeps an error apart as -2.
    if (r != 0) return r < 0 ? -2 : 0;
  }
  return 1;
}

PyObject *GetPythonVersionTripleImpl(Self *self, int skip) {
  NF_LC_DISPATCH_OBJ(GetPythonVersionTriple, nullptr, 0)
  if (self->_fPythonVersionTriple == Py_None) {
    PyObject *cfg = PyObject_GetAttrString(self->fAnalysisFactory, "fPyConfig");
    if (!cfg) return nullptr;
    PyObject *t = PyObject_GetAttrString(cfg, "version_triple");
    Py_DECREF(cfg);
    if (!t) return nullptr;
    // None is allowed and stands for an unknown version. It is stored as well, but since None also
    // means not fetched, the next call reads the configuration again.
    if (t != Py_None && !PyTuple_Check(t)) {
      ExpectedType("tuple", t);
      Py_DECREF(t);
      return nullptr;
    }
    SetField(&self->_fPythonVersionTriple, t);
  }
  return NewRef(self->_fPythonVersionTriple);
}

// Returns the first element of the version triple, for example 3 for (3, 11, 2), or 0 when there
// is no version. -1 signals an error, but callers must confirm it with PyErr_Occurred because an
// override could return that number.
int GetPythonMajorVersionImpl(Self *self, int skip) {
  // The dispatch is written out because an override's result has to be converted to an int, which
  // neither macro does.
  if (!skip) {
    PyObject *r;
    if (DispatchObj(self, "GetPythonMajorVersion", reinterpret_cast<void *>(PyGetPythonMajorVersion), nullptr, 0,
                    &r)) {
      if (!r) return -1;
      int v;
      int rc = tvb::AsInt(r, &v);
      Py_DECREF(r);
      return rc < 0 ? -1 : v;
    }
  }
  if (self->_fPythonVersionTriple == Py_None) {
    // Called to fill the field; the object it returns is dropped and the number is taken from the
    // field below.
    PyObject *t = Vt(self)->GetPythonVersionTriple(self, 0);
    if (!t) return -1;
    Py_DECREF(t);
  }
  PyObject *t = self->_fPythonVersionTriple;
  if (t == Py_None) return 0;
  PyObject *first = PySequence_GetItem(t, 0);
  if (!first) return -1;
  int v;
  int rc = tvb::AsInt(first, &v);
  Py_DECREF(first);
  return rc < 0 ? -1 : v;
}

// Import names, primary and secondary locations.

#define NF_LC_PY_DECL(Name) \
  PyObject *Py##Name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Declared early for the same reason as the first group: the slot bodies that follow pass these
// addresses to the dispatch.
NF_LC_PY_DECL(GetImportNameForLoc)
NF_LC_PY_DECL(GetPrimaryLocForImportName)
NF_LC_PY_DECL(GetImportNamesInPackage)
NF_LC_PY_DECL(GetPrimaryLocation)
NF_LC_PY_DECL(GetSecondaryLocations)
NF_LC_PY_DECL(ArePrimaryLocsEquivalent)
NF_LC_PY_DECL(GetBuiltinTypeInstanceSingleResolved)
NF_LC_PY_DECL(FetchSingleResolveds)
#undef NF_LC_PY_DECL

int NeedDict(PyObject *d) {
  // Guards the object-valued memos in the way Memo guards the boolean ones.
  if (PyDict_Check(d)) return 0;
  PyErr_SetString(PyExc_TypeError, "location cache is not initialised");
  return -1;
}

// Memo whose stored None counts as no answer: ask `method` of the factory.
PyObject *MemoAsk(Self *self, PyObject *memo, PyObject *loc, const char *method) {
  if (NeedDict(memo) < 0) return nullptr;
  PyObject *v = PyDict_GetItemWithError(memo, loc);
  if (v && v != Py_None) return NewRef(v);
  if (!v && PyErr_Occurred()) return nullptr;
  PyObject *r = AskFactory(self, method, loc);
  if (!r) return nullptr;
  // The dict takes a reference of its own, and the one in r goes to the caller. An answer of None
  // is stored too but does not stop the next call from asking again.
  if (PyDict_SetItem(memo, loc, r) < 0) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

PyObject *GetImportNameForLocImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_OBJ(GetImportNameForLoc, &loc, 1)
  return MemoAsk(self, self->_fImportNameForLoc, loc, "GetImportNameForLocation");
}

PyObject *GetPrimaryLocationImpl(Self *self, PyObject *loc, int skip) {
  NF_LC_DISPATCH_OBJ(GetPrimaryLocation, &loc, 1)
  return MemoAsk(self, self->_fPrimaryLocationCache, loc, "GetPrimaryLocation");
}

PyObject *GetSecondaryLocationsImpl(Self *self, PyObject *primary_loc, int skip) {
  NF_LC_DISPATCH_OBJ(GetSecondaryLocations, &primary_loc, 1)
  PyObject *memo = self->_fSecondaryLocationsCache;
  if (NeedDict(memo) < 0) return nullptr;
  PyObject *v = PyDict_GetItemWithError(memo, primary_loc);
  // Unlike in MemoAsk, any stored value counts as a hit, since the entries made below are lists.
  if (v) return NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  PyObject *r = AskFactory(self, "GetSecondaryLocations", primary_loc);
  if (!r) return nullptr;
  // Other sequences are converted, so what is stored and returned is a list. Py_SETREF releases
  // the old object even when the conversion fails and leaves null, which the next line tests.
  if (!PyList_Check(r)) Py_SETREF(r, PySequence_List(r));
  if (!r) return nullptr;
  if (PyDict_SetItem(memo, primary_loc, r) < 0) {
    Py_DECREF(r);
    return nullptr;
  }
  // The caller receives the very list held by the memo, so changing it would change later answers.
  return r;
}

int ArePrimaryLocsEquivalentImpl(Self *self, PyObject *loc1, PyObject *loc2, int skip) {
  PyObject *args[2] = {loc1, loc2};
  NF_LC_DISPATCH_BOOL(ArePrimaryLocsEquivalent, args, 2)
  PyObject *p1 = Vt(self)->GetPrimaryLocation(self, loc1, 0);
  if (!p1) return -2;
  PyObject *p2 = Vt(self)->GetPrimaryLocation(self, loc2, 0);
  if (!p2) {
    Py_DECREF(p1);
    return -2;
  }
  // Identity decides, not ==. Two locations are equivalent when their primary location is the same
  // object.
  int r = p1 == p2;
  Py_DECREF(p1);
  Py_DECREF(p2);
  return r;
}

PyObject *GetPrimaryLocForImportNameImpl(Self *self, PyObject *name, int skip) {
  NF_LC_DISPATCH_OBJ(GetPrimaryLocForImportName, &name, 1)
  PyObject *memo = self->_fPrimaryLocForImportName;
  if (NeedDict(memo) < 0) return nullptr;
  PyObject *v = PyDict_GetItemWithError(memo, name);
  if (v) return NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  PyObject *locs = AskFactory(self, "GetAllLocsForName", name, Py_None, Py_False);
  if (!locs) return nullptr;
  Py_ssize_t n = PyObject_Length(locs);
  // A name without locations gives None and is not stored, so the factory is asked again next time
  // and a module that appears later can be found.
  if (n <= 0) {
    Py_DECREF(locs);
    if (n < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // The first location in the factory's order counts as the primary one.
  PyObject *first = PySequence_GetItem(locs, 0);
  Py_DECREF(locs);
  if (!first) return nullptr;
  if (PyDict_SetItem(memo, name, first) < 0) {
    Py_DECREF(first);
    return nullptr;
  }
  return first;
}

// Whether the url names a package's init file (the file name without its
// extension is exactly "__init__").
int IsInitUrl(PyObject *init_loc) {
  PyObject *url = PyObject_GetAttrString(init_loc, "fUrl");
  if (!url) return -1;
  PyObject *b = tk::AsUtf8(url);
  Py_DECREF(url);
  if (!b) return -1;
  if (!PyBytes_Check(b)) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_TypeError, "location without a url");
    return -1;
  }
  const char *p = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  // Both end up at their last occurrence, so dots in directory names do no harm. Starting slash at
  // -1 makes a bare file name work like one after a slash.
  Py_ssize_t dot = -1, slash = -1;
  for (Py_ssize_t i = 0; i < n; i++) {
    if (p[i] == '.') dot = i;
    if (p[i] == '/') slash = i;
  }
  // For "/p/__init__.py" slash is 2 and dot is 11, so 11 - 2 - 1 gives the 8 characters to
  // compare. "/a.b/__init__" has its last dot before the last slash and fails the second
  // condition.
  int r = dot != -1 && slash + 1 < dot && dot - slash - 1 == 8 && memcmp(p + slash + 1, "__init__", 8) == 0;
  Py_DECREF(b);
  return r;
}

// Lists the names of the modules beside an __init__ file. The result is memoized per location,
// including the empty list for a location that is not an init file.
PyObject *GetImportNamesInPackageImpl(Self *self, PyObject *init_loc, int skip) {
  NF_LC_DISPATCH_OBJ(GetImportNamesInPackage, &init_loc, 1)
  PyObject *memo = self->_fImportNamesInPackageCache;
  if (NeedDict(memo) < 0) return nullptr;
  PyObject *v = PyDict_GetItemWithError(memo, init_loc);
  if (v) return NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  int is_init = IsInitUrl(init_loc);
  if (is_init < 0) return nullptr;
  PyObject *names;
  if (!is_init) {
    names = PyList_New(0);
  } else {
    PyObject *dir = PyObject_CallMethod(init_loc, "GetParentDir", "O", Py_True);
    if (!dir) return nullptr;
    PyObject *pair = AskFactory(self, "ListAllModuleNamesInDir", dir);
    Py_DECREF(dir);
    if (!pair) return nullptr;
    // The factory's answer is unpacked as Python would unpack two values, with the matching error
    // texts for a wrong count.
    PyObject *seq = PySequence_Fast(pair, "cannot unpack non-iterable object");
    Py_DECREF(pair);
    if (!seq) return nullptr;
    if (PySequence_Fast_GET_SIZE(seq) != 2) {
      Py_ssize_t got = PySequence_Fast_GET_SIZE(seq);
      Py_DECREF(seq);
      if (got > 2)
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
      else
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
      return nullptr;
    }
    // union builds a new set, so the discard that follows leaves the factory's own sets alone.
    PyObject *all = CallMethod(PySequence_Fast_GET_ITEM(seq, 0), "union", PySequence_Fast_GET_ITEM(seq, 1));
    Py_DECREF(seq);
    if (!all) return nullptr;
    // The package's init file is not one of the names in the package; discard also accepts its
    // absence.
    PyObject *r = CallMethod(all, "discard", S("__init__"));
    if (!r) {
      Py_DECREF(all);
      return nullptr;
    }
    Py_DECREF(r);
    // The list takes over the set's iteration order, so callers should not rely on a particular
    // order.
    names = PySequence_List(all);
    Py_DECREF(all);
  }
  // One test for both branches: either list could have failed to be created.
  if (!names) return nullptr;
  if (PyDict_SetItem(memo, init_loc, names) < 0) {
    Py_DECREF(names);
    return nullptr;
  }
  return names;
}

// Typed-literal record of a builtin type at location b ("<prefix><name>:").
PyObject *LiteralRecord(const char *type_name, PyObject *b) {
  // For the type name "str|0|" the finished text is ":tstr|0|:".
  std::string info = ":t";
  info += type_name;
  info += ':';
  PyObject *ib = PyBytes_FromStringAndSize(info.data(), (Py_ssize_t)info.size());
  if (!ib) return nullptr;
  PyObject *empty = PyBytes_FromStringAndSize("", 0);
  PyObject *r = empty ? reinterpret_cast<PyObject *>(SingleResolvedInfo(ib, b, empty, Py_None, 0)) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(ib);
  return r;
}

// Fills the record fields that are still None. It returns 1 when done, 0 when the builtin or the
// typing location is unknown, and -2 on an error.
int FetchSingleResolvedsImpl(Self *self, int skip) {
  NF_LC_DISPATCH_BOOL(FetchSingleResolveds, nullptr, 0)
  PyObject *b = Vt(self)->GetBuiltinLoc(self, 0);
  if (!b) return -2;
  PyObject *t = Vt(self)->GetTypingLoc(self, 0);
  if (!t) {
    Py_DECREF(b);
    return -2;
  }
  // Starts out as the error value, so a break needs no assignment unless it means something else.
  // The one-pass loop leads each exit to the two releases at the end.
  int result = -2;
  do {
    if (b == Py_None || t == Py_None) {
      result = 0;
      break;
    }
    if (!PyAnySet_Check(self->fAllStringSingleResolveds)) {
      PyErr_SetString(PyExc_TypeError, "location cache is not initialised");
      break;
    }
    struct {
      PyObject **field;
      const char *name;
    } strings[] = {{&self->fBytesSingleResolved, "bytes|0|"},
                   {&self->fStrSingleResolved, "str|0|"},
                   {&self->fUnicodeSingleResolved, "unicode|0|"}};
    // A break inside the inner loop leaves just that loop, so the flag carries the failure
    // outwards.
    bool failed = false;
    for (auto &row : strings) {
      // Records already made are kept, which makes repeated calls cheap and lets a call that
      // failed halfway be resumed.
      if (*row.field != Py_None) continue;
      PyObject *rec = LiteralRecord(row.name, b);
      // The record must be in the set before the field is filled: if adding fails, the field is
      // still None and the next call tries again.
      if (!rec || PySet_Add(self->fAllStringSingleResolveds, rec) < 0) {
        Py_XDECREF(rec);
        failed = true;
        break;
      }
      SetField(row.field, rec);
    }
    if (failed) break;
    if (self->fAnyStrSingleResolved == Py_None) {
      int major = Vt(self)->GetPythonMajorVersion(self, 0);
      // -1 alone could be a number returned by an override; with an exception pending it is an
      // error.
      if (major == -1 && PyErr_Occurred()) break;
      PyObject *tl = Vt(self)->GetTypingLoc(self, 0);
      if (!tl) break;
      // Major version 2 gets the constraints str and unicode. Any other value, including 0 for an
      // unknown version, gets bytes and str.
      PyObject *rec = CreateSingleResolvedForInstance(
          tl, S(major == 2 ? "TypeVar|0|['AnyStr',str,unicode]" : "TypeVar|0|['AnyStr',bytes,str]"), 0);
      Py_DECREF(tl);
      if (!rec) break;
      SetField(&self->fAnyStrSingleResolved, rec);
    }
    if (self->fBaseStringSingleResolved == Py_None) {
      int major = Vt(self)->GetPythonMajorVersion(self, 0);
      if (major == -1 && PyErr_Occurred()) break;
      // basestring exists only in Python 2. For other versions this field stays None although the
      // function still returns 1, so users of the field must allow for that.
      if (major == 2) {
        PyObject *rec = CreateSingleResolvedForInstance(b, S("basestring|0|"), 0);
        if (!rec) break;
        SetField(&self->fBaseStringSingleResolved, rec);
      }
    }
    if (self->fNoneSingleResolved == Py_None) {
      // This record goes into its field alone and not into the set of string records.
      PyObject *rec = LiteralRecord("None|0|", b);
      if (!rec) break;
      SetField(&self->fNoneSingleResolved, rec);
    }
    result = 1;
  } while (false);
  Py_DECREF(b);
  Py_DECREF(t);
  return result;
}

// Returns the memoized record for an instance of the named builtin type, or None while the builtin
// location is unknown.
PyObject *GetBuiltinTypeInstanceSingleResolvedImpl(Self *self, PyObject *name, int skip) {
  NF_LC_DISPATCH_OBJ(GetBuiltinTypeInstanceSingleResolved, &name, 1)
  PyObject *b = Vt(self)->GetBuiltinLoc(self, 0);
  if (!b) return nullptr;
  // Hands the reference to None on to the caller.
  if (b == Py_None) return b;
  PyObject *memo = self->_fBuiltinTypeInstanceSingleResolvedCache;
  PyObject *text = NeedDict(memo) < 0 ? nullptr : tk::AsStr(name);
  // The memo is keyed by the text that EnsureScopeNameIndicies returns, not by the name as given,
  // so names that it maps to equal text share one record.
  PyObject *key = text ? EnsureScopeNameIndicies(text, 0) : nullptr;
  Py_XDECREF(text);
  PyObject *result = nullptr;
  if (key) {
    PyObject *v = PyDict_GetItemWithError(memo, key);
    if (v) {
      result = NewRef(v);
    } else if (!PyErr_Occurred()) {
      PyObject *info = BuildLiteralInfo(key, Py_None, 0);
      PyObject *empty = info ? PyBytes_FromStringAndSize("", 0) : nullptr;
      // Each step runs just when the one before gave an object. A failure therefore arrives as a
      // null rec, and the releases below accept null.
      PyObject *rec = empty ? reinterpret_cast<PyObject *>(SingleResolvedInfo(info, b, empty, Py_None, 0)) : nullptr;
      Py_XDECREF(info);
      Py_XDECREF(empty);
      // If the record cannot be stored it is dropped, and the call fails with the dict's
      // exception.
      if (rec && PyDict_SetItem(memo, key, rec) < 0) Py_CLEAR(rec);
      result = rec;
    }
    Py_DECREF(key);
  }
  Py_DECREF(b);
  return result;
}

// GetImplicitPackageInfo(init_loc) (Python only).
PyObject *ImplicitPackageInfo(Self *self, PyObject *init_loc) {
  // The names come first because they settle the common negative case: a location that is not an
  // init file yields an empty list and so None, before this memo is consulted.
  PyObject *names = Vt(self)->GetImportNamesInPackage(self, init_loc, 0);
  if (!names) return nullptr;
  Py_ssize_t n = PyObject_Length(names);
  if (n <= 0) {
    Py_DECREF(names);
    if (n < 0) return nullptr;
    Py_RETURN_NONE;
  }
  PyObject *memo = self->_fImplicitPackageInfoCache;
  if (NeedDict(memo) < 0) {
    Py_DECREF(names);
    return nullptr;
  }
  PyObject *v = PyDict_GetItemWithError(memo, init_loc);
  if (v && v != Py_None) {
    Py_DECREF(names);
    return NewRef(v);
  }
  // Reached on a miss, on a stored None or on a failed lookup; only the last has an exception
  // pending.
  if (PyErr_Occurred()) {
    Py_DECREF(names);
    return nullptr;
  }
  PyObject *pkg = PyImport_ImportModule("tervan");
  // Importing "tervan" does not by itself import a submodule, so blockfact has to be available as
  // an attribute of the package by now; otherwise this raises AttributeError.
  PyObject *bf = pkg ? PyObject_GetAttrString(pkg, "blockfact") : nullptr;
  Py_XDECREF(pkg);
  PyObject *rec = bf ? PyObject_CallMethod(bf, "CreateImplicitPackageInfo", "OO", init_loc, names) : nullptr;
  Py_XDECREF(bf);
  Py_DECREF(names);
  if (!rec) return nullptr;
  // Stored per init location. Clear empties this memo together with the one for the names, so both
  // follow a change in import resolution.
  if (PyDict_SetItem(memo, init_loc, rec) < 0) {
    Py_DECREF(rec);
    return nullptr;
  }
  return rec;
}

// ---------------------------------------------------------------------------
// Python-visible forms.

#define NF_LC_OBJ0(Name)                                                                         \
  PyObject *Py##Name(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {   \
    if (tvb::NoArgs(#Name, nargs, kwnames) < 0) return nullptr;                                  \
    return Vt(AsLC(self))->Name(AsLC(self), 1);                                                  \
  }
// Defines the wrapper of a one-argument truth slot. It passes skip 1 and leaves it to TruthResult
// to turn 1, 0 or -2 into the Python answer.
#define NF_LC_BOOL1(Name, argname)                                                               \
  PyObject *Py##Name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    static const char *const kw[] = {argname, nullptr};                                          \
    PyObject *a[1];                                                                              \
    if (tvb::ParseArgs(#Name, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;            \
    return TruthResult(Vt(AsLC(self))->Name(AsLC(self), a[0], 1));                               \
  }
// The same for a slot that returns an object; its new reference or null is passed straight
// through.
#define NF_LC_OBJ1(Name, argname)                                                                \
  PyObject *Py##Name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    static const char *const kw[] = {argname, nullptr};                                          \
    PyObject *a[1];                                                                              \
    if (tvb::ParseArgs(#Name, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;            \
    return Vt(AsLC(self))->Name(AsLC(self), a[0], 1);                                            \
  }

// The expansions must match the earlier declarations. The quoted text is the keyword name that
// Python callers can use, so changing it changes the interface.
NF_LC_OBJ0(Clear)
NF_LC_OBJ0(_FetchBuiltinLocs)
NF_LC_BOOL1(IsBuiltinLoc, "loc")
NF_LC_OBJ0(GetBuiltinLoc)
NF_LC_OBJ0(_FetchTypesLocs)
NF_LC_BOOL1(IsTypesLoc, "loc")
NF_LC_OBJ0(GetTypesLoc)
NF_LC_OBJ0(_FetchTypingLocs)
NF_LC_BOOL1(IsTypingLoc, "loc")
NF_LC_OBJ0(GetTypingLoc)
NF_LC_OBJ0(GetTypingPyiLoc)
NF_LC_BOOL1(IsPyiLocation, "loc")
NF_LC_BOOL1(IsStdlibModule, "loc")
NF_LC_BOOL1(IsSitePackagesModule, "loc")
NF_LC_BOOL1(WantDerivedInfo, "loc")
NF_LC_OBJ0(GetPythonVersionTriple)
NF_LC_OBJ1(GetImportNameForLoc, "loc")
NF_LC_OBJ1(GetPrimaryLocForImportName, "name")
NF_LC_OBJ1(GetImportNamesInPackage, "init_loc")
NF_LC_OBJ1(GetPrimaryLocation, "loc")
NF_LC_OBJ1(GetSecondaryLocations, "primary_loc")
NF_LC_OBJ1(GetBuiltinTypeInstanceSingleResolved, "name")

PyObject *PyGetPythonMajorVersion(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetPythonMajorVersion", nargs, kwnames) < 0) return nullptr;
  int v = Vt(AsLC(self))->GetPythonMajorVersion(AsLC(self), 1);
  // The number -1 is returned normally unless an exception accompanies it.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}
PyObject *PyArePrimaryLocsEquivalent(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc1", "loc2", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("ArePrimaryLocsEquivalent", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return TruthResult(Vt(AsLC(self))->ArePrimaryLocsEquivalent(AsLC(self), a[0], a[1], 1));
}
PyObject *PyFetchSingleResolveds(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("FetchSingleResolveds", nargs, kwnames) < 0) return nullptr;
  return TruthResult(Vt(AsLC(self))->FetchSingleResolveds(AsLC(self), 1));
}
PyObject *PyCBImportResolutionChanged(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_CB_ImportResolutionChanged", nargs, kwnames) < 0) return nullptr;
  // Skip 0, unlike the wrapper of Clear, so a subclass that overrides Clear has its version run
  // when the signal arrives.
  return Vt(AsLC(self))->Clear(AsLC(self), 0);
}
PyObject *PyNonInlineGetBuiltinLoc(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_NonInlineGetBuiltinLoc", nargs, kwnames) < 0) return nullptr;
  return GetBuiltinLoc(AsLC(self));
}
PyObject *PyIsTypingPyiLoc(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsTypingPyiLoc", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  Self *s = AsLC(self);
  // This test has no slot in the method table, but the fetch still goes through the table and can
  // be overridden. A None left after the fetch gives False.
  if (EnsureFetched(s, s->_fPyiTypingLocs, Vt(s)->_FetchTypingLocs) < 0) return nullptr;
  return TruthResult(MemberOf(s->_fPyiTypingLocs, a[0]));
}
PyObject *PyGetImplicitPackageInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"init_loc", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetImplicitPackageInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return ImplicitPackageInfo(AsLC(self), a[0]);
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject *LCNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Self *s = AsLC(o);
  // The pointer is set once the base class has built the object, so that this class's larger table
  // is the one in effect.
  s->base.vtab = &gCLocationCacheVtab.base;
  PyObject **f = OwnFields(s);
  // Plain assignment is enough, as a new object holds no old values to release. From here on no
  // own field is null, which lets the slot bodies compare with None directly.
  for (int i = 0; i < kNumOwnFields; i++) f[i] = NewRef(Py_None);
  return o;
}

// Sets up the base part, takes the factory from ana_mgr, subscribes to import changes and creates
// fresh caches. Any failure returns -1 and leaves the remaining steps undone.
int LCInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"ana_mgr", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  PyObject *no_signals = PyTuple_New(0);
  if (!no_signals) return -1;
  // The base is initialised with an empty tuple, so this class declares no signals of its own.
  int rc = destroyable::InitBase(&gDestroyable, self, no_signals);
  Py_DECREF(no_signals);
  if (rc < 0) return -1;
  Self *s = AsLC(self);
  PyObject *factory = PyObject_GetAttrString(a[0], "fAnalysisFactory");
  if (!factory) return -1;
  SetField(&s->fAnalysisFactory, factory);
  // factory.connect_while_alive("import-resolution-changed",
  //                             widgetglue.NoArgCallback(self._CB_ImportResolutionChanged), self)
  PyObject *glue = PyImport_ImportModule("screenkit.widgetglue");
  if (!glue) return -1;
  // Looked up on the instance, so a subclass that redefines the handler gets its own version
  // connected.
  PyObject *handler = PyObject_GetAttrString(self, "_CB_ImportResolutionChanged");
  PyObject *cb = handler ? PyObject_CallMethod(glue, "NoArgCallback", "O", handler) : nullptr;
  Py_DECREF(glue);
  Py_XDECREF(handler);
  if (!cb) return -1;
  // self is passed along as the object to which connect_while_alive ties the connection.
  PyObject *r = PyObject_CallMethod(factory, "connect_while_alive", "sOO", "import-resolution-changed", cb, self);
  Py_DECREF(cb);
  if (!r) return -1;
  Py_DECREF(r);
  PyObject **locs[] = {&s->_fBuiltinLoc, &s->_fAllBuiltinLocs, &s->_fTypesLoc, &s->_fAllTypesLocs,
                       &s->_fTypingLoc, &s->_fAllTypingLocs, &s->_fPyiTypingLocs};
  for (PyObject **f : locs) SetField(f, NewRef(Py_None));
  PyObject **dicts[] = {&s->_fIsPyiLocationCache,
                        &s->_fIsStdlibModuleCache,
                        &s->_fIsSitePackagesModuleCache,
                        &s->_fImportNameForLoc,
                        &s->_fPrimaryLocForImportName,
                        &s->_fImportNamesInPackageCache,
                        &s->_fImplicitPackageInfoCache,
                        &s->_fPrimaryLocationCache,
                        &s->_fSecondaryLocationsCache,
                        &s->_fBuiltinTypeInstanceSingleResolvedCache};
  // Each memo gets a dict of its own. Until this loop has run, the fields hold None and the memo
  // lookups refuse to work.
  for (PyObject **f : dicts) {
    PyObject *d = PyDict_New();
    if (!d) return -1;
    SetField(f, d);
  }
  PyObject *set = PySet_New(nullptr);
  if (!set) return -1;
  SetField(&s->fAllStringSingleResolveds, set);
  PyObject **nones[] = {&s->fBytesSingleResolved,   &s->fStrSingleResolved,
                        &s->fUnicodeSingleResolved, &s->fAnyStrSingleResolved,
                        &s->fBaseStringSingleResolved, &s->fNoneSingleResolved,
                        &s->_fPythonVersionTriple};
  // The record fields must be None for FetchSingleResolveds to create them, and the version must
  // be None to be read from the configuration.
  for (PyObject **f : nones) SetField(f, NewRef(Py_None));
  return 0;
}

int LCTraverse(PyObject *self, visitproc visit, void *arg) {
  PyObject **f = OwnFields(AsLC(self));
  // Visits each own field, so reference cycles through the factory or the cached objects can be
  // found; the base then reports its part.
  for (int i = 0; i < kNumOwnFields; i++) Py_VISIT(f[i]);
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}

int LCClear(PyObject *self) {
  PyObject **f = OwnFields(AsLC(self));
  // None instead of null keeps the object usable while a cycle is being broken: a method called
  // then meets the checks for dicts and None rather than a null pointer.
  for (int i = 0; i < kNumOwnFields; i++) SetField(&f[i], NewRef(Py_None));
  return destroyable::ClearBase(&gDestroyable, self);
}

void LCDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  PyObject **f = OwnFields(AsLC(self));
  // Here the fields do become null, since the object is going away. They are released before the
  // base part because DeallocBase comes last and ends the object.
  for (int i = 0; i < kNumOwnFields; i++) Py_CLEAR(f[i]);
  destroyable::DeallocBase(&gDestroyable, self);
}

PyObject *LCReduce(PyObject *self, PyObject *) {
  PyObject *state = PyTuple_New(kNumOwnFields);
  if (!state) return nullptr;
  PyObject **f = OwnFields(AsLC(self));
  // The state lists the fields in layout order, with the factory at index 0. __setstate__ relies
  // on the same positions, so reordering the fields changes the pickled form.
  for (int i = 0; i < kNumOwnFields; i++) PyTuple_SET_ITEM(state, i, NewRef(f[i] ? f[i] : Py_None));
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCLocationCache", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *LCSetState(PyObject *self, PyObject *state) {
  // The exact size lets the loops below index the tuple without further checks.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kNumOwnFields) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CLocationCache");
    return nullptr;
  }
  Self *s = AsLC(self);
  // The memo fields must be dicts and the string set a set, or later calls would misbehave.
  for (int i = 8; i < 18; i++)
    if (!PyDict_Check(PyTuple_GET_ITEM(state, i))) {
      // Positions 8 to 17 are the ten memo dicts: the factory is at 0 and the seven location
      // fields are at 1 to 7. The bounds must move with the layout.
      PyErr_SetString(PyExc_ValueError, "invalid state of CLocationCache");
      return nullptr;
    }
  // Position 23 is fAllStringSingleResolveds, after the dicts and the five string records at 18 to
  // 22.
  if (!PyAnySet_Check(PyTuple_GET_ITEM(state, 23))) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CLocationCache");
    return nullptr;
  }
  // An object being restored may not have been through __init__, so the base part is initialised
  // here if it is still missing.
  if (!s->base.fSignalCatchers) {
    PyObject *no_signals = PyTuple_New(0);
    if (!no_signals) return nullptr;
    int rc = destroyable::InitBase(&gDestroyable, self, no_signals);
    Py_DECREF(no_signals);
    if (rc < 0) return nullptr;
  }
  PyObject **f = OwnFields(s);
  // Runs after the last check, so a rejected state leaves the own fields unchanged. Each value
  // gets a new reference, as the tuple keeps its own.
  for (int i = 0; i < kNumOwnFields; i++) SetField(&f[i], NewRef(PyTuple_GET_ITEM(state, i)));
  Py_RETURN_NONE;
}

// Overrides are found by these names, so each slot's name here must equal the one its dispatch
// macro uses.
PyMethodDef kLCMethods[] = {
    {"Clear", NF_FASTCALL(PyClear), nullptr},
    {"_FetchBuiltinLocs", NF_FASTCALL(Py_FetchBuiltinLocs),
     " Retrieve the builtin locations.  Note that there can be no locations\n    even after this is called if it's "
     "before standard locations have been\n    found. "},
    {"IsBuiltinLoc", NF_FASTCALL(PyIsBuiltinLoc), " Returns whether loc is a file for the builtins module "},
    {"GetBuiltinLoc", NF_FASTCALL(PyGetBuiltinLoc), nullptr},
    {"_FetchTypesLocs", NF_FASTCALL(Py_FetchTypesLocs), nullptr},
    {"IsTypesLoc", NF_FASTCALL(PyIsTypesLoc), nullptr},
    {"GetTypesLoc", NF_FASTCALL(PyGetTypesLoc), nullptr},
    {"_FetchTypingLocs", NF_FASTCALL(Py_FetchTypingLocs), nullptr},
    {"IsTypingLoc", NF_FASTCALL(PyIsTypingLoc), " Returns whether loc is a file for the typing module "},
    {"GetTypingLoc", NF_FASTCALL(PyGetTypingLoc), nullptr},
    {"GetTypingPyiLoc", NF_FASTCALL(PyGetTypingPyiLoc), nullptr},
    {"IsPyiLocation", NF_FASTCALL(PyIsPyiLocation), " Returns whether loc is a .pyi file "},
    {"IsStdlibModule", NF_FASTCALL(PyIsStdlibModule), " Returns whether loc is a stdlib file "},
    {"IsSitePackagesModule", NF_FASTCALL(PyIsSitePackagesModule), " Returns whether loc is a site-packages file "},
    {"WantDerivedInfo", NF_FASTCALL(PyWantDerivedInfo), " Returns whether derived info is wanted for a file "},
    {"GetPythonMajorVersion", NF_FASTCALL(PyGetPythonMajorVersion),
     " Returns the major version of the current interp.  Will be 0 if\n    there's no version info. "},
    {"GetPythonVersionTriple", NF_FASTCALL(PyGetPythonVersionTriple),
     " Returns the version tuple for the current interp.  Can be None. "},
    {"GetImportNameForLoc", NF_FASTCALL(PyGetImportNameForLoc), nullptr},
    {"GetPrimaryLocForImportName", NF_FASTCALL(PyGetPrimaryLocForImportName), nullptr},
    {"GetImportNamesInPackage", NF_FASTCALL(PyGetImportNamesInPackage),
     " Get list of all names in a package.  Returns [] if init_loc\n    isn't the init for a package "},
    {"GetPrimaryLocation", NF_FASTCALL(PyGetPrimaryLocation), nullptr},
    {"GetSecondaryLocations", NF_FASTCALL(PyGetSecondaryLocations),
     " Return sequence of secondary file locations after updating \n    caches as needed. "},
    {"ArePrimaryLocsEquivalent", NF_FASTCALL(PyArePrimaryLocsEquivalent), nullptr},
    {"GetBuiltinTypeInstanceSingleResolved", NF_FASTCALL(PyGetBuiltinTypeInstanceSingleResolved), nullptr},
    {"FetchSingleResolveds", NF_FASTCALL(PyFetchSingleResolveds),
     " Create the single resolved instances if needed and return whether\n    they are all non-None "},
    {"_CB_ImportResolutionChanged", NF_FASTCALL(PyCBImportResolutionChanged), nullptr},
    {"_NonInlineGetBuiltinLoc", NF_FASTCALL(PyNonInlineGetBuiltinLoc), nullptr},
    {"IsTypingPyiLoc", NF_FASTCALL(PyIsTypingPyiLoc), " Returns whether loc is a .pyi file for the typing module "},
    {"GetImplicitPackageInfo", NF_FASTCALL(PyGetImplicitPackageInfo),
     " Get the generated block fact for implicit imports in a package.\n    Returns None if init_loc isn't an __init__ file or if there aren't\n    any names implicitly imported "},
    {"__reduce__", LCReduce, METH_NOARGS, nullptr},
    {"__setstate__", LCSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The field name doubles as the Python attribute name, so renaming a field renames the attribute.
#define NF_LC_MEMBER(f) {#f, T_OBJECT, offsetof(Self, f), READONLY, nullptr}
// Read-only protects the attribute, not the object: Python code can still change a dict or set it
// gets from here.
PyMemberDef kLCMembers[] = {
    NF_LC_MEMBER(_fImportNameForLoc),
    NF_LC_MEMBER(_fPrimaryLocForImportName),
    NF_LC_MEMBER(_fImportNamesInPackageCache),
    NF_LC_MEMBER(_fImplicitPackageInfoCache),
    NF_LC_MEMBER(_fPrimaryLocationCache),
    NF_LC_MEMBER(_fSecondaryLocationsCache),
    NF_LC_MEMBER(_fBuiltinTypeInstanceSingleResolvedCache),
    NF_LC_MEMBER(fBytesSingleResolved),
    NF_LC_MEMBER(fStrSingleResolved),
    NF_LC_MEMBER(fUnicodeSingleResolved),
    NF_LC_MEMBER(fAnyStrSingleResolved),
    NF_LC_MEMBER(fBaseStringSingleResolved),
    NF_LC_MEMBER(fAllStringSingleResolveds),
    NF_LC_MEMBER(fNoneSingleResolved),
    NF_LC_MEMBER(_fPythonVersionTriple),
    {nullptr, 0, 0, 0, nullptr},
};
#undef NF_LC_MEMBER

// Module function IsPyiFileloc(loc).
PyObject *PyIsPyiFileloc(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsPyiFileloc", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *url = PyObject_GetAttrString(a[0], "fUrl");
  if (!url) return nullptr;
  // The same url test as in ComputePyi, but as a module function without a cache object and so
  // without memoization.
  int t = MethodTruth(url, "endswith", S(".pyi"));
  Py_DECREF(url);
  // Maps the error value of MethodTruth to the -2 that the truth slots use.
  return TruthResult(t < 0 ? -2 : t);
}

}  // namespace

// The entries are matched to the slots by position, so they must follow the order of the struct.
// Many share a signature, and swapping two of those would still compile.
CLocationCacheVtab gCLocationCacheVtab = {
    {},  // CDestroyable's slots, copied while the class is readied
    ClearImpl,
    FetchBuiltinLocsImpl,
    IsBuiltinLocImpl,
    GetBuiltinLocImpl,
    FetchTypesLocsImpl,
    IsTypesLocImpl,
    GetTypesLocImpl,
    FetchTypingLocsImpl,
    IsTypingLocImpl,
    GetTypingLocImpl,
    GetTypingPyiLocImpl,
    IsPyiLocationImpl,
    IsStdlibModuleImpl,
    IsSitePackagesModuleImpl,
    WantDerivedInfoImpl,
    GetPythonMajorVersionImpl,
    GetPythonVersionTripleImpl,
    GetImportNameForLocImpl,
    GetPrimaryLocForImportNameImpl,
    GetImportNamesInPackageImpl,
    GetPrimaryLocationImpl,
    GetSecondaryLocationsImpl,
    ArePrimaryLocsEquivalentImpl,
    GetBuiltinTypeInstanceSingleResolvedImpl,
    FetchSingleResolvedsImpl,
};
// Three slots of the base and 25 of this class make 28. The check catches a changed number of
// slots but not a changed order.
static_assert(sizeof(CLocationCacheVtab) == 28 * sizeof(void *));

// Py_TPFLAGS_BASETYPE permits Python subclasses, which is why the slot bodies look for overrides
// before doing their own work.
PyTypeObject CLocationCache_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CLocationCache",
    .tp_basicsize = sizeof(CLocationCacheObject),
    .tp_dealloc = LCDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = LCTraverse,
    .tp_clear = LCClear,
    .tp_methods = kLCMethods,
    .tp_members = kLCMembers,
    .tp_init = LCInit,
    .tp_new = LCNew,
};

PyMethodDef kLocCacheMethods[] = {
    {"IsPyiFileloc", NF_FASTCALL(PyIsPyiFileloc), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
