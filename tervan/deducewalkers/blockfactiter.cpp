// CBlockFactIter: per-scope records in name-resolution order, with class
// attribute resolution, implicit bases, record fetching and the extras of
// import-stars and implicit packages.
#include "tervan/deducewalkers/dw_internal.h"

namespace deducewalkers {
namespace dw {

// Hands out, one GetNext call at a time, the records a name lookup has to consult. _Init chooses
// between a lexical walk from the leaf scope out to the module and the builtins, and attribute
// resolution over an instance, class, function or module. _fNextScope and _fInfoForNextScope hold
// the position of the outward walk, _fRemainingClassScopeList the classes still to fetch, and
// _fPendingNextInfoList the records queued by import-stars, packages and implicit bases.
// _fPairsSeen keeps a star target or package from being queued again. BlockFactIter takes
// iterators from a pool and Done puts them back, so Done has to be a caller's last use.
CBlockFactIter_vtab gBfVtab;
PyTypeObject BlockFactIterType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducewalkers.CBlockFactIter",
                                  sizeof(CBlockFactIter)};

namespace {

using Self = CBlockFactIter;
inline Self *BF(PyObject *o) { return reinterpret_cast<Self *>(o); }
inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }
// An unchecked cast: the argument must have passed RecordArg and must not be None, because
// RecordArg accepts None as well and reading a field such as key through it would be reading a
// foreign object.
inline blockfact::CBlockFact *Rec(PyObject *o) { return reinterpret_cast<blockfact::CBlockFact *>(o); }
inline deducecore::CDeduceCore *Core(PyObject *o) { return reinterpret_cast<deducecore::CDeduceCore *>(o); }

// Takes a new reference to v before the old value is released, so storing the object a slot
// already holds is fine. The slot may be null, as it is in a freshly allocated iterator, but v may
// not.
inline void SetObj(PyObject **slot, PyObject *v) {
  Py_INCREF(v);
  Py_XSETREF(*slot, v);
}

// A marker that stands in the scope-name position for the builtins module. GetNextScope hands it
// out as the step after the module, and FetchScope recognises it and fetches by the builtins
// location instead of by the leaf's own.
PyObject *Builtins() { return S("<builtins>"); }

// None does not count as empty here. The difference matters in the walk: an empty name stands for
// the module scope, while None in _fNextScope means that no scope is left.
bool IsEmptyStr(PyObject *s) { return PyUnicode_Check(s) && PyUnicode_GET_LENGTH(s) == 0; }

// A record argument: None or a CBlockFact. 0 / -1 (TypeError).
int RecordArg(PyObject *o) { return ResultType(o, gBf.CBlockFactType); }

// Engine calls, each under the iterator's context.
PyObject *EngineGetBlockFact(Self *self, PyObject *loc, PyObject *scope) {
  // A None engine is reported as a failed attribute read on None. Otherwise the engine is held for
  // the length of the call, since the iterator's own reference could be replaced while the engine
  // runs.
  if (self->_fEngine == Py_None) return NoneAttr("GetBlockFact");
  PyObject *engine = Py_NewRef(self->_fEngine);
  // The leading 1 says how many optional arguments follow, here just the context. The same
  // count-first form is used by BlockFactIterOpt, where BlockFactIter reads a member only if the
  // count reaches it.
  deducecore::CtxOpt opt{1, self->_fCtx};
  PyObject *r = deducecore::CoreVtab(Core(engine))->GetBlockFact(Core(engine), loc, scope, 0, &opt);
  Py_DECREF(engine);
  if (r && RecordArg(r) < 0) Py_CLEAR(r);
  return r;
}

// The pending list, made on first use (borrowed), or null.
PyObject *Pending(Self *self) {
  // The list is made late so that a walk without extras needs none. Callers get the field's own
  // reference and must not release it; they should ask again after calls that could reset the
  // iterator.
  if (self->_fPendingNextInfoList == Py_None) {
    PyObject *l = PyList_New(0);
    if (!l) return nullptr;
    Py_XSETREF(self->_fPendingNextInfoList, l);
  }
  if (!PyList_Check(self->_fPendingNextInfoList)) {
    PyErr_SetString(PyExc_TypeError, "the pending list is not a list");
    return nullptr;
  }
  return self->_fPendingNextInfoList;
}

// Made on first use like the pending list, and borrowed by the caller. Its members are pairs of a
// location and either the wildcard scope or the package directory scope, so a module's star and
// its package are tracked separately.
PyObject *PairsSeen(Self *self) {
  if (self->_fPairsSeen == Py_None) {
    PyObject *s = PySet_New(nullptr);
    if (!s) return nullptr;
    Py_XSETREF(self->_fPairsSeen, s);
  }
  if (!PySet_Check(self->_fPairsSeen)) {
    PyErr_SetString(PyExc_TypeError, "the pairs seen are not a set");
    return nullptr;
  }
  return self->_fPairsSeen;
}

// The truth of a result, dropped: 1 / 0, -2 on error.
int Truth(PyObject *r) {
  // Consumes its argument and passes a null through as -2, so a call can be nested directly in it
  // without a separate error check.
  if (!r) return -2;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t < 0 ? -2 : t;
}

// ===========================================================================
// Set-up

PyObject *Init(Self *self, PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx, int include_builtins,
               int attrib_resolution, int leaf_only, int skip_import_star, PyObject *fallback, int) {
  // The types are checked and the leaf converted before the first field is written, so an iterator
  // whose arguments are rejected keeps its former state.
  if (ArgType(engine, gDc.coreType, "engine") < 0 || ArgType(ctx, gDf.CInferContext, "ctx") < 0) return nullptr;
  PyObject *leaf = textkit::api.AsStr(scope, 0, nullptr);
  if (!leaf) return nullptr;
  SetObj(&self->fLeafLoc, loc);
  SetObj(&self->fFallbackLeafLoc, fallback);
  Py_XSETREF(self->fLeafScope, Py_NewRef(leaf));
  self->fLeafIsInstance = self->fLeafIsClass = self->fLeafIsDefLine = 0;
  // Attribute resolution switches the builtins step off whatever the caller asked for: an
  // attribute that is not found on an object is not looked up among the builtins.
  self->_fIncludeBuiltins = attrib_resolution ? 0 : (include_builtins ? 1 : 0);
  SetObj(&self->_fEngine, engine);
  SetObj(&self->_fCtx, ctx);
  // The reference from AsStr moves into _fNextScope, while fLeafScope took its own above. Both
  // start out equal; the walk then moves _fNextScope outwards and leaves fLeafScope as the place
  // the lookup began.
  Py_XSETREF(self->_fNextScope, leaf);
  PyObject **nones[] = {&self->_fInfoForNextScope, &self->_fPendingNextInfoList, &self->_fRemainingClassScopeList,
                        &self->_fPairsSeen, &self->fCurrBlockFact};
  // Iterators are reused, so what the last walk queued or marked as seen has to go. A leftover
  // pair in _fPairsSeen would silently hide an import-star of the new walk.
  for (PyObject **p : nones) SetObj(p, Py_None);
  self->_fAttribResolution = attrib_resolution ? 1 : 0;
  self->_fLeafOnly = leaf_only ? 1 : 0;
  self->_fSkipImportStar = skip_import_star ? 1 : 0;
  self->_fLexicalDefSeen = self->fCurrIncludeNames = self->fCurrIncludeTypeParams = 0;
  // With a None location or scope the iterator stays blank. Done and the end of GetNext use this
  // path to reset: they pass None throughout, which leaves _fNextScope as None and drops the
  // references to engine and context.
  if (self->fLeafLoc != Py_None && self->fLeafScope != Py_None) return self->vtab->_InitNonBlank(self, 0);
  Py_RETURN_NONE;
}

// Classifies the leaf and prepares the first step. A lexical walk leaves the leaf's record in
// _fInfoForNextScope, so GetNext does not fetch it again. Attribute resolution on an instance,
// class or function fills the queues instead and sets _fNextScope to None, so GetNext drains the
// queues and ends. The leaf is held throughout because the calls in between could replace
// fLeafScope.
PyObject *InitNonBlank(Self *self, int) {
  PyObject *leaf = self->fLeafScope;
  if (!PyUnicode_Check(leaf)) {
    PyErr_SetString(PyExc_TypeError, "the leaf scope is not a str");
    return nullptr;
  }
  Py_INCREF(leaf);
  PyObject *out = nullptr, *record = nullptr;
  int is_def_scope;
  if (self->_fAttribResolution && PyUnicode_GET_LENGTH(leaf) > 0) {
    int inst = gNf.IsInstanceScope(leaf, 0);
    if (inst == -2 && PyErr_Occurred()) goto done;
    // An instance has no enclosing scopes to visit for attributes: its scope list comes from the
    // engine. Nothing is fetched for the leaf itself, and the None in _fNextScope ends the walk
    // once the pending list is empty.
    if (inst) {
      self->fLeafIsInstance = 1;
      PyObject *r = self->vtab->_AddInstanceScopesToExtraList(self, self->fLeafLoc, leaf, self->fFallbackLeafLoc, 0);
      if (!r) goto done;
      Py_DECREF(r);
      SetObj(&self->_fNextScope, Py_None);
      out = Py_NewRef(Py_None);
      goto done;
    }
  }
  {
    Py_ssize_t t = PyUnicode_Tailmatch(leaf, *gNf._kDotLineScopeName, 0, PY_SSIZE_T_MAX, 1);
    if (t < 0) goto done;
    self->fLeafIsDefLine = t ? 1 : 0;
  }
  // A def-line leaf has no record of its own, so the walk starts at its parent scope. GetNext
  // later recognises this first step by comparing name lengths and shows type parameters without
  // names.
  if (self->fLeafIsDefLine) {
    PyObject *parent = gNf.ParentScopeName(leaf, 0);
    if (!parent) goto done;
    Py_XSETREF(self->_fNextScope, parent);
  }
  // Extras are requested here, so stars and package modules of the leaf's record may already be
  // pending when this returns.
  record = self->vtab->_FetchScope(self, self->fLeafLoc, self->_fNextScope, 1, 0);
  if (!record) goto done;
  if (record == Py_None) {
    // A module without a record may still have queued its package's modules through _FetchScope.
    // Only when nothing is pending does a single None go into the queue: GetNext then gives one
    // None step, which tells the caller that a scope had no record, and ends after it.
    PyObject *p = self->_fPendingNextInfoList;
    if (p == Py_None || (PyList_Check(p) && PyList_GET_SIZE(p) == 0)) {
      PyObject *r = self->vtab->_AddToPendingList(self, Py_None, 0, 0);
      if (!r) goto done;
      Py_DECREF(r);
      SetObj(&self->_fNextScope, Py_None);
      out = Py_NewRef(Py_None);
      goto done;
    }
  }
  // For an empty leaf, the module scope, this is all the set-up there is, in both modes. Attribute
  // resolution on a module adds the implicit base later, when GetNextScope is asked what follows
  // the module.
  SetObj(&self->_fInfoForNextScope, record);
  if (PyUnicode_GET_LENGTH(leaf) == 0) {
    out = Py_NewRef(Py_None);
    goto done;
  }
  if (self->fLeafIsDefLine) {
    // A def line counts as a function scope without asking _IsDefScope, so it is not taken for a
    // class below.
    is_def_scope = 1;
  } else {
    is_def_scope = self->vtab->_IsDefScope(self, record, 0);
    if (is_def_scope == -2 && PyErr_Occurred()) goto done;
  }
  self->fLeafIsClass = is_def_scope ? 0 : 1;
  if (self->fLeafIsClass) {
    if (self->_fAttribResolution) {
      // The record must leave _fInfoForNextScope before the class queues are used, since GetNext
      // does not touch the pending list while that field is set. _InitForClassAttribResolution
      // queues the same record again if it is the class's own.
      SetObj(&self->_fInfoForNextScope, Py_None);
      PyObject *r = self->vtab->_InitForClassAttribResolution(self, record, 0);
      if (!r) goto done;
      Py_DECREF(r);
      SetObj(&self->_fNextScope, Py_None);
    }
  } else {
    // From inside a function, the names of classes around it are hidden, and this flag makes
    // GetNext do so. A def-line leaf does not set it, so the names of a class directly around the
    // def stay visible there.
    if (!self->fLeafIsDefLine) self->_fLexicalDefSeen = 1;
    if (self->_fAttribResolution) {
      SetObj(&self->_fInfoForNextScope, Py_None);
      // For attributes of a function object the function's own record is not given, since its
      // local names are not attributes. What is queued are the instance scopes of FunctionType.
      PyObject *r = self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 1, 0);
      if (!r) goto done;
      Py_DECREF(r);
      SetObj(&self->_fNextScope, Py_None);
    }
  }
  out = Py_NewRef(Py_None);
done:
  Py_XDECREF(record);
  Py_DECREF(leaf);
  return out;
}

// ===========================================================================
// Walk

int IsDefScope(Self *self, PyObject *bf, int) {
  // Returns 1, 0, or -2 with an exception set, a convention the callers test together with
  // PyErr_Occurred. The kind stored in the record decides where there is one; a kind of 0 leaves
  // the question open, and the engine's GetIsDef is asked with the record's scope name. None has
  // no kind and is an error.
  if (bf == Py_None) {
    NoneAttr("scope_kind");
    return -2;
  }
  if (RecordArg(bf) < 0) return -2;
  signed char kind = Rec(bf)->scope_kind;
  if (kind != 0)
    return kind == *gNf.kFunctionKind || kind == *gNf.kMethodKind || kind == *gNf.kUnboundMethodKind;
  if (self->_fEngine == Py_None) {
    NoneAttr("GetIsDef");
    return -2;
  }
  PyObject *for_scope = Obj(Rec(bf)->key) != Py_None && Rec(bf)->key ? Rec(bf)->key->for_scope : Py_None;
  PyObject *args[4] = {self->_fEngine, self->fLeafLoc, for_scope, self->_fCtx};
  return Truth(PyObject_VectorcallMethod(S("GetIsDef"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Returns the pair of the scope to visit after this one and its record, or None in second place
// when GetNext must fetch it. A pair of two Nones means the outward walk is over. The record
// argument is not used: the step depends on the name and the mode.
PyObject *GetNextScope(Self *self, PyObject *scope, PyObject *, int) {
  // The builtins are the outermost step, so nothing follows them.
  if (PyUnicode_Check(scope) && PyUnicode_Compare(scope, Builtins()) == 0) return PyTuple_Pack(2, Py_None, Py_None);
  if (!self->_fAttribResolution && PyUnicode_Check(scope) && PyUnicode_GET_LENGTH(scope) > 0) {
    PyObject *cur = Py_NewRef(scope);
    for (;;) {
      PyObject *parent = gNf.ParentScopeName(cur, 0);
      Py_DECREF(cur);
      if (!parent) return nullptr;
      // Reaching an empty or None parent means that the module comes next. Its record is left out
      // on purpose: GetNext then fetches it through _FetchScope, which also queues the module's
      // import-stars and package modules and handles a module without a record.
      if (parent == Py_None || IsEmptyStr(parent)) {
        Py_DECREF(parent);
        return PyTuple_Pack(2, *gNf.kModuleScopeName, Py_None);
      }
      PyObject *record = EngineGetBlockFact(self, self->fLeafLoc, parent);
      if (!record) {
        Py_DECREF(parent);
        return nullptr;
      }
      // A scope without a record is skipped and the climb goes on from its parent, so a gap in the
      // middle of the chain does not become a None step. The reference to parent moves into cur
      // for the next round.
      if (record == Py_None) {
        Py_DECREF(record);
        cur = parent;
        continue;
      }
      int d = self->vtab->_IsDefScope(self, record, 0);
      if (d == -2 && PyErr_Occurred()) {
        Py_DECREF(parent);
        Py_DECREF(record);
        return nullptr;
      }
      // Set as soon as a function is found around the current scope, one step before its record is
      // given. That does no harm to the function itself, since GetNext shows a function's names
      // whatever this flag says.
      if (d) self->_fLexicalDefSeen = 1;
      PyObject *r = PyTuple_Pack(2, parent, record);
      Py_DECREF(parent);
      Py_DECREF(record);
      return r;
    }
  }
  if (self->_fIncludeBuiltins) {
    namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "IsBuiltinLoc");
    if (!lc) return nullptr;
    // A leaf in the builtins module has just had that module as its last scope, so adding the
    // builtins step would give the same record twice.
    int b = namefacts::LocCacheVtab(lc)->IsBuiltinLoc(lc, self->fLeafLoc, 0);
    if (b == -2 && PyErr_Occurred()) return nullptr;
    if (!b) return PyTuple_Pack(2, Builtins(), Py_None);
  }
  if (!self->_fAttribResolution) return PyTuple_Pack(2, Py_None, Py_None);
  int inst = gNf.IsInstanceScope(self->fLeafScope, 0);
  if (inst == -2 && PyErr_Occurred()) return nullptr;
  if (!inst) {
    // Reached in attribute resolution after the module record of an empty leaf: the instance
    // scopes of ModuleType are queued, and GetNext gives them after the module's other extras. An
    // instance leaf is left out because its bases came with its scope list.
    PyObject *r = self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 0, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  return PyTuple_Pack(2, Py_None, Py_None);
}

// Callers read the current record and the two flags from the iterator after GetNext, so each step
// that gives a record or None sets the three together. The slot takes its own reference and the
// caller's stays untouched.
void SetCurrent(Self *self, PyObject *record, int names, int type_params) {
  SetObj(&self->fCurrBlockFact, record);
  self->fCurrIncludeNames = names;
  self->fCurrIncludeTypeParams = type_params;
}

// Checks a (location, scope name) pair or walk result.
int CheckPair(PyObject *p) {
  if (!PyTuple_Check(p)) {
    PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(p)->tp_name);
    return -1;
  }
  if (PyTuple_GET_SIZE(p) != 2) {
    PyErr_Format(PyExc_ValueError, "Expected a tuple of 2 items, got %zd", PyTuple_GET_SIZE(p));
    return -1;
  }
  return 0;
}

// The list must not be empty. The item is given a new reference before the slice is deleted,
// because the list may hold the last one.
PyObject *PopFront(PyObject *list) {
  PyObject *item = Py_NewRef(PyList_GET_ITEM(list, 0));
  if (PyList_SetSlice(list, 0, 1, nullptr) < 0) {
    Py_DECREF(item);
    return nullptr;
  }
  return item;
}

// Tries its sources in a fixed order: pending records, remaining classes, then the outward walk.
// The result is a record, None for a step without one, gExhausted at the end, or null on error.
// The end also resets the iterator, so a further call gives gExhausted again rather than
// restarting.
PyObject *GetNext(Self *self, int) {
  PyObject *pending = self->_fPendingNextInfoList;
  // Pending records wait while _fInfoForNextScope is set. For a method in a class, the extras of
  // the class are queued when its record is found, but the class itself is given first and the
  // extras only once the next step has no prefetched record. They still come before the module,
  // whose record is not prefetched.
  if (self->_fInfoForNextScope == Py_None && pending != Py_None && PyList_Check(pending) &&
      PyList_GET_SIZE(pending) > 0) {
    PyObject *item = PopFront(pending);
    if (!item) return nullptr;
    if (RecordArg(item) < 0) {
      Py_DECREF(item);
      return nullptr;
    }
    SetCurrent(self, item, 1, 0);
    return item;
  }
  PyObject *remaining = self->_fRemainingClassScopeList;
  if (remaining != Py_None && PyList_Check(remaining) && PyList_GET_SIZE(remaining) > 0) {
    Py_INCREF(remaining);
    PyObject *pair = PopFront(remaining);
    // Emptiness is noted right after the pop. Taking the last class queues the implicit base (type
    // for a Python 3 class), but the record of that last class is still returned by this call, so
    // the implicit base comes after the real ones.
    bool empty = PyList_GET_SIZE(remaining) == 0;
    Py_DECREF(remaining);
    if (!pair) return nullptr;
    if (empty) {
      PyObject *r = self->vtab->_AddNonInstanceScopeBasesToExtraList(self, 0, 0);
      if (!r) {
        Py_DECREF(pair);
        return nullptr;
      }
      Py_DECREF(r);
    }
    if (CheckPair(pair) < 0) {
      Py_DECREF(pair);
      return nullptr;
    }
    // Extras are not asked for: a class scope reached through the base list contributes its own
    // record alone.
    PyObject *record = self->vtab->_FetchScope(self, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), 0, 0);
    Py_DECREF(pair);
    if (!record) return nullptr;
    SetCurrent(self, record, 1, 0);
    return record;
  }
  if (self->_fNextScope == Py_None) {
    // Resetting at the end drops the engine, context and records at once, even if the caller keeps
    // the iterator. It also clears fCurrBlockFact, so the current record has to be read before the
    // call that ends the walk.
    PyObject *r = self->vtab->_Init(self, Py_None, Py_None, Py_None, Py_None, 0, 0, 0, 0, Py_None, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
    return Py_NewRef(gExhausted);
  }
  PyObject *next_scope = Py_NewRef(self->_fNextScope);
  PyObject *record;
  if (self->_fInfoForNextScope != Py_None) {
    // The reference moves from the field into record, and the field gets a new None in its place,
    // so nothing is released here. Clearing it also opens the way for pending records on a later
    // call.
    record = self->_fInfoForNextScope;
    self->_fInfoForNextScope = Py_NewRef(Py_None);
  } else {
    record = self->vtab->_FetchScope(self, self->fLeafLoc, next_scope, 1, 0);
    if (!record) {
      Py_DECREF(next_scope);
      return nullptr;
    }
  }
  int names, type_params;
  // The two flags tell the caller what of the record counts. A missing record shows nothing, and a
  // module shows names but has no type parameters.
  if (record == Py_None) {
    names = type_params = 0;
  } else if (Rec(record)->key && Obj(Rec(record)->key) != Py_None && IsEmptyStr(Rec(record)->key->for_scope)) {
    // An empty scope name in the key marks the module's record, whose names are visible whatever
    // functions or classes lie between it and the leaf.
    names = 1;
    type_params = 0;
  } else if (self->fLeafIsDefLine && PyUnicode_Check(next_scope) && PyUnicode_Check(self->fLeafScope) &&
             PyUnicode_GET_LENGTH(next_scope) + PyUnicode_GET_LENGTH(*gNf._kDotLineScopeName) ==
                 PyUnicode_GET_LENGTH(self->fLeafScope)) {
    // This holds for the first step of a def-line leaf alone: with a suffix of k characters and a
    // leaf of n + k, the scope of length n is the function itself, and every scope further out is
    // shorter. The function's locals are not visible on its def line, but its type parameters are.
    names = 0;
    type_params = 1;
  } else {
    int d = self->vtab->_IsDefScope(self, record, 0);
    if (d == -2 && PyErr_Occurred()) {
      Py_DECREF(record);
      Py_DECREF(next_scope);
      return nullptr;
    }
    // A class shows its names only while no function lies between it and the leaf. For code in
    // method m of class C, the set-up has marked m as a function, so C comes out with names 0 and
    // type parameters 1; for code directly in the body of C, both are 1.
    names = d || !self->_fLexicalDefSeen;
    type_params = 1;
  }
  SetCurrent(self, record, names, type_params);
  if (self->_fLeafOnly) {
    Py_DECREF(next_scope);
    // Only the outward walk is cut off here. Extras of the leaf that are already pending, such as
    // its import-stars, are still given by the following calls.
    SetObj(&self->_fNextScope, Py_None);
    return record;
  }
  PyObject *walk = self->vtab->_GetNextScope(self, next_scope, record, 0);
  Py_DECREF(next_scope);
  if (!walk || CheckPair(walk) < 0) {
    Py_XDECREF(walk);
    Py_DECREF(record);
    return nullptr;
  }
  PyObject *ns = PyTuple_GET_ITEM(walk, 0), *nr = PyTuple_GET_ITEM(walk, 1);
  if ((ns != Py_None && !PyUnicode_Check(ns)) || RecordArg(nr) < 0) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(ns)->tp_name);
    Py_DECREF(walk);
    Py_DECREF(record);
    return nullptr;
  }
  SetObj(&self->_fNextScope, ns);
  SetObj(&self->_fInfoForNextScope, nr);
  // GetNextScope reads the record straight from the engine, which queues nothing, so the extras
  // are added here. A module or builtins step has None in this place and gets its extras from
  // _FetchScope instead; no scope has them queued twice this way.
  if (nr != Py_None) {
    PyObject *r = self->vtab->_AddExtraToPendingList(self, nr, 0);
    if (!r) {
      Py_DECREF(walk);
      Py_DECREF(record);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(walk);
  return record;
}

PyObject *Done(Self *self, int) {
  // The reset comes before the iterator goes back to the pool, so a pooled iterator does not keep
  // an engine, context or records alive. After this call the object may be given to another caller
  // by BlockFactIter and must not be used through the old reference.
  PyObject *r = self->vtab->_Init(self, Py_None, Py_None, Py_None, Py_None, 0, 0, 0, 0, Py_None, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  if (KeepUnused(gUnusedBlockFactIters, Obj(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ===========================================================================
// Attribute resolution and implicit bases

PyObject *AddInstanceScopesToExtraList(Self *self, PyObject *loc, PyObject *leaf_scope, PyObject *fallback, int) {
  // Appends the scope list the engine computes for an instance to the pending list, after what is
  // already queued. None from the engine queues nothing. With _fLeafOnly the list is cut to its
  // first entry: of three scopes, one remains.
  if (self->_fEngine == Py_None) return NoneAttr("_GetInstanceScopeList");
  PyObject *engine = Py_NewRef(self->_fEngine);
  PyObject *list =
      deducecore::CoreVtab(Core(engine))->_GetInstanceScopeList(Core(engine), loc, leaf_scope, fallback, self->_fCtx, 0);
  Py_DECREF(engine);
  if (!list) return nullptr;
  if (list == Py_None) return list;
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(list)->tp_name);
    Py_DECREF(list);
    return nullptr;
  }
  if (self->_fLeafOnly && PyList_GET_SIZE(list) > 1 &&
      PyList_SetSlice(list, 1, PyList_GET_SIZE(list), nullptr) < 0) {
    Py_DECREF(list);
    return nullptr;
  }
  int rc;
  if (self->_fPendingNextInfoList == Py_None) {
    // A copy is taken because GetNext removes items from the front of the pending list, and
    // sharing the engine's list would shrink that one too.
    PyObject *copy = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
    rc = copy ? 0 : -1;
    if (copy) Py_XSETREF(self->_fPendingNextInfoList, copy);
  } else {
    PyObject *p = Pending(self);
    rc = p ? PyList_SetSlice(p, PyList_GET_SIZE(p), PyList_GET_SIZE(p), list) : -1;
  }
  Py_DECREF(list);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// The (loc, scope name) pair of a class's details; null with the error set.
PyObject *DetailsPair(PyObject *details) {
  // Reads the location from the class's primary info and the scope name from the details. None
  // details or a missing primary are errors, while a missing location or scope name becomes None
  // in the pair.
  if (details == Py_None) return NoneAttr("fPrimarySingle");
  if (ResultType(details, gDc.classDetailsType) < 0) return nullptr;
  auto *cd = reinterpret_cast<deducecore::CClassDetails *>(details);
  PyObject *primary = cd->fPrimarySingle;
  if (!primary || primary == Py_None) return NoneAttr("loc");
  if (ResultType(primary, gNf.CSingleResolvedInfo) < 0) return nullptr;
  PyObject *loc = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(primary)->loc;
  return PyTuple_Pack(2, loc ? loc : Py_None, cd->fDefinedScopeName ? cd->fDefinedScopeName : Py_None);
}

// Splits a class lookup into the class itself and its bases. The pending list gets the record at
// hand when it is the class's own, and _fRemainingClassScopeList gets location and scope pairs,
// which GetNext fetches one by one only as far as the caller goes on.
PyObject *InitForClassAttribResolution(Self *self, PyObject *info, int) {
  if (info == Py_None) return NoneAttr("key");
  if (RecordArg(info) < 0) return nullptr;
  PyObject *remaining = PyList_New(0);
  if (!remaining) return nullptr;
  // The field takes over the only reference. The extra one taken further down keeps the list alive
  // while comparisons and queueing run, in case the field is replaced meanwhile.
  Py_XSETREF(self->_fRemainingClassScopeList, remaining);
  if (self->_fEngine == Py_None) return NoneAttr("_fTypingSupportImpl");
  blockfact::CBlockFactKey *key = Rec(info)->key;
  if (!key || Obj(key) == Py_None) return NoneAttr("for_loc");
  PyObject *typing = PyObject_GetAttr(self->_fEngine, S("_fTypingSupportImpl"));
  if (!typing) return nullptr;
  PyObject *args[4] = {typing, key->for_loc, key->for_scope, self->_fCtx};
  PyObject *details =
      PyObject_VectorcallMethod(S("GetClassDetailsByName"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(typing);
  if (!details) return nullptr;
  // No details means that the class is not known by that name. The remaining list stays empty, so
  // this adds nothing to the walk.
  if (details == Py_None) return details;
  PyObject *out = nullptr;
  Py_INCREF(remaining);
  PyObject *pair = DetailsPair(details);
  if (pair) {
    int same_loc = PyObject_RichCompareBool(Rec(info)->loc, PyTuple_GET_ITEM(pair, 0), Py_EQ);
    int same = same_loc;
    // The scope names are compared only if the locations agree. If the details name the same place
    // as the record, the record is reused and queued together with its extras; if they point
    // elsewhere, that pair is put first among the scopes to fetch.
    if (same_loc == 1) same = PyObject_RichCompareBool(key->for_scope, PyTuple_GET_ITEM(pair, 1), Py_EQ);
    if (same < 0) goto done;
    if (same) {
      PyObject *r = self->vtab->_AddToPendingList(self, info, 1, 0);
      if (!r) goto done;
      Py_DECREF(r);
    } else if (PyList_Append(remaining, pair) < 0) {
      goto done;
    }
    if (!self->_fLeafOnly) {
      PyObject *bases = reinterpret_cast<deducecore::CClassDetails *>(details)->fBaseDetailsList;
      if (!bases || bases == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        goto done;
      }
      PyObject *seq = PySequence_Fast(bases, "fBaseDetailsList is not a sequence");
      if (!seq) goto done;
      // Bases follow in the order of the details list, and that is the order in which GetNext
      // gives them. The loop rereads the size on each round, since making a pair checks types and
      // may raise in the middle.
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
        PyObject *bp = DetailsPair(PySequence_Fast_GET_ITEM(seq, i));
        if (!bp || tvb::AppendNew(remaining, bp) < 0) {
          Py_DECREF(seq);
          goto done;
        }
      }
      Py_DECREF(seq);
    }
    out = Py_NewRef(Py_None);
  }
done:
  Py_XDECREF(pair);
  Py_DECREF(remaining);
  Py_DECREF(details);
  return out;
}

// Queues the instance scopes of class `name` of the module at `loc`.
int QueueTypeInstances(Self *self, PyObject *loc, const char *name) {
  // Takes over the reference to loc and accepts the direct result of a location call: null is
  // passed on as an error, and None, a module that has no location, queues nothing and is no
  // failure.
  if (!loc) return -1;
  int rc = 0;
  if (loc != Py_None) {
    PyObject *cls = PyUnicode_FromString(name);
    PyObject *inst = cls ? gNf.GetInstanceNameForClass(cls, 0) : nullptr;
    Py_XDECREF(cls);
    PyObject *r = inst ? self->vtab->_AddInstanceScopesToExtraList(self, loc, inst, Py_None, 0) : nullptr;
    Py_XDECREF(inst);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  Py_DECREF(loc);
  return rc;
}

// Adds the attributes an object has through the type of its kind: ModuleType for an empty leaf,
// FunctionType when is_def is set, otherwise the metaclass. An empty leaf is tested first and wins
// over is_def. In leaf-only mode nothing is added, as these scopes lie beyond the leaf.
PyObject *AddNonInstanceScopeBasesToExtraList(Self *self, int is_def, int) {
  if (self->_fLeafOnly) Py_RETURN_NONE;
  PyObject *leaf = self->fLeafScope;
  if (!PyUnicode_Check(leaf)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(leaf)->tp_name);
    return nullptr;
  }
  namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "GetTypesLoc");
  if (!lc) return nullptr;
  // LocCacheOf's result is borrowed here, and queueing calls back into the engine several times,
  // so the cache is held until the last of these calls is done.
  Py_INCREF(Obj(lc));
  int rc = 0;
  auto *vt = namefacts::LocCacheVtab(lc);
  if (PyUnicode_GET_LENGTH(leaf) == 0) {
    rc = QueueTypeInstances(self, vt->GetTypesLoc(lc, 0), "ModuleType");
  } else if (is_def) {
    rc = QueueTypeInstances(self, vt->GetTypesLoc(lc, 0), "FunctionType");
  } else {
    int major = vt->GetPythonMajorVersion(lc, 0);
    if (major == -1 && PyErr_Occurred()) {
      rc = -1;
    } else {
      // Python 2 has old-style classes as well, so major version 2 queues ClassType and then type,
      // while 3 queues type alone. A failure with ClassType leaves rc at -1 and skips the second
      // step.
      if (major <= 2) rc = QueueTypeInstances(self, vt->GetTypesLoc(lc, 0), "ClassType");
      if (rc == 0) rc = QueueTypeInstances(self, vt->GetBuiltinLoc(lc, 0), "type");
    }
  }
  Py_DECREF(Obj(lc));
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ===========================================================================
// Fetching records

PyObject *FetchBuiltins(Self *self, int) {
  // A None location, meaning no builtins module was found, is returned as the result, which gives
  // a None step in the walk. The record is read straight from the engine, so the builtins add no
  // import-stars or package modules.
  namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "GetBuiltinLoc");
  if (!lc) return nullptr;
  PyObject *bl = namefacts::LocCacheVtab(lc)->GetBuiltinLoc(lc, 0);
  if (!bl || bl == Py_None) return bl;
  PyObject *r = EngineGetBlockFact(self, bl, *gNf.kModuleScopeName);
  Py_DECREF(bl);
  return r;
}

// The module's LeafScopeNameHasIndex of a scope name: 1, 0, or -2 with an
// exception set.
int LeafHasIndex(PyObject *scope) {
  // Goes through the Python-level namefacts object of the module, so a failed attribute read ends
  // as -2 like a failed call.
  PyObject *nf = PyObject_GetAttr(gModule, S("namefacts"));
  int has = nf ? Truth(PyObject_CallMethodOneArg(nf, S("LeafScopeNameHasIndex"), scope)) : -2;
  Py_XDECREF(nf);
  return has < 0 ? -2 : has;
}

// Fetches one scope and decides what to do when the engine has no record: a name without an index
// is retried with numbered names, an empty name may still stand for a package, and otherwise None
// is the answer. With add_extra the record's stars and package modules are queued before it is
// returned; the caller gives the record first.
PyObject *FetchScope(Self *self, PyObject *loc, PyObject *scope, int add_extra, int) {
  if (scope != Py_None && !PyUnicode_Check(scope)) {
    PyErr_Format(PyExc_TypeError, "Argument 'scope' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(scope)->tp_name);
    return nullptr;
  }
  if (scope != Py_None && PyUnicode_Compare(scope, Builtins()) == 0) return self->vtab->_FetchBuiltins(self, 0);
  if (loc == Py_None) Py_RETURN_NONE;
  PyObject *info = EngineGetBlockFact(self, loc, scope);
  if (!info) return nullptr;
  if (info == Py_None) {
    if (scope == Py_None) return info;
    if (PyUnicode_GET_LENGTH(scope) > 0) {
      int has = LeafHasIndex(scope);
      if (has == -2) {
        Py_DECREF(info);
        return nullptr;
      }
      // A name without an index may stand for several definitions, so the numbered forms are
      // tried. A name that has one already is exact, and None is final; this also ends the
      // exchange between the two fetch methods.
      if (!has) {
        Py_DECREF(info);
        return self->vtab->_FetchNonGlobalNoIndexScope(self, loc, scope, add_extra, 0);
      }
      return info;
    }
    PyObject *url = PyObject_GetAttr(loc, S("fUrl"));
    if (!url) {
      Py_DECREF(info);
      return nullptr;
    }
    int is_init = 0;
    if (PyUnicode_Check(url)) {
      Py_ssize_t n = PyUnicode_GET_LENGTH(url);
      // Looks only at the last part of the URL. In a/b/__init__.py the last slash is at 3, so the
      // prefix test starts at 4 and succeeds; without a slash the search gives -1 and the test
      // starts at 0. A result of -2 is an error and must not be taken for a position.
      Py_ssize_t slash = PyUnicode_FindChar(url, '/', 0, n, -1);
      if (slash == -2) {
        Py_DECREF(url);
        Py_DECREF(info);
        return nullptr;
      }
      is_init = PyUnicode_Tailmatch(url, S("__init__"), slash + 1, n, -1) == 1;
    }
    Py_DECREF(url);
    // A package whose __init__ has no record still has modules in its directory. They are queued
    // with None as the init record, so no star filter applies to them, and the call itself still
    // answers None.
    if (is_init) {
      PyObject *r = self->vtab->_AddImplicitPackageInfoToExtraList(self, loc, Py_None, 0);
      if (!r) {
        Py_DECREF(info);
        return nullptr;
      }
      Py_DECREF(r);
    }
    return info;
  }
  // Marks the module as already visited for stars. If a has from b import * and b has from a
  // import *, the walk that began in a finds a's pair here and does not queue a again from b.
  if (scope != Py_None && PyUnicode_GET_LENGTH(scope) == 0) {
    PyObject *pairs = PairsSeen(self);
    PyObject *pair = pairs ? PyTuple_Pack(2, loc, *gNf.kWildcardScope) : nullptr;
    int rc = pair ? PySet_Add(pairs, pair) : -1;
    Py_XDECREF(pair);
    if (rc < 0) {
      Py_DECREF(info);
      return nullptr;
    }
  }
  if (add_extra) {
    PyObject *r = self->vtab->_AddExtraToPendingList(self, info, 0);
    if (!r) {
      Py_DECREF(info);
      return nullptr;
    }
    Py_DECREF(r);
  }
  return info;
}

// Looks for the scope under the indexes 0, 1, 2 and so on until one has no record. The first
// record is returned and the later ones are queued, so with records for 0 and 1 but none for 2,
// the caller gets 0 now and 1 through the pending list. A gap ends the search: a record for 3
// would not be reached.
PyObject *FetchNonGlobalNoIndexScope(Self *self, PyObject *loc, PyObject *scope, int add_extra, int) {
  if (scope == Py_None || !PyUnicode_Check(scope)) {
    PyErr_Format(PyExc_TypeError, "Argument 'scope' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(scope)->tp_name);
    return nullptr;
  }
  if (PyUnicode_GET_LENGTH(scope) == 0) Py_RETURN_NONE;
  PyObject *split = gNf.SplitScopeNameFromSuffixes(scope, 0);
  if (!split) return nullptr;
  if (!PyTuple_Check(split) || PyTuple_GET_SIZE(split) != 3) {
    Py_DECREF(split);
    PyErr_SetString(PyExc_TypeError, "SplitScopeNameFromSuffixes gave no 3-tuple");
    return nullptr;
  }
  // Both parts are borrowed from the tuple, so split must stay alive until the loop has made its
  // last name.
  PyObject *base = PyTuple_GET_ITEM(split, 0), *subs = PyTuple_GET_ITEM(split, 2);
  PyObject *first = nullptr;
  for (long i = 0;; i++) {
    PyObject *index = PyLong_FromLong(i);
    PyObject *name = index ? gNf.AppendScopeSuffixes(base, index, subs, 0) : nullptr;
    Py_XDECREF(index);
    if (!name) goto fail;
    if (i == 0) {
      // A name whose last part still reads as carrying no index (an
      // unbalanced bracket or quote before the suffix, as damaged stored
      // bytes can hold) would come back here without end: none is found.
      int has = LeafHasIndex(name);
      if (has != 1) {
        Py_DECREF(name);
        if (has == -2) goto fail;
        Py_DECREF(split);
        Py_RETURN_NONE;
      }
    }
    // Only the first fetch queues its extras itself, because its record is returned directly. For
    // later ones _AddToPendingList adds them after the record; asking for them here would put the
    // extras ahead of the record they belong to.
    PyObject *info = self->vtab->_FetchScope(self, loc, name, i == 0 ? add_extra : 0, 0);
    Py_DECREF(name);
    if (!info) goto fail;
    if (i == 0) {
      // The reference moves into first, and that includes None: if index 0 has no record, None is
      // returned and no higher index is tried.
      first = info;
      if (first == Py_None) break;
      continue;
    }
    if (info == Py_None) {
      Py_DECREF(info);
      break;
    }
    PyObject *r = self->vtab->_AddToPendingList(self, info, add_extra, 0);
    Py_DECREF(info);
    if (!r) goto fail;
    Py_DECREF(r);
  }
  Py_DECREF(split);
  return first;
fail:
  Py_XDECREF(first);
  Py_DECREF(split);
  return nullptr;
}

// The record goes into the list before its extras, and the order of the list is the order of
// lookup, so a name defined in the record is met before the same name from one of its
// import-stars. None may be queued as an empty step, but not together with add_extra.
PyObject *AddToPendingList(Self *self, PyObject *info, int add_extra, int) {
  if (RecordArg(info) < 0) return nullptr;
  PyObject *p = Pending(self);
  if (!p || PyList_Append(p, info) < 0) return nullptr;
  if (add_extra) return self->vtab->_AddExtraToPendingList(self, info, 0);
  Py_RETURN_NONE;
}

// The info bytes of "*" in a record (new reference: bytes or None).
PyObject *StarBytes(PyObject *info) {
  if (info == Py_None) return NoneAttr("GetInfoBytes");
  return blockfact::GetInfoBytes(Rec(info), S("*"), Py_None, 0);
}

// Queues what a record brings along but does not queue the record itself. Import-stars come first,
// then the modules of the package when the record is that of a module scope. None is an error
// here, so callers test for it before the call.
PyObject *AddExtraToPendingList(Self *self, PyObject *info, int) {
  if (RecordArg(info) < 0) return nullptr;
  if (info == Py_None) return NoneAttr("GetInfoBytes");
  Py_INCREF(info);
  PyObject *out = nullptr;
  // The skip flag covers stars alone. The package part below runs either way.
  if (!self->_fSkipImportStar) {
    PyObject *star = StarBytes(info);
    if (!star) goto done;
    bool has = star != Py_None;
    Py_DECREF(star);
    if (has) {
      PyObject *r = self->vtab->_AddImportStarInfoToExtraList(self, info, 0);
      if (!r) goto done;
      Py_DECREF(r);
    }
  }
  {
    blockfact::CBlockFactKey *key = Rec(info)->key;
    if (!key || Obj(key) == Py_None) {
      NoneAttr("for_scope");
      goto done;
    }
    if (!PyUnicode_Check(key->for_scope)) {
      PyErr_SetString(PyExc_TypeError, "the record's scope name is not a str");
      goto done;
    }
    // Package modules belong to a module's namespace, so records of functions and classes, whose
    // scope names are not empty, stop here.
    if (PyUnicode_GET_LENGTH(key->for_scope) == 0) {
      PyObject *r = self->vtab->_AddImplicitPackageInfoToExtraList(self, Rec(info)->loc, info, 0);
      if (!r) goto done;
      Py_DECREF(r);
    }
  }
  out = Py_NewRef(Py_None);
done:
  Py_DECREF(info);
  return out;
}

// ===========================================================================
// Import-star and implicit package extras

// Hands an info-bytes iterator back (Done) in any case. An exception
// already pending stays the one raised; -1 only when Done itself failed
// with nothing pending.
int HandBack(CInfoBytesIter *ib) {
  PyObject *et, *ev, *etb;
  // Fetching also clears the error state, so Done runs without an exception pending and its own
  // failure can be told apart from the earlier one.
  PyErr_Fetch(&et, &ev, &etb);
  PyObject *r = ib->vtab->Done(ib, 0);
  if (r) {
    Py_DECREF(r);
    PyErr_Restore(et, ev, etb);
    return 0;
  }
  if (et) {
    PyErr_Clear();
    PyErr_Restore(et, ev, etb);
    return 0;
  }
  return -1;
}

// One from-import info of a star compound (steps 5-14). 0 / -1.
int HandleStarInfo(Self *self, PyObject *info, PyObject *ib) {
  // Resolves the module of one star import and queues its record, then the records behind that
  // module's own stars, then its package's modules. This depth-first order is the lookup order. A
  // target that cannot be found does not fail the walk.
  if (!PyBytes_Check(ib)) {
    PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(ib)->tp_name);
    return -1;
  }
  const char *data = PyBytes_AS_STRING(ib);
  Py_ssize_t n = PyBytes_GET_SIZE(ib), plen = *gNf.kPrefixLen;
  if (Asserts()) {
    PyObject *pre = *gNf.kFromImportPrefix;
    if (n < PyBytes_GET_SIZE(pre) || memcmp(data, PyBytes_AS_STRING(pre), PyBytes_GET_SIZE(pre)) != 0)
      return tvb::RaiseAssertion();
  }
  // The module name runs from the end of the prefix to the first blank. With a prefix of p bytes
  // and the name pkg.mod, the blank is at p + 7 and seven bytes are decoded. No blank, or one
  // inside the prefix, means there is no name to follow, and the entry is passed over.
  const void *blank = memchr(data, ' ', static_cast<size_t>(n));
  if (!blank) return 0;
  Py_ssize_t pos = static_cast<const char *>(blank) - data;
  if (pos < plen) return 0;
  PyObject *mod_name = PyUnicode_DecodeUTF8(data + plen, pos - plen, nullptr);
  if (!mod_name) return -1;
  PyObject *info_loc = Rec(info)->loc;
  int rc = -1;
  PyObject *imp_loc = nullptr, *pair = nullptr;
  if (self->_fEngine == Py_None) {
    NoneAttr("GetLocForNameInImportNamespace");
    goto done;
  }
  {
    PyObject *engine = Py_NewRef(self->_fEngine);
    deducecore::CtxOpt opt{1, self->_fCtx};
    imp_loc = deducecore::CoreVtab(Core(engine))->GetLocForNameInImportNamespace(Core(engine), mod_name, info_loc,
                                                                                  0, &opt);
    Py_DECREF(engine);
  }
  if (!imp_loc) goto done;
  if (imp_loc == Py_None) {
    // These two are platform modules, of which at most one exists on a given system. When a
    // standard library module star-imports the other one, as os does, its absence is expected and
    // must not make the result incomplete. In other modules it is treated like any missing import.
    if (PyUnicode_CompareWithASCIIString(mod_name, "nt") == 0 ||
        PyUnicode_CompareWithASCIIString(mod_name, "posix") == 0) {
      namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "IsStdlibModule");
      if (!lc) goto done;
      int std = namefacts::LocCacheVtab(lc)->IsStdlibModule(lc, info_loc, 0);
      if (std == -2 && PyErr_Occurred()) goto done;
      if (std) {
        rc = 0;
        goto done;
      }
    }
    PyObject *ctx = self->_fCtx;
    if (ctx == Py_None) {
      NoneAttr("MarkAsIncomplete");
      goto done;
    }
    Py_INCREF(ctx);
    PyObject *reason = PyObject_GetAttr(ctx, S("kMissingImportStar"));
    // A name could have come from the module that was not found, so the context is told that the
    // answer may be incomplete. The None queued below gives the caller a step without a record at
    // the same place in the order.
    PyObject *r = reason ? PyObject_CallMethodOneArg(ctx, S("MarkAsIncomplete"), reason) : nullptr;
    Py_XDECREF(reason);
    Py_DECREF(ctx);
    if (!r) goto done;
    Py_DECREF(r);
    PyObject *p = Pending(self);
    if (!p || PyList_Append(p, Py_None) < 0) goto done;
    rc = 0;
    goto done;
  }
  pair = PyTuple_Pack(2, imp_loc, *gNf.kWildcardScope);
  if (!pair) goto done;
  {
    PyObject *pairs = PairsSeen(self);
    if (!pairs) goto done;
    int seen = PySet_Contains(pairs, pair);
    if (seen < 0) goto done;
    if (seen) {
      rc = 0;
      goto done;
    }
    // The pair is added before the target's own stars are followed. Adding it afterwards would let
    // two modules that star-import each other recurse until the depth guard stops them.
    if (PySet_Add(pairs, pair) < 0) goto done;
  }
  {
    PyObject *star_info = self->vtab->_GetBlockFactForImportStar(self, imp_loc, info, 0);
    if (!star_info) goto done;
    PyObject *p = Pending(self);
    // None is queued too: a target that was located but has no record still shows up as an empty
    // step.
    if (!p || PyList_Append(p, star_info) < 0) {
      Py_DECREF(star_info);
      goto done;
    }
    if (!self->_fSkipImportStar && star_info != Py_None) {
      PyObject *star = StarBytes(star_info);
      if (!star) {
        Py_DECREF(star_info);
        goto done;
      }
      bool has = star != Py_None;
      Py_DECREF(star);
      if (has) {
        // The narrowed copy is passed on, not the engine's record, so the names already filtered
        // out stay out for modules further down the chain of stars.
        PyObject *r = self->vtab->_AddImportStarInfoToExtraList(self, star_info, 0);
        if (!r) {
          Py_DECREF(star_info);
          goto done;
        }
        Py_DECREF(r);
      }
    }
    // A target not scanned yet tells nothing of what its star lets through:
    // its package's modules wait for its record.
    PyObject *r = star_info == Py_None ? Py_NewRef(Py_None)
                                       : self->vtab->_AddImplicitPackageInfoToExtraList(self, imp_loc, star_info, 0);
    Py_DECREF(star_info);
    if (!r) goto done;
    Py_DECREF(r);
  }
  rc = 0;
done:
  Py_XDECREF(pair);
  Py_XDECREF(imp_loc);
  Py_DECREF(mod_name);
  return rc;
}

// Goes through the from-import entries stored under the star name and gives each to
// HandleStarInfo, which calls back here for a target with stars of its own. The caller should have
// checked that the record has such an entry: without one this does nothing, or raises when
// assertions are on.
PyObject *AddImportStarInfoToExtraList(Self *self, PyObject *info, int) {
  if (RecordArg(info) < 0) return nullptr;
  PyObject *star = StarBytes(info);
  if (!star) return nullptr;
  if (star == Py_None) {
    Py_DECREF(star);
    if (Asserts()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  if (!Pending(self)) {
    Py_DECREF(star);
    return nullptr;
  }
  // Chains of stars recurse through this method, so the depth is counted as for Python calls and a
  // very long chain raises instead of overflowing the stack. From here on there is a single way
  // out, because the guard must be left exactly once.
  if (tvb::EnterDeepCall(" while following import-stars")) {
    Py_DECREF(star);
    return nullptr;
  }
  Py_INCREF(info);
  // The filter limits the iterator to from-import entries, the kind whose text HandleStarInfo
  // knows how to read.
  PrefixFilterOpt opt{1, gFromImportKindFilter};
  PyObject *it = InfoBytesIter(star, Rec(info)->loc, *gNf.kModuleScopeName, self->_fEngine, self->_fCtx, 0, &opt);
  Py_DECREF(star);
  int ok = it ? 0 : -1;
  if (it) {
    auto *ib = reinterpret_cast<CInfoBytesIter *>(it);
    for (;;) {
      int adv = ib->vtab->AdvanceToNext(ib, 0);
      if (adv == -2) {
        ok = -1;
        break;
      }
      if (adv == 0) break;
      PyObject *cur = ib->vtab->GetCurrentInfoBytes(ib, 0);
      int rc = cur ? HandleStarInfo(self, info, cur) : -1;
      Py_XDECREF(cur);
      if (rc < 0) {
        ok = -1;
        break;
      }
    }
    // The inner iterator is handed back on success and on failure alike, and the error that ended
    // the loop stays the one reported.
    if (HandBack(ib) < 0) ok = -1;
    Py_DECREF(it);
  }
  Py_DECREF(info);
  Py_LeaveRecursiveCall();
  if (ok < 0) return nullptr;
  Py_RETURN_NONE;
}

// Whether the first value can be read as a sequence of strings: iterable
// values go to IsSequenceOfStrings, others are not sequences. 1 / 0 / -1.
int FirstIsSequenceOfStrings(PyObject *v) {
  if (!PySequence_Check(v) && !Py_TYPE(v)->tp_iter) return 0;
  return textkit::api.IsSequenceOfStrings(v, 0);
}

// The literal values the value finder knows for the `__all__` of the module
// at `loc` (a new list), or null.
PyObject *AllValuesOf(Self *self, PyObject *loc) {
  // Reads the engine's value finder directly, without testing the engine for None, so a caller
  // must have used the engine successfully before. The name is the module's top-level __all__,
  // looked up under the current context.
  PyObject *vf = Core(self->_fEngine)->fValueFinder;
  if (!vf || vf == Py_None) return NoneAttr("FindValues");
  PyObject *fs = gNf.FullyScopedName(loc, *gNf.kModuleScopeName, S("__all__"), 0);
  if (!fs) return nullptr;
  PyObject *args[3] = {vf, fs, self->_fCtx};
  Py_INCREF(vf);
  PyObject *values = PyObject_VectorcallMethod(S("FindValues"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(vf);
  Py_DECREF(fs);
  return values;
}

// A new set of the names of `names` that do not start with '_', or null.
PyObject *PublicNames(PyObject *names) {
  // Names may be str or bytes. The length is tested before the first character is read, so an
  // empty name is kept rather than read out of bounds: of a, _b and the empty name, only _b is
  // dropped.
  PyObject *out = PySet_New(nullptr);
  PyObject *it = out ? PyObject_GetIter(names) : nullptr;
  if (!it) {
    Py_XDECREF(out);
    return nullptr;
  }
  while (PyObject *n = PyIter_Next(it)) {
    bool priv = PyUnicode_Check(n) ? PyUnicode_GET_LENGTH(n) > 0 && PyUnicode_READ_CHAR(n, 0) == '_'
                                   : PyBytes_Check(n) && PyBytes_GET_SIZE(n) > 0 && PyBytes_AS_STRING(n)[0] == '_';
    int rc = priv ? 0 : PySet_Add(out, n);
    Py_DECREF(n);
    if (rc < 0) {
      Py_DECREF(it);
      Py_DECREF(out);
      return nullptr;
    }
  }
  Py_DECREF(it);
  // PyIter_Next gives null both at the end and on an error, so only the error state tells whether
  // the set is complete.
  if (PyErr_Occurred()) Py_CLEAR(out);
  return out;
}

// Whether the module whose top-level record is `rec` (at `loc`) reads its
// own `__all__` there: `__all__ += [...]`, `__all__.extend(...)` add to the
// list after the assignment the value finder reads, so that list is not all
// of it. Reads under a condition that does not hold count for nothing.
// 1 / 0 / -1.
int ExtendsItsAll(Self *self, PyObject *rec, PyObject *loc) {
  if (rec == Py_None) return 0;
  PyObject *ibytes = blockfact::GetInfoBytes(Rec(rec), S("__all__"), Py_None, 0);
  if (!ibytes) return -1;
  if (ibytes == Py_None) {
    Py_DECREF(ibytes);
    return 0;
  }
  PrefixFilterOpt opt{1, gGetKindFilter};
  PyObject *it = InfoBytesIter(ibytes, loc, *gNf.kModuleScopeName, self->_fEngine, self->_fCtx, 0, &opt);
  Py_DECREF(ibytes);
  if (!it) return -1;
  auto *ib = reinterpret_cast<CInfoBytesIter *>(it);
  // One entry is enough to answer, so the iterator advances a single time. A position found means
  // that __all__ is read somewhere, and the caller then treats the known list as incomplete.
  int adv = ib->vtab->AdvanceToNext(ib, 0);
  int out = adv == -2 ? -1 : adv > 0;
  if (HandBack(ib) < 0) out = -1;
  Py_DECREF(it);
  return out;
}

// Whether the first of `values` names the module's exports: 1 / 0 / -1.
int FirstListsNames(PyObject *values) {
  // Only the first value is looked at, as in GetBlockFactForImportStar. None and an empty list of
  // values both mean that no usable __all__ is known.
  Py_ssize_t nv = values == Py_None ? 0 : PyObject_Length(values);
  if (nv <= 0) return nv < 0 ? -1 : 0;
  PyObject *first = PySequence_GetItem(values, 0);
  if (!first) return -1;
  int seq = FirstIsSequenceOfStrings(first);
  Py_DECREF(first);
  return seq;
}

// Returns a copy of the target module's record that carries the names allowed through the chain of
// stars so far, narrowed by the target's own __all__. No set at all means no restriction by name.
// A target without a record is answered with None before __all__ is looked up.
PyObject *GetBlockFactForImportStar(Self *self, PyObject *imp_loc, PyObject *info, int) {
  if (RecordArg(info) < 0) return nullptr;
  PyObject *mod_info = EngineGetBlockFact(self, imp_loc, *gNf.kModuleScopeName);
  if (!mod_info || mod_info == Py_None) return mod_info;
  PyObject *out = nullptr, *values = nullptr, *all_set = nullptr;
  values = AllValuesOf(self, imp_loc);
  if (!values) goto done;
  if (info == Py_None) {
    NoneAttr("import_all_set");
    goto done;
  }
  if (Rec(info)->import_all_set && Rec(info)->import_all_set != Py_None) {
    // A copy of the set, because it is narrowed in place below and the importing record must keep
    // its own for its other stars.
    all_set = PySet_New(Rec(info)->import_all_set);
    if (!all_set) goto done;
  } else {
    all_set = Py_NewRef(Py_None);
  }
  {
    Py_ssize_t nv = values == Py_None ? 0 : PyObject_Length(values);
    if (nv < 0) goto done;
    PyObject *first = nv > 0 ? PySequence_GetItem(values, 0) : nullptr;
    if (nv > 0 && !first) goto done;
    int seq = first ? FirstIsSequenceOfStrings(first) : 0;
    if (seq > 0) {
      // A list that the module extends later is not complete, and filtering by it would hide valid
      // names, so such a module is treated as if it had no __all__.
      int ext = ExtendsItsAll(self, mod_info, imp_loc);
      seq = ext < 0 ? -1 : !ext;
    }
    int rc = seq < 0 ? -1 : 0;
    if (seq > 0) {
      if (all_set == Py_None) {
        // Through a star before this one that had no __all__, only the
        // public names of this one's list come on.
        PyObject *s = Rec(info)->from_import_star ? PublicNames(first) : PySet_New(first);
        if (s) Py_SETREF(all_set, s);
        else rc = -1;
      } else {
        // Both the stars before and this module must let a name through: with a and b allowed so
        // far and an __all__ of b and c, only b remains. An empty result is kept as an empty set,
        // which lets nothing through, unlike None.
        PyObject *r = PyObject_CallMethodOneArg(all_set, S("intersection_update"), first);
        if (r) Py_DECREF(r);
        else rc = -1;
      }
    } else if (rc == 0 && all_set != Py_None) {
      // A module without __all__ lets through none of its private names,
      // whatever the stars before it listed.
      PyObject *s = PublicNames(all_set);
      if (s) Py_SETREF(all_set, s);
      else rc = -1;
    }
    Py_XDECREF(first);
    if (rc < 0) goto done;
  }
  {
    // The set is given to a copy and not stored in the engine's record, since the same module can
    // also be reached directly, where no star limits its names.
    blockfact::CBlockFact_Copy_opt opt{4, 0, 1, 1, all_set};
    out = Obj(Rec(mod_info)->vtab->Copy(Rec(mod_info), 0, &opt));
  }
done:
  Py_XDECREF(all_set);
  Py_XDECREF(values);
  Py_DECREF(mod_info);
  return out;
}

// The first part of the module text `mod` of a from-import in the package
// whose import name is `pkg_name` (None when unknown) when the module is
// the package's own (.x.y, or pkg.x.y): the module x the import binds in
// the package. A new reference, None, or null.
PyObject *OwnModuleOfFromImport(PyObject *mod, PyObject *pkg_name) {
  // For .x.y the name starts at 1 and ends at the next dot, giving x. For pkg.x.y in the package
  // pkg, the dot at 3 is followed by a start of 4, again giving x. A text of two dots, as in ..x,
  // leaves the package, and a single dot names no module, so both give None.
  Py_ssize_t n = PyUnicode_GET_LENGTH(mod), start = -1;
  if (n > 1 && PyUnicode_READ_CHAR(mod, 0) == '.' && PyUnicode_READ_CHAR(mod, 1) != '.') {
    start = 1;
  } else if (pkg_name != Py_None && PyUnicode_Check(pkg_name)) {
    Py_ssize_t pn = PyUnicode_GET_LENGTH(pkg_name);
    // The length test comes first so that the character at pn exists and at least one follows it.
    // Requiring a dot there keeps pkgother.x from passing as a module of pkg.
    if (n > pn + 1 && PyUnicode_READ_CHAR(mod, pn) == '.' &&
        PyUnicode_Tailmatch(mod, pkg_name, 0, pn, -1) == 1)
      start = pn + 1;
  }
  if (start < 0) return Py_NewRef(Py_None);
  Py_ssize_t end = PyUnicode_FindChar(mod, '.', start, n, 1);
  if (end == -2) return nullptr;
  return PyUnicode_Substring(mod, start, end < 0 ? n : end);
}

// The names of the modules that the from-imports of a package's own record
// (`rec`, of the package's `__init__` at `init_loc`) import from the package
// itself (from .x import y, from pkg.x.y import z): importing a module binds
// it in its package. Those under a condition that does not hold are left
// out. A new set, or null.
PyObject *ModulesBoundByOwnImports(Self *self, PyObject *init_loc, PyObject *rec) {
  // Goes through the record's stored entries for from-imports and collects the first module part
  // of those that stay inside the package. A set is used because several imports often name the
  // same module.
  PyObject *out = PySet_New(nullptr);
  if (!out) return nullptr;
  PyObject *equivs = Rec(rec)->type_equivs;
  if (!equivs || !PyDict_Check(equivs) || PyDict_GET_SIZE(equivs) == 0) return out;
  namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "GetImportNameForLoc");
  PyObject *pkg_name = lc ? namefacts::LocCacheVtab(lc)->GetImportNameForLoc(lc, init_loc, 0) : nullptr;
  // Null is an error, but None is a valid answer for a location without an import name. In that
  // case only the relative form can be recognised as the package's own.
  if (!pkg_name) {
    Py_DECREF(out);
    return nullptr;
  }
  PyObject *items = PyDict_Values(equivs);
  int ok = items ? 0 : -1;
  for (Py_ssize_t i = 0; ok == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *ibytes = PyList_GET_ITEM(items, i);
    // A byte search that passes over entries without this mark before an iterator is made for
    // them. Most names of a module need no closer look, and the real filtering is still done by
    // the iterator.
    if (!PyBytes_Check(ibytes) || !memmem(PyBytes_AS_STRING(ibytes), PyBytes_GET_SIZE(ibytes), ":f", 2)) continue;
    PrefixFilterOpt opt{1, gFromImportKindFilter};
    PyObject *it = InfoBytesIter(ibytes, init_loc, *gNf.kModuleScopeName, self->_fEngine, self->_fCtx, 0, &opt);
    if (!it) {
      ok = -1;
      break;
    }
    auto *ib = reinterpret_cast<CInfoBytesIter *>(it);
    for (;;) {
      int adv = ib->vtab->AdvanceToNext(ib, 0);
      if (adv == -2) ok = -1;
      if (adv <= 0) break;
      PyObject *cur = ib->vtab->GetCurrentInfoBytes(ib, 0);
      if (!cur || !PyBytes_Check(cur)) {
        if (cur) PyErr_SetString(PyExc_TypeError, "info bytes are not bytes");
        Py_XDECREF(cur);
        ok = -1;
        break;
      }
      const char *data = PyBytes_AS_STRING(cur);
      Py_ssize_t n = PyBytes_GET_SIZE(cur), plen = *gNf.kPrefixLen;
      // The search starts after the prefix, and only if there are bytes left, because a negative
      // length would turn into a huge unsigned one.
      const void *blank = n > plen ? memchr(data + plen, ' ', static_cast<size_t>(n - plen)) : nullptr;
      if (blank) {
        PyObject *mod = PyUnicode_DecodeUTF8(data + plen, static_cast<const char *>(blank) - data - plen, nullptr);
        PyObject *x = mod ? OwnModuleOfFromImport(mod, pkg_name) : nullptr;
        // A null x, from a failed decoding or split, ends both loops through ok. None means that
        // the import leads outside the package and adds nothing.
        if (!x || (x != Py_None && PySet_Add(out, x) < 0)) ok = -1;
        Py_XDECREF(x);
        Py_XDECREF(mod);
      }
      Py_DECREF(cur);
      if (ok < 0) break;
    }
    if (HandBack(ib) < 0) ok = -1;
    Py_DECREF(it);
  }
  Py_XDECREF(items);
  Py_DECREF(pkg_name);
  if (ok < 0) Py_CLEAR(out);
  return out;
}

// What a star import of a package brings in of the package's modules: those
// its own `__all__` lists or, without one, those its own imports bind (the
// public ones), each only as far as the chain of stars before it lets them
// through (`star_view`, the package's record as that star sees it, holds
// the chain's names set). `from pkg import *` binds the names of the
// package's namespace, where a module stands only once something imported
// it. The view of the record of the package's module names, or None (new
// references), or null.
PyObject *StarViewOfPackageModules(Self *self, PyObject *init_loc, PyObject *star_view, PyObject *pkg) {
  // Works out which of the package's modules the star lets through and puts that set on a copy of
  // the package record. The two sources differ: with a usable __all__ the set already on star_view
  // decides, without one the modules bound by the package's own imports do.
  PyObject *values = AllValuesOf(self, init_loc);
  if (!values) return nullptr;
  int listed = FirstListsNames(values);
  Py_DECREF(values);
  if (listed > 0) {
    // The same test as in GetBlockFactForImportStar, so both agree on whether the package counts
    // as having an __all__. An extended list falls to the second way.
    int ext = ExtendsItsAll(self, star_view, init_loc);
    listed = ext < 0 ? -1 : !ext;
  }
  if (listed < 0) return nullptr;
  PyObject *names = Rec(star_view)->import_all_set;
  PyObject *all_set;
  if (listed) {
    // star_view's set was already narrowed by this __all__, so it is taken as it is. If star_view
    // has none, an empty set is used, which lets no module through.
    all_set = names && names != Py_None ? PySet_New(names) : PySet_New(nullptr);
  } else {
    // Without __all__: the modules the package's own imports bind.
    PyObject *bound = ModulesBoundByOwnImports(self, init_loc, star_view);
    if (!bound) return nullptr;
    if (names && names != Py_None) {
      // The set of the chain already decides about private names, so a plain intersection is
      // enough. Without such a set private modules are dropped: imports of .x and ._z leave only
      // x.
      all_set = PyNumber_And(bound, names);
    } else {
      all_set = PublicNames(bound);
    }
    Py_DECREF(bound);
    // Only the package's modules: one imported from a module the directory
    // does not hold is none.
    PyObject *mods = Rec(pkg)->type_equivs;
    // type_equivs of the package record is keyed by module name. A bound name that is not among
    // the keys does not stand for a module of the directory and is removed here.
    if (all_set && mods && PyDict_Check(mods)) {
      PyObject *kept = PySet_New(nullptr);
      PyObject *it = kept ? PyObject_GetIter(all_set) : nullptr;
      int rc = it ? 0 : -1;
      while (PyObject *n = it ? PyIter_Next(it) : nullptr) {
        int in = PyDict_Contains(mods, n);
        if (in < 0 || (in && PySet_Add(kept, n) < 0)) rc = -1;
        Py_DECREF(n);
        if (rc < 0) break;
      }
      if (PyErr_Occurred()) rc = -1;
      Py_XDECREF(it);
      // On success the only reference to kept moves into all_set. On failure all_set becomes null,
      // which the test below reports, and kept is released on its own.
      Py_SETREF(all_set, rc < 0 ? nullptr : kept);
      if (rc < 0) Py_XDECREF(kept);
    }
  }
  if (!all_set) return nullptr;
  PyObject *out;
  // Without an __all__ and with no module left, there is nothing worth a step, so None tells the
  // caller to queue nothing. With an __all__ the view is made even for an empty set.
  if (!listed && PySet_GET_SIZE(all_set) == 0) {
    out = Py_NewRef(Py_None);
  } else {
    blockfact::CBlockFact_Copy_opt opt{4, 0, 1, 1, all_set};
    out = Obj(Rec(pkg)->vtab->Copy(Rec(pkg), 0, &opt));
  }
  Py_DECREF(all_set);
  return out;
}

// Queues one record that stands for the modules in a package's directory, at most once for a
// package within a set-up. init_info is the record of the package's __init__, or None when it has
// not got one; it matters only if it was reached through a star, because then the star limits
// which modules are seen.
PyObject *AddImplicitPackageInfoToExtraList(Self *self, PyObject *init_loc, PyObject *init_info, int) {
  if (RecordArg(init_info) < 0) return nullptr;
  namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, "GetImportNamesInPackage");
  if (!lc) return nullptr;
  Py_INCREF(Obj(lc));
  PyObject *out = nullptr, *pair = nullptr, *pkg = nullptr;
  PyObject *names = namefacts::LocCacheVtab(lc)->GetImportNamesInPackage(lc, init_loc, 0);
  int has = names ? PyObject_IsTrue(names) : -1;
  Py_XDECREF(names);
  if (has < 0) goto done;
  // An empty answer means that the location has no importable names beside it, as for an ordinary
  // module, so callers may pass any module location without checking first.
  if (!has) {
    out = Py_NewRef(Py_None);
    goto done;
  }
  {
    PyObject *nf = PyObject_GetAttr(gModule, S("namefacts"));
    PyObject *dir = nf ? PyObject_GetAttr(nf, S("kPackageDirScope")) : nullptr;
    Py_XDECREF(nf);
    if (!dir) goto done;
    // The directory scope in the pair keeps it apart from the wildcard pair of the same location,
    // so having followed the module's star does not suppress its package modules.
    pair = PyTuple_Pack(2, init_loc, dir);
    Py_DECREF(dir);
    if (!pair) goto done;
  }
  {
    PyObject *pairs = PairsSeen(self);
    if (!pairs) goto done;
    int seen = PySet_Contains(pairs, pair);
    if (seen < 0) goto done;
    if (seen) {
      out = Py_NewRef(Py_None);
      goto done;
    }
    if (PySet_Add(pairs, pair) < 0) goto done;
  }
  pkg = PyObject_CallMethodOneArg(Obj(lc), S("GetImplicitPackageInfo"), init_loc);
  if (!pkg) goto done;
  if (pkg == Py_None) {
    if (Asserts()) {
      PyErr_SetObject(PyExc_AssertionError, init_loc);
      goto done;
    }
    out = Py_NewRef(Py_None);
    goto done;
  }
  if (RecordArg(pkg) < 0) goto done;
  if (init_info != Py_None && Rec(init_info)->from_import_star) {
    // Py_SETREF releases the old record only after the new value is computed, so pkg stays valid
    // as an argument. The result may be null or None, and both are dealt with before anything is
    // queued.
    Py_SETREF(pkg, StarViewOfPackageModules(self, init_loc, init_info, pkg));
    if (!pkg) goto done;
    if (pkg == Py_None) {
      out = Py_NewRef(Py_None);
      goto done;
    }
  }
  {
    PyObject *p = Pending(self);
    if (!p || PyList_Append(p, pkg) < 0) goto done;
  }
  out = Py_NewRef(Py_None);
done:
  Py_XDECREF(pkg);
  Py_XDECREF(pair);
  Py_DECREF(Obj(lc));
  return out;
}

// ===========================================================================
// Class set-up, Python-visible forms, pickling.

void AllNone(Self *s) {
  // Lists the object fields that GetNext and the others compare with Py_None. Allocation leaves
  // them null, and a new object field has to be added here, in traverse and clear, and in the
  // field table.
  PyObject **f[] = {&s->_fEngine,           &s->_fCtx,          &s->fLeafLoc,
                    &s->fLeafScope,         &s->fFallbackLeafLoc, &s->_fNextScope,
                    &s->_fInfoForNextScope, &s->_fPendingNextInfoList, &s->_fRemainingClassScopeList,
                    &s->_fPairsSeen,        &s->fCurrBlockFact};
  for (PyObject **p : f) SetObj(p, Py_None);
}

// Makes an iterator that is valid but at its end: _fNextScope is None and the flags are zero from
// the allocation. _Init or a restored state has to follow to make it useful.
PyObject *NewBlank() {
  PyObject *o = BlockFactIterType.tp_alloc(&BlockFactIterType, 0);
  if (!o) return nullptr;
  BF(o)->vtab = &gBfVtab;
  AllNone(BF(o));
  return o;
}

PyObject *Bf_new(PyTypeObject *, PyObject *, PyObject *) {
  // Creating one from Python through the type is refused, because an object without the set-up of
  // NewBlank would have neither its function table nor its None fields.
  PyErr_SetString(PyExc_NotImplementedError, "Use _BlockFactIter() function");
  return nullptr;
}

int Bf_traverse(PyObject *o, visitproc visit, void *arg) {
  // fLeafScope and _fNextScope are not visited: they hold a str or None, which cannot be part of a
  // reference cycle. The other object fields can lead back to the iterator through the engine or
  // the records.
  Self *s = BF(o);
  Py_VISIT(s->_fEngine);
  Py_VISIT(s->_fCtx);
  Py_VISIT(s->fLeafLoc);
  Py_VISIT(s->fFallbackLeafLoc);
  Py_VISIT(s->_fInfoForNextScope);
  Py_VISIT(s->_fPendingNextInfoList);
  Py_VISIT(s->_fRemainingClassScopeList);
  Py_VISIT(s->_fPairsSeen);
  Py_VISIT(s->fCurrBlockFact);
  return 0;
}
int Bf_clear(PyObject *o) {
  // Leaves the fields null, not None, so the other methods must not run afterwards. It also serves
  // as the body of deallocation, which is why the two str fields are cleared here although they
  // are not visited.
  Self *s = BF(o);
  Py_CLEAR(s->_fEngine);
  Py_CLEAR(s->_fCtx);
  Py_CLEAR(s->fLeafLoc);
  Py_CLEAR(s->fLeafScope);
  Py_CLEAR(s->fFallbackLeafLoc);
  Py_CLEAR(s->_fNextScope);
  Py_CLEAR(s->_fInfoForNextScope);
  Py_CLEAR(s->_fPendingNextInfoList);
  Py_CLEAR(s->_fRemainingClassScopeList);
  Py_CLEAR(s->_fPairsSeen);
  Py_CLEAR(s->fCurrBlockFact);
  return 0;
}

PyObject *Bf_iternext(PyObject *o) {
  PyObject *r = GetNext(BF(o), 0);
  // The end value is turned into a null without an exception, which Python's iterator protocol
  // reads as the end. None is passed on as an ordinary item, so a for loop sees steps without a
  // record too.
  if (r == gExhausted) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

// Field table (getters and pickling), in declared order.
struct FieldRow {
  // One row serves the attribute getter, pickling and restoring. check points to a pointer because
  // types such as the record type are not yet known when this table is built; the type is read
  // when a state is restored. A null check accepts any object.
  const char *name;
  size_t offset;
  char kind;  // 'o' object, 'i' flag
  PyTypeObject **check;
};
// These give the built-in types the same extra level of indirection that the check member expects.
PyTypeObject *gStrT = &PyUnicode_Type;
PyTypeObject *gListT = &PyList_Type;
PyTypeObject *gSetT = &PySet_Type;
#define BF_F(name, kind, check) FieldRow{#name, offsetof(Self, name), kind, check}
// The order is the pickle format: Bf_reduce writes the values by position and Bf_setstate reads
// them back by position. Moving, adding or removing a row changes what older pickles mean. An 'i'
// row must name an int member, since it is read and written as one.
FieldRow kFields[] = {
    BF_F(_fEngine, 'o', &gDc.coreType),
    BF_F(_fCtx, 'o', &gDf.CInferContext),
    BF_F(fLeafLoc, 'o', nullptr),
    BF_F(fLeafScope, 'o', &gStrT),
    BF_F(fLeafIsInstance, 'i', nullptr),
    BF_F(fLeafIsClass, 'i', nullptr),
    BF_F(fLeafIsDefLine, 'i', nullptr),
    BF_F(fFallbackLeafLoc, 'o', nullptr),
    BF_F(_fIncludeBuiltins, 'i', nullptr),
    BF_F(_fNextScope, 'o', &gStrT),
    BF_F(_fInfoForNextScope, 'o', &gBf.CBlockFactType),
    BF_F(_fPendingNextInfoList, 'o', &gListT),
    BF_F(_fAttribResolution, 'i', nullptr),
    BF_F(_fRemainingClassScopeList, 'o', &gListT),
    BF_F(_fLeafOnly, 'i', nullptr),
    BF_F(_fSkipImportStar, 'i', nullptr),
    BF_F(_fLexicalDefSeen, 'i', nullptr),
    BF_F(_fPairsSeen, 'o', &gSetT),
    BF_F(fCurrBlockFact, 'o', &gBf.CBlockFactType),
    BF_F(fCurrIncludeNames, 'i', nullptr),
    BF_F(fCurrIncludeTypeParams, 'i', nullptr),
};
#undef BF_F
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// One entry more than there are fields, for the null row that ends the table. It is filled during
// set-up and needs static storage because the type keeps pointing to it.
PyGetSetDef kGetSets[kFieldCount + 1];

// The closure is the field's row, so one getter serves the whole table. A null field, as left by
// Bf_clear, is shown as None.
PyObject *GetFieldValue(PyObject *self, void *closure) {
  const FieldRow *f = static_cast<const FieldRow *>(closure);
  char *p = reinterpret_cast<char *>(self) + f->offset;
  if (f->kind == 'i') return PyBool_FromLong(*reinterpret_cast<int *>(p));
  PyObject *v = *reinterpret_cast<PyObject **>(p);
  return Py_NewRef(v ? v : Py_None);
}

// The state is a tuple with one value per table row, flags as bool, and it includes the engine,
// the context and what is queued, so a restored iterator goes on from the same step.
PyObject *Bf_reduce(PyObject *self, PyObject *) {
  PyObject *state = PyTuple_New(kFieldCount);
  if (!state) return nullptr;
  for (size_t i = 0; i < kFieldCount; i++) {
    PyObject *v = GetFieldValue(self, &kFields[i]);
    if (!v) {
      Py_DECREF(state);
      return nullptr;
    }
    // The tuple takes over the reference to v. If a later field fails, releasing the tuple also
    // releases the values stored so far.
    PyTuple_SET_ITEM(state, static_cast<Py_ssize_t>(i), v);
  }
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCBlockFactIter", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *Bf_setstate(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != static_cast<Py_ssize_t>(kFieldCount)) {
    PyErr_SetString(PyExc_TypeError, "bad CBlockFactIter state");
    return nullptr;
  }
  int flags[kFieldCount];
  // The first pass only checks, and the second only writes. A state with a wrong type in its last
  // field therefore leaves the iterator as it was, instead of half replaced.
  for (size_t i = 0; i < kFieldCount; i++) {
    PyObject *v = PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i));
    if (kFields[i].kind == 'i') {
      flags[i] = tvb::AsBool(v);
      if (flags[i] < 0) return nullptr;
    } else if (kFields[i].check && v != Py_None && !PyObject_TypeCheck(v, *kFields[i].check)) {
      PyErr_Format(PyExc_TypeError, "bad CBlockFactIter state: %s must be %.200s or None, not %.200s",
                   kFields[i].name, (*kFields[i].check)->tp_name, Py_TYPE(v)->tp_name);
      return nullptr;
    }
  }
  for (size_t i = 0; i < kFieldCount; i++) {
    char *p = reinterpret_cast<char *>(self) + kFields[i].offset;
    if (kFields[i].kind == 'i')
      *reinterpret_cast<int *>(p) = flags[i];
    else
      SetObj(reinterpret_cast<PyObject **>(p), PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i)));
  }
  Py_RETURN_NONE;
}

// Python-visible forms.
int Flag(PyObject *o, int *out) {
  int b = tvb::AsBool(o);
  if (b < 0) return -1;
  *out = b;
  return 0;
}

// Generates the wrappers for methods without arguments. The call expression is evaluated only
// after the argument check has passed, and it refers to the wrapper's own self parameter.
#define NOARGS(pyname, name, call)                                                                 \
  PyObject *Py##pyname(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) { \
    if (tvb::NoArgs(name, nargs, kwnames) < 0) return nullptr;                                     \
    return call;                                                                                   \
  }
NOARGS(Done, "Done", gBfVtab.Done(BF(self), 0))
NOARGS(InitNonBlank, "_InitNonBlank", gBfVtab._InitNonBlank(BF(self), 0))
NOARGS(GetNext, "GetNext", gBfVtab.GetNext(BF(self), 0))
NOARGS(FetchBuiltins, "_FetchBuiltins", gBfVtab._FetchBuiltins(BF(self), 0))
#undef NOARGS

const char *const kInitKw[] = {"loc", "scope", "engine", "ctx", "include_builtins", "attrib_resolution",
                               "leaf_only", "skip_import_star", "fallback_leaf_loc", nullptr};

// The nine arguments are all required here, unlike in BlockFactIter. Positions 4 to 7 are the
// flags, converted into f in the same order, and position 8 is the fallback location.
PyObject *PyInit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[9];
  if (tvb::ParseArgs("_Init", args, nargs, kwnames, kInitKw, 9, 9, a) < 0) return nullptr;
  int f[4];
  for (int i = 0; i < 4; i++)
    if (Flag(a[4 + i], &f[i]) < 0) return nullptr;
  return gBfVtab._Init(BF(self), a[0], a[1], a[2], a[3], f[0], f[1], f[2], f[3], a[8], 0);
}

PyObject *PyAddInstanceScopes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "leaf_scope", "fallback_leaf_loc", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_AddInstanceScopesToExtraList", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return gBfVtab._AddInstanceScopesToExtraList(BF(self), a[0], a[1], a[2], 0);
}

PyObject *PyInitForClass(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"maybe_leaf_info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_InitForClassAttribResolution", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return gBfVtab._InitForClassAttribResolution(BF(self), a[0], 0);
}

PyObject *PyIsDefScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"block_fact", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_IsDefScope", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = gBfVtab._IsDefScope(BF(self), a[0], 0);
  // An int result has to be tested for the error value before it is made a bool, as -2 would
  // otherwise come out as True.
  if (r == -2 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *PyGetNextScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope", "block_fact", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetNextScope", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The internal method takes any object and would treat a wrong type as a name at the end of the
  // walk, so callers from Python are checked here. None is allowed.
  if (a[0] != Py_None && !PyUnicode_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "Argument 'scope' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  if (RecordArg(a[1]) < 0) return nullptr;
  return gBfVtab._GetNextScope(BF(self), a[0], a[1], 0);
}

PyObject *PyAddNonInstanceBases(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"is_def", nullptr};
  PyObject *a[1];
  int f;
  if (tvb::ParseArgs("_AddNonInstanceScopeBasesToExtraList", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      Flag(a[0], &f) < 0)
    return nullptr;
  return gBfVtab._AddNonInstanceScopeBasesToExtraList(BF(self), f, 0);
}

const char *const kFetchKw[] = {"loc", "scope", "add_extra", nullptr};

PyObject *PyFetchScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[3];
  int f;
  if (tvb::ParseArgs("_FetchScope", args, nargs, kwnames, kFetchKw, 3, 3, a) < 0 || Flag(a[2], &f) < 0)
    return nullptr;
  return gBfVtab._FetchScope(BF(self), a[0], a[1], f, 0);
}

PyObject *PyFetchNoIndex(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[3];
  int f;
  if (tvb::ParseArgs("_FetchNonGlobalNoIndexScope", args, nargs, kwnames, kFetchKw, 3, 3, a) < 0 ||
      Flag(a[2], &f) < 0)
    return nullptr;
  return gBfVtab._FetchNonGlobalNoIndexScope(BF(self), a[0], a[1], f, 0);
}

PyObject *PyAddToPending(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", "add_extra", nullptr};
  PyObject *a[2];
  int f;
  if (tvb::ParseArgs("_AddToPendingList", args, nargs, kwnames, kw, 2, 2, a) < 0 || Flag(a[1], &f) < 0)
    return nullptr;
  return gBfVtab._AddToPendingList(BF(self), a[0], f, 0);
}

PyObject *PyAddExtra(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_AddExtraToPendingList", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return gBfVtab._AddExtraToPendingList(BF(self), a[0], 0);
}

PyObject *PyAddImportStar(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_AddImportStarInfoToExtraList", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return gBfVtab._AddImportStarInfoToExtraList(BF(self), a[0], 0);
}

PyObject *PyGetForImportStar(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"imp_loc", "info", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetBlockFactForImportStar", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return gBfVtab._GetBlockFactForImportStar(BF(self), a[0], a[1], 0);
}

PyObject *PyAddImplicitPackage(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"init_loc", "init_info", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddImplicitPackageInfoToExtraList", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return gBfVtab._AddImplicitPackageInfoToExtraList(BF(self), a[0], a[1], 0);
}

// Used for the method table and again for the module functions further down, so it is undefined
// only after the second table.
#define M(name, fn, doc) {name, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, doc}
PyMethodDef kMethods[] = {
    M("Done", PyDone, "Done(): resets the iterator and hands it back for reuse."),
    M("_Init", PyInit,
      "_Init(loc, scope, engine, ctx, include_builtins, attrib_resolution, leaf_only, skip_import_star, "
      "fallback_leaf_loc): sets the iterator up."),
    M("_InitNonBlank", PyInitNonBlank, "_InitNonBlank(): the leaf set-up."),
    M("_AddInstanceScopesToExtraList", PyAddInstanceScopes,
      "_AddInstanceScopesToExtraList(loc, leaf_scope, fallback_leaf_loc): queues an instance's scopes."),
    M("_InitForClassAttribResolution", PyInitForClass,
      "_InitForClassAttribResolution(maybe_leaf_info): queues a class and its bases."),
    M("GetNext", PyGetNext, "GetNext() -> the next record, None for a step without one, or the end value."),
    M("_IsDefScope", PyIsDefScope, "_IsDefScope(block_fact) -> whether the record is a function scope's."),
    M("_GetNextScope", PyGetNextScope,
      "_GetNextScope(scope, block_fact) -> (the next scope of the walk, its record when fetched)."),
    M("_AddNonInstanceScopeBasesToExtraList", PyAddNonInstanceBases,
      "_AddNonInstanceScopeBasesToExtraList(is_def): queues the implicit base's instance scopes."),
    M("_FetchScope", PyFetchScope, "_FetchScope(loc, scope, add_extra) -> the scope's record, or None."),
    M("_FetchNonGlobalNoIndexScope", PyFetchNoIndex,
      "_FetchNonGlobalNoIndexScope(loc, scope, add_extra) -> the record of the first numbered scope, or None."),
    M("_AddToPendingList", PyAddToPending, "_AddToPendingList(info, add_extra): queues a record (or None)."),
    M("_AddExtraToPendingList", PyAddExtra, "_AddExtraToPendingList(info): queues a record's extras."),
    M("_FetchBuiltins", PyFetchBuiltins, "_FetchBuiltins() -> the builtins module's record, or None."),
    M("_AddImportStarInfoToExtraList", PyAddImportStar,
      "_AddImportStarInfoToExtraList(info): queues the records of the record's import-stars."),
    M("_GetBlockFactForImportStar", PyGetForImportStar,
      "_GetBlockFactForImportStar(imp_loc, info) -> the copy of the target's record to queue, or None."),
    M("_AddImplicitPackageInfoToExtraList", PyAddImplicitPackage,
      "_AddImplicitPackageInfoToExtraList(init_loc, init_info): queues a package's implicit module names."),
    {"__reduce__", Bf_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Bf_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *PyBlockFactIter(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope", "engine", "ctx", "include_builtins", "attrib_resolution",
                                   "leaf_only", "skip_import_star", "fallback_leaf_loc", nullptr};
  // Starts as nulls, so an optional argument that was not given can be told from one that was, and
  // its default in opt stays. A flag given as None still goes through Flag.
  PyObject *a[9] = {};
  if (tvb::ParseArgs("BlockFactIter", args, nargs, kwnames, kw, 6, 9, a) < 0) return nullptr;
  int ib, ar;
  BlockFactIterOpt opt{3, 0, 0, Py_None};
  if (Flag(a[4], &ib) < 0 || Flag(a[5], &ar) < 0) return nullptr;
  if (a[6] && Flag(a[6], &opt.leaf_only) < 0) return nullptr;
  if (a[7] && Flag(a[7], &opt.skip_import_star) < 0) return nullptr;
  if (a[8]) opt.fallback_leaf_loc = a[8];
  return BlockFactIter(a[0], a[1], a[2], a[3], ib, ar, 0, &opt);
}

PyObject *PyRestore(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCBlockFactIter", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // Accepts exactly this type, not a subclass, because NewBlank creates this type whatever cls
  // says.
  if (a[0] != Obj(&BlockFactIterType)) {
    PyErr_Format(PyExc_TypeError, "_RestoreCBlockFactIter: expected %.200s", BlockFactIterType.tp_name);
    return nullptr;
  }
  PyObject *self = NewBlank();
  if (!self) return nullptr;
  // The blank iterator is valid before its state is set, so if the state is refused it can simply
  // be released.
  PyObject *r = Bf_setstate(self, a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

}  // namespace

PyMethodDef kBlockFactIterModuleMethods[] = {
    M("BlockFactIter", PyBlockFactIter,
      "BlockFactIter(loc, scope, engine, ctx, include_builtins, attrib_resolution, leaf_only=False, "
      "skip_import_star=False, fallback_leaf_loc=None) -> a CBlockFactIter over the records in name-resolution "
      "order."),
    M("_RestoreCBlockFactIter", PyRestore, nullptr),
    {nullptr, nullptr, 0, nullptr},
};
#undef M

int SetUpBlockFactIterType() {
  // Fills the function table, the getters and the type's slots, but does not make the type ready.
  // PyType_Ready has to come afterwards, since it reads the methods and getters, and no iterator
  // can be allocated before that.
  gBfVtab.Done = Done;
  gBfVtab._Init = Init;
  gBfVtab._InitNonBlank = InitNonBlank;
  gBfVtab._AddInstanceScopesToExtraList = AddInstanceScopesToExtraList;
  gBfVtab._InitForClassAttribResolution = InitForClassAttribResolution;
  gBfVtab.GetNext = GetNext;
  gBfVtab._IsDefScope = IsDefScope;
  gBfVtab._GetNextScope = GetNextScope;
  gBfVtab._AddNonInstanceScopeBasesToExtraList = AddNonInstanceScopeBasesToExtraList;
  gBfVtab._FetchScope = FetchScope;
  gBfVtab._FetchNonGlobalNoIndexScope = FetchNonGlobalNoIndexScope;
  gBfVtab._AddToPendingList = AddToPendingList;
  gBfVtab._AddExtraToPendingList = AddExtraToPendingList;
  gBfVtab._FetchBuiltins = FetchBuiltins;
  gBfVtab._AddImportStarInfoToExtraList = AddImportStarInfoToExtraList;
  gBfVtab._GetBlockFactForImportStar = GetBlockFactForImportStar;
  gBfVtab._AddImplicitPackageInfoToExtraList = AddImplicitPackageInfoToExtraList;
  // The address of each row becomes the getter's closure, so kFields must stay in place for the
  // life of the process.
  for (size_t i = 0; i < kFieldCount; i++)
    kGetSets[i] = PyGetSetDef{kFields[i].name, GetFieldValue, nullptr, nullptr, &kFields[i]};
  kGetSets[kFieldCount] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  PyTypeObject &t = BlockFactIterType;
  // The type takes part in garbage collection, which obliges it to have the traverse and clear
  // functions set below.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Iterator over per-scope records in name-resolution order; made by BlockFactIter().";
  t.tp_new = Bf_new;
  t.tp_traverse = Bf_traverse;
  t.tp_clear = Bf_clear;
  t.tp_dealloc = tvb::DeallocByClear<Bf_clear>;
  t.tp_iter = PyObject_SelfIter;
  t.tp_iternext = Bf_iternext;
  t.tp_methods = kMethods;
  t.tp_getset = kGetSets;
  return 0;
}

}  // namespace dw

PyObject *BlockFactIter(PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx, int include_builtins,
                        int attrib_resolution, int, BlockFactIterOpt *opt) {
  using namespace dw;
  // A member of opt counts only if n reaches it: with n of 1, leaf_only is read and the other two
  // keep their defaults. A null fallback is treated as None even when counted.
  int leaf_only = opt && opt->n >= 1 ? opt->leaf_only : 0;
  int skip_import_star = opt && opt->n >= 2 ? opt->skip_import_star : 0;
  PyObject *fallback = opt && opt->n >= 3 && opt->fallback_leaf_loc ? opt->fallback_leaf_loc : Py_None;
  PyObject *it = nullptr;
  Py_ssize_t n = PyList_GET_SIZE(gUnusedBlockFactIters);
  // Taken from the end of the pool, which moves no other entry. The reference is taken before the
  // slice is deleted, because the pool may hold the last one.
  if (n > 0) {
    it = Py_NewRef(PyList_GET_ITEM(gUnusedBlockFactIters, n - 1));
    if (PyList_SetSlice(gUnusedBlockFactIters, n - 1, n, nullptr) < 0) {
      Py_DECREF(it);
      return nullptr;
    }
  } else {
    it = NewBlank();
    if (!it) return nullptr;
  }
  PyObject *r = gBfVtab._Init(BF(it), loc, scope, engine, ctx, include_builtins, attrib_resolution, leaf_only,
                              skip_import_star, fallback, 0);
  if (!r) {
    // An iterator whose set-up failed is released instead of going back to the pool, as it may be
    // set up halfway.
    Py_DECREF(it);
    return nullptr;
  }
  Py_DECREF(r);
  return it;
}

}  // namespace deducewalkers
