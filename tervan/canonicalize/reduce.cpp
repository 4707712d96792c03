// The result reducer's operations: the driver, canonical singles, generics,
// unions, special forms and subscripts.
//
// Every operation holds its own references to the reducer's fields and to the
// containers it walks, since the engine, the typing support and the keys'
// own code may run Python code that re-initialises the reducer meanwhile.
#include "tervan/canonicalize/cz_internal.h"

#include <vector>

namespace canonicalizer {
namespace impl {

namespace {

using namefacts::CSingleResolvedInfoObject;
using namefacts::CLocationCacheObject;

// ---------------------------------------------------------------------------
// Small helpers.

// A new reference to a field's value.
inline PyObject *Take(PyObject *field) {
  // Turns a borrowed field value into an owned one. Nearly every read of a reducer field goes
  // through this into a Ref, because a later call may replace the field and drop the last other
  // reference to the old value.
  Py_INCREF(field);
  return field;
}

// Owns one reference for the life of a scope.
struct Ref {
  // Owned pointer or null. The constructor takes over a reference and does not add one, so a
  // borrowed pointer must be passed through Take first or the destructor will release a reference
  // it never had.
  PyObject *p;
  explicit Ref(PyObject *o = nullptr) : p(o) {}
  ~Ref() { Py_XDECREF(p); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  // The new value is stored before the old one is released, since the release can run a
  // destructor's Python code and that code must not see a dangling pointer here.
  void reset(PyObject *o) {
    PyObject *old = p;
    p = o;
    Py_XDECREF(old);
  }
  // Hands the reference to the caller and leaves null behind, so the destructor then does nothing.
  // Used for returning a result set that has been held in a Ref.
  PyObject *release() {
    PyObject *o = p;
    p = nullptr;
    return o;
  }
  explicit operator bool() const { return p != nullptr; }
  PyObject *get() const { return p; }
};

// These are plain casts with no test. The object must already have passed the matching
// ConvertCheck and must not be None, otherwise the vtab read in SVt goes through unrelated memory.
inline CSingleResolvedInfoObject *AsSingle(PyObject *o) { return reinterpret_cast<CSingleResolvedInfoObject *>(o); }
inline namefacts::CSingleResolvedInfoVtab *SVt(PyObject *o) { return AsSingle(o)->vtab; }
inline deducecore::CDeduceCore *AsCore(PyObject *o) { return reinterpret_cast<deducecore::CDeduceCore *>(o); }
inline deducecore::CTypingGenericSupport *AsTyping(PyObject *o) {
  return reinterpret_cast<deducecore::CTypingGenericSupport *>(o);
}
inline CLocationCacheObject *AsLocCache(PyObject *o) { return reinterpret_cast<CLocationCacheObject *>(o); }

// Passing this check does not rule out None. Callers test for None separately before they read
// kind, loc or any other native field of the single.
inline int CheckSingle(PyObject *o) { return ConvertCheck(o, gNf.CSingleResolvedInfo); }
inline int CheckCtx(PyObject *o) { return ConvertCheck(o, gDf.CInferContext); }

// A resolved set handed over by the engine or the typing support: a set (or
// None, which fails when it is walked), else TypeError "Expected set, got ...".
inline int CheckSetResult(PyObject *o) {
  if (o == Py_None || PySet_CheckExact(o)) return 0;
  tvb::RaiseExpected("set", o);
  return -1;
}

// A new empty set holding `item` when it is not null.
PyObject *SetOf(PyObject *item) {
  // A null item gives an empty set, which callers read as "stands for nothing"; a failed add drops
  // the half-made set and returns null with the exception set.
  PyObject *s = PySet_New(nullptr);
  if (s && item && PySet_Add(s, item) < 0) Py_CLEAR(s);
  return s;
}

// set.add on a field value that may be None.
int AddTo(PyObject *set, PyObject *item) {
  if (set == Py_None) {
    NoneAttr("add");
    return -1;
  }
  return PySet_Add(set, item);
}

// ---------------------------------------------------------------------------
// The engine, the typing support and the location cache as the reducer calls
// them. `engine`, `typing` and `cache` are the reducer's field values (None or
// of the bound class).

PyObject *EngineResolve(PyObject *engine, PyObject *name, PyObject *ctx) {
  // A None engine has no vtab to call through, so it is turned into the failure a Python attribute
  // lookup would give. The wrappers below follow the same pattern, with -2 as the failure value
  // where the result is an int.
  if (engine == Py_None) return NoneAttr("Resolve");
  if (ConvertCheck(name, gNf.CFullyScopedName) < 0 || CheckCtx(ctx) < 0) return nullptr;
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(AsCore(engine))->Resolve(AsCore(engine), name, 0, &opt);
}

PyObject *EngineNewContext(PyObject *engine) {
  if (engine == Py_None) return NoneAttr("NewContext");
  PyObject *ctx = deducecore::CoreVtab(AsCore(engine))->NewContext(AsCore(engine), 0, nullptr);
  // The context is checked as soon as it is made, so ReduceResolved can pass it on without a test
  // of its own.
  if (ctx && CheckCtx(ctx) < 0) Py_CLEAR(ctx);
  return ctx;
}

PyObject *EngineTypeHintForResolved(PyObject *engine, PyObject *resolved, PyObject *loc, PyObject *scope,
                                    PyObject *ctx) {
  if (engine == Py_None) return NoneAttr("_TypeHintForResolved");
  // The scope goes straight to a native slot, so its type is tested here first; None is accepted
  // and passed on as it is.
  if (scope != Py_None && !PyUnicode_Check(scope)) {
    tvb::RaiseExpected("unicode", scope);
    return nullptr;
  }
  if (CheckCtx(ctx) < 0) return nullptr;
  return deducecore::CoreVtab(AsCore(engine))->_TypeHintForResolved(AsCore(engine), resolved, loc, scope, ctx, 0);
}

int TypingIsSpecialForm(PyObject *typing, PyObject *single) {
  if (typing == Py_None) {
    NoneAttr("IsSpecialForm");
    return -2;
  }
  return deducecore::TypingVtab(AsTyping(typing))->IsSpecialForm(AsTyping(typing), single, 0);
}

int TypingIsAny(PyObject *typing, PyObject *single, PyObject *ctx) {
  if (typing == Py_None) {
    NoneAttr("IsSingleResolvedAny");
    return -2;
  }
  if (CheckCtx(ctx) < 0) return -2;
  return deducecore::TypingVtab(AsTyping(typing))->IsSingleResolvedAny(AsTyping(typing), single, 0, ctx, 0);
}

// Location cache slots; -2 / null with an exception set on error.
int CacheIsBuiltinLoc(PyObject *cache, PyObject *loc) {
  // IsBuiltinLoc answers with an int, so -2 marks failure and stays distinct from the answers 0
  // and 1. Callers test for a value below zero.
  if (cache == Py_None) {
    NoneAttr("IsBuiltinLoc");
    return -2;
  }
  return namefacts::LocCacheVtab(AsLocCache(cache))->IsBuiltinLoc(AsLocCache(cache), loc, 0);
}
PyObject *CacheGetBuiltinLoc(PyObject *cache) {
  if (cache == Py_None) return NoneAttr("GetBuiltinLoc");
  return namefacts::LocCacheVtab(AsLocCache(cache))->GetBuiltinLoc(AsLocCache(cache), 0);
}
int CacheIsTypingLoc(PyObject *cache, PyObject *loc) {
  if (cache == Py_None) {
    NoneAttr("IsTypingLoc");
    return -2;
  }
  return namefacts::LocCacheVtab(AsLocCache(cache))->IsTypingLoc(AsLocCache(cache), loc, 0);
}
int CacheFetchSingles(PyObject *cache) {
  if (cache == Py_None) {
    NoneAttr("FetchSingleResolveds");
    return -2;
  }
  return namefacts::LocCacheVtab(AsLocCache(cache))->FetchSingleResolveds(AsLocCache(cache), 0);
}
// The interpreter's major version, or -1 with an exception set.
int CacheMajorVersion(PyObject *cache) {
  // There is no None test here. AddSingleToReducedSet calls this only after CacheFetchSingles,
  // which has already failed on a None cache; a new caller must make sure of the same.
  int v = namefacts::LocCacheVtab(AsLocCache(cache))->GetPythonMajorVersion(AsLocCache(cache), 0);
  if (v < 0 && PyErr_Occurred()) return -1;
  return v;
}

// Truth of a method result: 1 / 0, or -1 with an exception set.
int Truth(PyObject *r) {
  // Consumes r and passes a null through as -1, so a method call can be nested directly in the
  // argument and its failure is still seen.
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// obj.<name>() as a Python method call.
PyObject *CallMethod0(PyObject *obj, const char *name) { return PyObject_CallMethodNoArgs(obj, S(name)); }

// A CSingleResolvedInfo's native query, None failing as an attribute lookup.
#define CZ_SINGLE_QUERY(single, method, ...) \
  ((single) == Py_None ? (NoneAttr(#method), -2) : SVt(single)->method(AsSingle(single), ##__VA_ARGS__))
#define CZ_SINGLE_OBJ(single, method, ...) \
  ((single) == Py_None ? NoneAttr(#method) : SVt(single)->method(AsSingle(single), ##__VA_ARGS__))

// Unpacks a tuple of exactly n items into borrowed references.
int Unpack(PyObject *tup, Py_ssize_t n, PyObject **out) {
  // The items written to out are borrowed from the tuple, so the caller must keep the tuple alive
  // for as long as it uses them.
  if (!PyTuple_Check(tup)) {
    tvb::RaiseExpected("tuple", tup);
    return -1;
  }
  Py_ssize_t size = PyTuple_GET_SIZE(tup);
  if (size > n) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return -1;
  }
  if (size < n) {
    // The precision in %.1s prints the plural ending or nothing: a size of 1 gives "need more than
    // 1 value to unpack", a size of 2 gives "need more than 2 values to unpack".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; i++) out[i] = PyTuple_GET_ITEM(tup, i);
  return 0;
}

// (name, index, subscripts) of a class scope name; new reference.
PyObject *SplitName(PyObject *name) { return gNf.SplitScopeNameFromSuffixes(name, 0); }

// 1 when `text` is a str equal to `ascii`, 0 otherwise.
inline int StrIs(PyObject *text, const char *ascii) {
  return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

}  // namespace

// ===========================================================================
// Driver, initialisation, kind tests.

PyObject *ReduceResolved(Self *self, PyObject *resolved, int, ReduceResolvedOpt *opt) {
  // A missing option block, a count of 0 or a None context all mean that a new context is made.
  // The reducer's containers are not emptied here, so singles from an earlier call stay in the
  // result unless Clear or Init runs in between.
  PyObject *ctx_in = opt && opt->n > 0 && opt->ctx ? opt->ctx : Py_None;
  // A nonzero result means the recursion guard was not entered, so returning at once is right.
  // From here on there must be no early return, because the Py_LeaveRecursiveCall at the end has
  // to match this call; the steps are nested in conditions for that reason.
  if (tvb::EnterDeepCall(" while reducing a resolved set")) return nullptr;
  PyObject *result = nullptr;
  Ref ctx;
  if (ctx_in == Py_None) {
    Ref engine(Take(self->_fEngine));
    ctx.reset(EngineNewContext(engine.get()));
  } else {
    ctx.reset(Take(ctx_in));
  }
  if (ctx) {
    // All singles must be added before ReduceGenerics runs, since it compares the members of each
    // _fGenericDict entry and needs the entries complete.
    Ref r(AddToReducedSet(self, resolved, ctx.get(), 1));
    if (r) r.reset(ReduceGenerics(self, ctx.get(), 1));
    if (r) {
      Ref reduced(Take(self->_fReducedSet));
      Ref prims(Take(self->_fPrimitivesForAddedHints));
      if (reduced.get() == Py_None)
        NoneAttr("difference");
      else
        result = PyNumber_Subtract(reduced.get(), prims.get());
    }
  }
  Py_LeaveRecursiveCall();
  return result;
}

PyObject *Init(Self *self, PyObject *engine, int, InitOpt *opt) {
  // The count n says how many optional arguments were given, in order: 1 supplies keep_hints
  // alone, 2 supplies keep_any as well. Settings that were not given are 0.
  int keep_hints = opt && opt->n > 0 ? opt->keep_hints : 0;
  int keep_any = opt && opt->n > 1 ? opt->keep_any : 0;
  // 1. the engine
  if (ConvertCheck(engine, gDc.coreType) < 0) return nullptr;
  // The engine argument is borrowed, so the field needs a reference of its own. The typing support
  // and the cache below come from PyObject_GetAttr as new references, which move into their fields
  // without another increment.
  Py_INCREF(engine);
  Py_SETREF(self->_fEngine, engine);
  // 2. its typing support
  PyObject *typing = PyObject_GetAttr(engine, S("_fTypingSupportImpl"));
  if (!typing) return nullptr;
  // The field is later cast to its native type without a test, so the class is checked before it
  // is stored, and the reference is dropped by hand when the check fails.
  if (ConvertCheck(typing, gDc.typingType) < 0) {
    Py_DECREF(typing);
    return nullptr;
  }
  Py_SETREF(self->_fTypingSupportImpl, typing);
  // 3. its location cache
  PyObject *cache = PyObject_GetAttr(engine, S("_fLocCache"));
  if (!cache) return nullptr;
  if (ConvertCheck(cache, gNf.CLocationCache) < 0) {
    Py_DECREF(cache);
    return nullptr;
  }
  Py_SETREF(self->_fLocCache, cache);
  // 4. the settings
  self->_fKeepHints = keep_hints != 0;
  self->_fKeepAny = keep_any != 0;
  // 5. fresh containers, no subscript reducer
  PyObject *reduced = PySet_New(nullptr);
  PyObject *generic = PyDict_New();
  PyObject *prims = PySet_New(nullptr);
  // All three containers are created before the first is stored, so running out of memory here
  // leaves the old three in place together instead of a mix of old and new.
  if (!reduced || !generic || !prims) {
    Py_XDECREF(reduced);
    Py_XDECREF(generic);
    Py_XDECREF(prims);
    return nullptr;
  }
  Py_SETREF(self->_fReducedSet, reduced);
  Py_SETREF(self->_fGenericDict, generic);
  Py_SETREF(self->_fPrimitivesForAddedHints, prims);
  Py_INCREF(Py_None);
  // A subscript reducer left from an earlier initialisation was built for the earlier engine. With
  // None here, ReduceGenericSubscripts makes a new one when it first needs it.
  Py_SETREF(self->_fSubscriptReducer, Py_None);
  Py_RETURN_NONE;
}

PyObject *Clear(Self *self, int) {
  // Each container is held while it is emptied: releasing its members may run
  // code that replaces the fields.
  for (int i = 0; i < 3; i++) {
    // The field is read afresh on each turn, so if emptying one container replaces the others, it
    // is the new ones that get emptied. _fSubscriptReducer is left alone, since
    // ReduceGenericSubscripts clears it before each reuse.
    PyObject *c = i == 0 ? self->_fReducedSet : i == 1 ? self->_fGenericDict : self->_fPrimitivesForAddedHints;
    if (c == Py_None) return NoneAttr("clear");
    Py_INCREF(c);
    int rc = i == 1 ? (PyDict_Clear(c), 0) : PySet_Clear(c);
    Py_DECREF(c);
    if (rc < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

int IsAlwaysCanonicalKind(Self *, char kind, int) {
  const Kinds &k = gKinds;
  // Singles of these kinds go to AddSingleToReducedSet without being resolved any further. Type
  // hints and typed literals are not listed, since AddToReducedSet rewrites them first.
  return kind == k.function || kind == k.method || kind == k.unbound_method || kind == k.klass ||
         kind == k.instance || kind == k.module || kind == k.def_line_scope;
}

int IsTypeHintKind(Self *, char kind, int) { return kind == gKinds.type_hint || kind == gKinds.inferred_type_hint; }

// ===========================================================================
// Canonical singles.

PyObject *AddToReducedSet(Self *self, PyObject *resolved, PyObject *ctx, int) {
  // This method calls itself for what a special form or a hint expands to, so the guard turns
  // endless expansion into an exception instead of a stack overflow.
  if (tvb::EnterDeepCall(" while adding a resolved set")) return nullptr;
  PyObject *it = PyObject_GetIter(resolved);
  if (!it) {
    Py_LeaveRecursiveCall();
    return nullptr;
  }
  // Failures inside the loop clear ok and break instead of returning, so that the iterator and the
  // recursion count are released at the single exit below.
  bool ok = true;
  PyObject *single;
  while (ok && (single = PyIter_Next(it))) {
    Ref hold(single);
    if (CheckSingle(single) < 0) {
      ok = false;
      break;
    }
    // The field is taken again for each single, because handling the previous one may have run
    // code that re-initialised the reducer.
    Ref typing(Take(self->_fTypingSupportImpl));
    // 1. special forms first
    int sf = TypingIsSpecialForm(typing.get(), single);
    if (sf < 0) {
      ok = false;
      break;
    }
    // This test has to come before the kind tests. A special form can be of class kind, and the
    // always canonical branch would then add it without expanding it.
    if (sf) {
      // The second 1 sets ignore_type_var, so a subscripted type variable comes back as an empty
      // set and is left out of the result.
      ReduceSpecialFormSingleOpt o{1, 1};
      Ref r(ReduceSpecialFormSingle(self, single, ctx, 1, &o));
      if (!r) {
        ok = false;
        break;
      }
      Py_ssize_t n = PyObject_Length(r.get());
      if (n < 0) {
        ok = false;
        break;
      }
      // A form may stand for itself, as an unsubscripted form or a Tuple form does. Passing it to
      // AddToReducedSet again would reach this same point without end, so a one-item result is
      // compared with the single and, if equal, added directly.
      int itself = 0;
      if (n == 1) {
        Ref rit(PyObject_GetIter(r.get()));
        Ref only(rit ? PyIter_Next(rit.get()) : nullptr);
        if (!only) {
          // The length was 1 a moment ago, so an iterator that gives nothing without an exception
          // means the set changed in between. An exception has to be set before the failure is
          // reported.
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "set changed size during iteration");
          ok = false;
          break;
        }
        itself = PyObject_RichCompareBool(only.get(), single, Py_EQ);
        if (itself < 0) {
          ok = false;
          break;
        }
      }
      Ref added;
      if (itself) {
        added.reset(AddSingleToReducedSet(self, single, ctx, 1));
      } else if (n > 0) {
        if (CheckSetResult(r.get()) < 0) {
          ok = false;
          break;
        }
        // The expansion may itself hold hints, literals or further special forms, so it goes
        // through the whole procedure and not straight into the result.
        added.reset(AddToReducedSet(self, r.get(), ctx, 1));
      } else {
        // An empty expansion means the form contributes nothing, for example Any when _fKeepAny is
        // off.
        continue;
      }
      if (!added) ok = false;
      continue;
    }
    if (single == Py_None) {
      NoneAttr("kind");
      ok = false;
      break;
    }
    char kind = AsSingle(single)->kind;
    // 2. always canonical
    if (IsAlwaysCanonicalKind(self, kind, 1)) {
      Ref added(AddSingleToReducedSet(self, single, ctx, 1));
      if (!added) ok = false;
      continue;
    }
    // 3. type hints
    if (IsTypeHintKind(self, kind, 1)) {
      Ref r(ReduceTypeHintSingleResolved(self, single, ctx, 1));
      if (!r) {
        ok = false;
        break;
      }
      // With hints kept, the hint itself enters the result and its reduced singles are only noted,
      // to be subtracted by ReduceResolved. Otherwise the hint is replaced by those singles.
      if (self->_fKeepHints) {
        Ref added(AddSingleToReducedSet(self, single, ctx, 1));
        if (!added) {
          ok = false;
          break;
        }
        Ref rit(PyObject_GetIter(r.get()));
        if (!rit) {
          ok = false;
          break;
        }
        PyObject *x;
        while ((x = PyIter_Next(rit.get()))) {
          Ref hx(x);
          Ref prims(Take(self->_fPrimitivesForAddedHints));
          // A failed add only leaves this inner loop. The exception it set is picked up by the
          // PyErr_Occurred test below, which also catches a failure of the iterator.
          if (AddTo(prims.get(), x) < 0) break;
        }
        if (PyErr_Occurred()) ok = false;
      } else {
        Py_ssize_t n = PyObject_Length(r.get());
        if (n < 0) {
          ok = false;
          break;
        }
        if (n > 0) {
          // The singles go through the full procedure again because they may still need canonical
          // treatment, such as a builtin string instance that has to become a shared record.
          Ref added(AddToReducedSet(self, r.get(), ctx, 1));
          if (!added) ok = false;
        }
      }
      continue;
    }
    // 4. typed literals become instances in the primary builtins location
    if (kind == gKinds.typed_literal) {
      Ref cache(Take(self->_fLocCache));
      Ref builtin(CacheGetBuiltinLoc(cache.get()));
      if (!builtin) {
        ok = false;
        break;
      }
      Ref added;
      // While the cache knows no builtins location there is nowhere to place an instance, so the
      // literal is kept as it is.
      if (builtin.get() == Py_None) {
        added.reset(AddSingleToReducedSet(self, single, ctx, 1));
      } else {
        // The literal's value is given up and only its class is kept. Two different literals whose
        // class name is int both become the instance of int, and the result set then holds one
        // item for them.
        Ref cls(SVt(single)->GetClassNameOfInstance(AsSingle(single), 0));
        if (cls) cls.reset(gNf.EnsureScopeNameIndicies(cls.get(), 0));
        if (!cls) {
          ok = false;
          break;
        }
        Ref inst(gNf.CreateSingleResolvedForInstance(builtin.get(), cls.get(), 0));
        if (!inst) {
          ok = false;
          break;
        }
        added.reset(AddSingleToReducedSet(self, inst.get(), ctx, 1));
      }
      if (!added) ok = false;
      continue;
    }
    // 5. anything else is reported and left out
    Ref text(PyUnicode_FromFormat("Unexpected single in ReduceResolved(): %R", single));
    if (!text) {
      ok = false;
      break;
    }
    Ref engine(Take(self->_fEngine));
    Ref log(PyObject_GetAttr(engine.get(), S("fLog")));
    if (!log) {
      ok = false;
      break;
    }
    // Reporting does not stop the loop: the remaining singles are still processed. Only a failure
    // of the log call itself ends the method with an error.
    Ref r(PyObject_CallOneArg(log.get(), text.get()));
    if (!r) ok = false;
  }
  Py_DECREF(it);
  Py_LeaveRecursiveCall();
  // PyIter_Next returns null both at the end and on failure, so ok alone does not show that the
  // whole input was walked.
  if (!ok || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *AddSingleToReducedSet(Self *self, PyObject *single_in, PyObject *, int) {
  // Kind is read from the native object right below, so None has to be refused first. The context
  // argument is not used.
  if (single_in == Py_None) return NoneAttr("kind");
  Ref single(Take(single_in));
  Ref cache(Take(self->_fLocCache));
  char kind = AsSingle(single.get())->kind;
  const Kinds &k = gKinds;
  // 1. builtins from any file of the builtins module go to its primary location
  if (kind == k.klass || kind == k.instance || kind == k.module) {
    // Equal classes found through different builtins files would otherwise differ in loc, and
    // would stay apart both in the result set and in the _fGenericDict keys.
    int is_builtin = CacheIsBuiltinLoc(cache.get(), AsSingle(single.get())->loc);
    if (is_builtin < 0) return nullptr;
    if (is_builtin) {
      Ref primary(CacheGetBuiltinLoc(cache.get()));
      if (!primary) return nullptr;
      int ne = PyObject_RichCompareBool(AsSingle(single.get())->loc, primary.get(), Py_NE);
      if (ne < 0) return nullptr;
      if (ne) {
        CSingleResolvedInfoObject *s = AsSingle(single.get());
        // Everything but the location is copied from the old record. The new one is complete
        // before single is reset, because s points into the object that the reset may free.
        PyObject *moved = reinterpret_cast<PyObject *>(
            gNf.SingleResolvedInfo(s->ibytes, primary.get(), s->scope_name, s->conditional, 0));
        if (!moved) return nullptr;
        single.reset(moved);
      }
    }
  }
  // 2. the builtin string classes become the cache's shared records
  int fetched = CacheFetchSingles(cache.get());
  if (fetched < 0) return nullptr;
  // When the fetch answers 0, the string step is passed over and the single is tracked and added
  // like any other.
  if (fetched) {
    CLocationCacheObject *lc = AsLocCache(cache.get());
    PyObject *add[2] = {nullptr, nullptr};
    Ref hold0, hold1;
    bool matched = false;
    // Only instances in the builtins location are matched by name, so a user's own class called
    // str is not turned into the shared record.
    if (kind == k.instance) {
      int is_builtin = CacheIsBuiltinLoc(cache.get(), AsSingle(single.get())->loc);
      if (is_builtin < 0) return nullptr;
      if (is_builtin) {
        Ref cls(GetClassNameOfClassOrInstance(self, single.get(), 1));
        if (!cls) return nullptr;
        Ref parts(SplitName(cls.get()));
        if (!parts) return nullptr;
        PyObject *p[3];
        if (Unpack(parts.get(), 3, p) < 0) return nullptr;
        PyObject *name = p[0];
        if (!PyUnicode_Check(name)) {
          tvb::RaiseExpected("unicode", name);
          return nullptr;
        }
        if (StrIs(name, "str")) {
          matched = true;
          add[0] = lc->fStrSingleResolved;
        } else if (StrIs(name, "unicode")) {
          matched = true;
          add[0] = lc->fUnicodeSingleResolved;
        } else if (StrIs(name, "bytes") || StrIs(name, "basestring")) {
          // The mapping depends on the major version. Under 2, bytes becomes str, and basestring
          // becomes str and unicode; under other versions, bytes stays bytes, and basestring
          // becomes str and bytes.
          bool both = StrIs(name, "basestring");
          int v = CacheMajorVersion(cache.get());
          if (v < 0) return nullptr;
          matched = true;
          if (both) {
            add[0] = lc->fStrSingleResolved;
            add[1] = v == 2 ? lc->fUnicodeSingleResolved : lc->fBytesSingleResolved;
          } else {
            add[0] = v == 2 ? lc->fStrSingleResolved : lc->fBytesSingleResolved;
          }
        }
      }
    }
    if (!matched) {
      // The AnyStr record is recognised by equality and not by name. It is replaced by the same
      // pair as basestring: str with unicode under version 2, str with bytes otherwise.
      Ref any_str(Take(lc->fAnyStrSingleResolved));
      int eq = PyObject_RichCompareBool(single.get(), any_str.get(), Py_EQ);
      if (eq < 0) return nullptr;
      if (eq) {
        int v = CacheMajorVersion(cache.get());
        if (v < 0) return nullptr;
        matched = true;
        add[0] = lc->fStrSingleResolved;
        add[1] = v == 2 ? lc->fUnicodeSingleResolved : lc->fBytesSingleResolved;
      }
    }
    if (matched) {
      // Held: adding runs the records' hashing, which may clear the cache.
      hold0.reset(Take(add[0]));
      if (add[1]) hold1.reset(Take(add[1]));
      Ref reduced(Take(self->_fReducedSet));
      if (AddTo(reduced.get(), hold0.get()) < 0) return nullptr;
      if (hold1 && AddTo(reduced.get(), hold1.get()) < 0) return nullptr;
      // Shared string records return here, before the generic tracking, so they get no entry in
      // _fGenericDict and ReduceGenerics does not look at them.
      Py_RETURN_NONE;
    }
  }
  // 3. generic tracking of classes and instances
  if (kind == k.klass || kind == k.instance) {
    // This uses the possibly relocated single, so the location in the key below is the primary one
    // and builtin generics from different files share an entry.
    Ref cls(GetClassNameOfClassOrInstance(self, single.get(), 1));
    if (!cls) return nullptr;
    Ref parts(SplitName(cls.get()));
    if (!parts) return nullptr;
    PyObject *p[3];
    if (Unpack(parts.get(), 3, p) < 0) return nullptr;
    // Passing None as the subscripts rebuilds the name without them. Foo, Foo[int] and Foo[str] in
    // one location therefore share a key, which is how ReduceGenerics gets to compare them.
    Ref no_subs(gNf.AppendScopeSuffixes(p[0], p[1], Py_None, 0));
    if (!no_subs) return nullptr;
    // The kind is part of the key, so the class Foo and an instance of Foo are tracked apart and a
    // subscripted instance does not push out the plain class.
    Ref key(Py_BuildValue("(iOO)", static_cast<int>(kind), AsSingle(single.get())->loc, no_subs.get()));
    if (!key) return nullptr;
    Ref generic(Take(self->_fGenericDict));
    if (generic.get() == Py_None) return NoneAttr("get");
    Ref entry(PyDict_GetItemWithError(generic.get(), key.get()));
    // PyDict_GetItemWithError returns a borrowed reference while Ref releases what it holds, so a
    // found entry needs this increment. A null result is either a missing key or an error, and the
    // next test tells them apart.
    if (entry)
      Py_INCREF(entry.get());
    else if (PyErr_Occurred())
      return nullptr;
    if (!entry || entry.get() == Py_None) {
      entry.reset(PySet_New(nullptr));
      if (!entry || PyDict_SetItem(generic.get(), key.get(), entry.get()) < 0) return nullptr;
    }
    if (!PyAnySet_Check(entry.get())) {
      Ref r(PyObject_CallMethodOneArg(entry.get(), S("add"), single.get()));
      if (!r) return nullptr;
    } else if (PySet_Add(entry.get(), single.get()) < 0) {
      return nullptr;
    }
  }
  // 4. the result
  Ref reduced(Take(self->_fReducedSet));
  if (AddTo(reduced.get(), single.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *ReduceTypeHintSingleResolved(Self *self, PyObject *single, PyObject *ctx, int) {
  // 1. only type hints
  int is_hint = CZ_SINGLE_QUERY(single, IsTypeHint, 0);
  // A None single has already failed in the query above, so the code below may read its native
  // fields.
  if (is_hint < 0) return nullptr;
  // Being called with something other than a hint is a caller's mistake. It raises AssertionError
  // while assertions are on, and gives an empty set when they are off.
  if (!is_hint) {
    if (tvb::AssertionsEnabled()) {
      Ref text(PyUnicode_FromFormat("Invalid single resolved: %R", single));
      if (text) PyErr_SetObject(PyExc_AssertionError, text.get());
      return nullptr;
    }
    return PySet_New(nullptr);
  }
  // 2., 3. the hint text resolved in the hint's own location and scope
  CSingleResolvedInfoObject *s = AsSingle(single);
  Ref hint(SVt(single)->GetTypeHintBytes(s, 0));
  if (!hint) return nullptr;
  // The hint text is read where the hint was written, using the hint's own loc and scope_name, so
  // names in it resolve as they would at that place.
  Ref name(gNf.FullyScopedName(s->loc, s->scope_name, hint.get(), 0));
  if (!name) return nullptr;
  Ref engine(Take(self->_fEngine));
  Ref resolved(EngineResolve(engine.get(), name.get(), ctx));
  if (!resolved) return nullptr;
  Ref it(PyObject_GetIter(resolved.get()));
  if (!it) return nullptr;
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  // 4. what each resolved single names
  PyObject *x;
  while ((x = PyIter_Next(it.get()))) {
    Ref hs(x);
    if (CheckSingle(x) < 0) return nullptr;
    Ref typing(Take(self->_fTypingSupportImpl));
    Ref cache(Take(self->_fLocCache));
    int any = TypingIsAny(typing.get(), x, ctx);
    if (any < 0) return nullptr;
    // This comes before the special form test, so Any is dealt with here: it is kept as it stands
    // when _fKeepAny is set and dropped otherwise.
    if (any) {
      if (self->_fKeepAny && PySet_Add(result.get(), x) < 0) return nullptr;
      continue;
    }
    int sf = TypingIsSpecialForm(typing.get(), x);
    if (sf < 0) return nullptr;
    // The None test waits until the typing support has been asked, and names the attribute that
    // would have been looked up next.
    if (x == Py_None) return NoneAttr(sf ? "ClassNameMatches" : "IsClass");
    int is_tuple = 0;
    // Tuple is a special form, yet it stands for itself and has nothing to expand, so it is sent
    // on to the class path below and becomes an instance there.
    if (sf) {
      is_tuple = SVt(x)->ClassNameMatches(AsSingle(x), S("Tuple"), 0);
      if (is_tuple < 0) return nullptr;
    }
    if (sf && !is_tuple) {
      // a special form: the classes it stands for
      Ref r(ReduceSpecialFormSingle(self, x, ctx, 1, nullptr));
      if (!r) return nullptr;
      // Type[...] denotes classes, other forms denote instances. If Type[Foo] expands to the class
      // Foo, the class itself is added; if Union[Foo, Bar] expands to both classes, an instance of
      // each is added.
      int is_type = SVt(x)->ClassNameMatches(AsSingle(x), S("Type"), 0);
      if (is_type < 0) return nullptr;
      Ref rit(PyObject_GetIter(r.get()));
      if (!rit) return nullptr;
      PyObject *y;
      while ((y = PyIter_Next(rit.get()))) {
        Ref hy(y);
        // The expanded items are queried through Python method calls, since they have not been
        // checked to be native singles the way x has.
        int is_class = Truth(CallMethod0(y, "IsClass"));
        if (is_class < 0) return nullptr;
        if (!is_class) continue;
        Ref cname(CallMethod0(y, "GetDefinedScopeName"));
        if (!cname) return nullptr;
        Ref parts(SplitName(cname.get()));
        if (!parts) return nullptr;
        PyObject *p[3];
        if (Unpack(parts.get(), 3, p) < 0) return nullptr;
        if (p[2] != Py_None) {
          // The subscripts are read in the location and scope of x, the form that was written in
          // the hint, and not in those of the class y it expanded to.
          Ref subs(ReduceGenericSubscripts(self, p[2], 1, AsSingle(x)->loc, AsSingle(x)->scope_name, ctx, 1));
          if (!subs) return nullptr;
          cname.reset(gNf.AppendScopeSuffixes(p[0], p[1], subs.get(), 0));
          if (!cname) return nullptr;
        }
        Ref yloc(PyObject_GetAttr(y, S("loc")));
        if (!yloc) return nullptr;
        Ref made(is_type ? gNf.CreateSingleResolvedForClass(yloc.get(), cname.get(), 0)
                         : gNf.CreateSingleResolvedForInstance(yloc.get(), cname.get(), 0));
        if (!made || PySet_Add(result.get(), made.get()) < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    int is_class = SVt(x)->IsClass(AsSingle(x), 0);
    if (is_class < 0) return nullptr;
    if (!is_class) continue;  // instances, definitions, modules: dropped
    // a class (a Tuple form among them): an instance of it
    Ref info(gNf.UnpackClassInfo(AsSingle(x)->ibytes, 0));
    if (!info) return nullptr;
    if (!PyTuple_Check(info.get()) || PyTuple_GET_SIZE(info.get()) < 3) {
      tvb::RaiseExpected("tuple", info.get());
      return nullptr;
    }
    PyObject *cname_base = PyTuple_GET_ITEM(info.get(), 0);
    PyObject *index = PyTuple_GET_ITEM(info.get(), 1);
    PyObject *subscripts = PyTuple_GET_ITEM(info.get(), 2);
    Ref cname;
    int typing_loc = CacheIsTypingLoc(cache.get(), AsSingle(x)->loc);
    if (typing_loc < 0) return nullptr;
    // A NamedTuple from the typing location keeps its defined name whole. Its subscripts are not
    // passed through ReduceGenericSubscripts.
    if (typing_loc && StrIs(cname_base, "NamedTuple")) {
      cname.reset(SVt(x)->GetDefinedScopeName(AsSingle(x), 0));
    } else {
      // A None result from this call means that no subscript said anything. The name is then built
      // without subscripts, so a list of Any ends up as a plain list.
      Ref subs(ReduceGenericSubscripts(self, subscripts, 1, AsSingle(x)->loc, AsSingle(x)->scope_name, ctx, 1));
      if (!subs) return nullptr;
      cname.reset(gNf.AppendScopeSuffixes(cname_base, index, subs.get(), 0));
    }
    if (!cname) return nullptr;
    Ref made(gNf.CreateSingleResolvedForInstance(AsSingle(x)->loc, cname.get(), 0));
    if (!made || PySet_Add(result.get(), made.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return result.release();
}

PyObject *ConvertSingleResolvedFromHint(Self *, PyObject *single, int) {
  // Uses Python attribute access and method calls throughout, so the single needs no native check.
  // An instance or other non-class is returned as it is, with a new reference.
  int is_class = Truth(CallMethod0(single, "IsClass"));
  if (is_class < 0) return nullptr;
  if (!is_class) {
    Py_INCREF(single);
    return single;
  }
  Ref loc(PyObject_GetAttr(single, S("loc")));
  if (!loc) return nullptr;
  Ref scope(PyObject_GetAttr(single, S("scope_name")));
  if (!scope) return nullptr;
  Ref defined(CallMethod0(single, "GetDefinedScopeName"));
  if (!defined) return nullptr;
  // The defined name is relative to the scope that holds the class, so the two are joined: scope
  // Outer and class Inner give the class name Outer.Inner for the instance.
  Ref cname(gNf.JoinTwoScopeNames(scope.get(), defined.get(), 0));
  if (!cname) return nullptr;
  return gNf.CreateSingleResolvedForInstance(loc.get(), cname.get(), 0);
}

PyObject *GetClassNameOfClassOrInstance(Self *, PyObject *single, int) {
  int is_class = CZ_SINGLE_QUERY(single, IsClass, 0);
  if (is_class < 0) return nullptr;
  // For a class, the defined name is joined to its scope; for an instance, the stored class name
  // is already what is wanted. Any other kind gives None, so callers that split the result should
  // pass only classes and instances.
  if (is_class) {
    Ref defined(SVt(single)->GetDefinedScopeName(AsSingle(single), 0));
    if (!defined) return nullptr;
    return gNf.JoinTwoScopeNames(AsSingle(single)->scope_name, defined.get(), 0);
  }
  int is_inst = SVt(single)->IsInstance(AsSingle(single), 0);
  if (is_inst < 0) return nullptr;
  if (is_inst) return SVt(single)->GetClassNameOfInstance(AsSingle(single), 0);
  Py_RETURN_NONE;
}

// ===========================================================================
// Generics, unions, special forms and subscripts.

PyObject *ReduceGenerics(Self *self, PyObject *ctx, int) {
  // Works on what AddSingleToReducedSet recorded in _fGenericDict. It leaves the entries as they
  // are and only takes singles out of _fReducedSet.
  Ref generic(Take(self->_fGenericDict));
  if (generic.get() == Py_None) return NoneAttr("items");
  Ref items(PyObject_CallMethodNoArgs(generic.get(), S("items")));
  if (!items) return nullptr;
  Ref it(PyObject_GetIter(items.get()));
  if (!it) return nullptr;
  PyObject *pair;
  while ((pair = PyIter_Next(it.get()))) {
    Ref hp(pair);
    PyObject *key = PyTuple_GET_ITEM(pair, 0);
    PyObject *singles = PyTuple_GET_ITEM(pair, 1);
    if (!PyTuple_Check(key)) {
      tvb::RaiseExpected("tuple", key);
      return nullptr;
    }
    if (singles != Py_None && !PySet_CheckExact(singles)) {
      tvb::RaiseExpected("set", singles);
      return nullptr;
    }
    // The parts of the key unpacked below are borrowed, and the set is walked while other code
    // runs, so both are held for this turn of the loop.
    Ref hkey(Take(key)), hsingles(Take(singles));
    // 1. an entry of fewer than two singles holds nothing to drop
    Py_ssize_t n = PyObject_Length(singles);
    if (n < 0) return nullptr;
    if (n < 2) continue;
    // 2.
    PyObject *k[3];
    if (Unpack(key, 3, k) < 0) return nullptr;
    PyObject *loc = k[1], *no_subscripts = k[2];
    // 3. unspecialized singles and (single, subscripts) pairs
    Ref unspecialized(PyList_New(0));
    Ref specialized(PyList_New(0));
    if (!unspecialized || !specialized) return nullptr;
    Ref sit(PyObject_GetIter(singles));
    if (!sit) return nullptr;
    PyObject *single;
    while ((single = PyIter_Next(sit.get()))) {
      Ref hs(single);
      if (CheckSingle(single) < 0) return nullptr;
      Ref cls(GetClassNameOfClassOrInstance(self, single, 1));
      if (!cls) return nullptr;
      Ref parts(SplitName(cls.get()));
      if (!parts) return nullptr;
      PyObject *p[3];
      if (Unpack(parts.get(), 3, p) < 0) return nullptr;
      // With Foo and Foo[int] in one entry, Foo goes to the unspecialized list and the pair
      // (Foo[int], its subscripts) to the specialized one.
      if (p[2] == Py_None) {
        if (PyList_Append(unspecialized.get(), single) < 0) return nullptr;
      } else if (tvb::AppendNew(specialized.get(), PyTuple_Pack(2, single, p[2])) < 0) {
        return nullptr;
      }
    }
    if (PyErr_Occurred()) return nullptr;
    // 4. specializations that one another make redundant
    if (PyList_GET_SIZE(specialized.get()) > 1) {
      Ref drop(ReduceSpecializedList(self, loc, no_subscripts, specialized.get(), ctx, 1));
      if (!drop) return nullptr;
      Ref reduced(Take(self->_fReducedSet));
      if (reduced.get() == Py_None) return NoneAttr("difference_update");
      Ref r(PyObject_CallMethodOneArg(reduced.get(), S("difference_update"), drop.get()));
      if (!r) return nullptr;
    }
    // 5. one specialization drops every unspecialized single
    if (PyList_GET_SIZE(specialized.get()) > 0) {
      Ref reduced(Take(self->_fReducedSet));
      if (reduced.get() == Py_None) return NoneAttr("difference_update");
      // PySet_Discard does not fail on a missing item, so a single that has already left the
      // result is no problem.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unspecialized.get()); i++)
        if (PySet_Discard(reduced.get(), PyList_GET_ITEM(unspecialized.get(), i)) < 0) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *ReduceSpecializedList(Self *, PyObject *, PyObject *, PyObject *, PyObject *, int) {
  return PyTuple_New(0);
}

int AllSubscriptsSubset(Self *, PyObject *list1, PyObject *list2, int) {
  Py_ssize_t n1 = PyObject_Length(list1);
  if (n1 < 0) return -2;
  Py_ssize_t n2 = PyObject_Length(list2);
  if (n2 < 0) return -2;
  if (n1 != n2) return 0;
  if (!PyList_Check(list1) || !PyList_Check(list2)) {
    tvb::RaiseExpected("list", PyList_Check(list1) ? list2 : list1);
    return -2;
  }
  for (Py_ssize_t i = 0;; i++) {
    // The lists are re-measured at every step: a subset test may change them.
    if (i >= PyList_GET_SIZE(list1) || i >= PyList_GET_SIZE(list2)) break;
    Ref a(Take(PyList_GET_ITEM(list1, i)));
    Ref b(Take(PyList_GET_ITEM(list2, i)));
    int sub = Truth(PyObject_CallMethodOneArg(a.get(), S("issubset"), b.get()));
    if (sub < 0) return -2;
    if (sub) return 0;
  }
  return 1;
}

PyObject *GetUnionChoices(Self *self, PyObject *loc, PyObject *no_subscripts, PyObject *hint, PyObject *ctx, int) {
  // 1.
  if (hint != Py_None && !PyUnicode_Check(hint)) {
    tvb::RaiseExpected("unicode", hint);
    return nullptr;
  }
  // 2. the text None: the shared None single (nothing while the cache has
  //    not made it yet)
  int is_none = gNf.ScopeNameMatches(hint, S("None"), 0);
  if (is_none < 0) return nullptr;
  if (is_none) {
    Ref cache(Take(self->_fLocCache));
    if (cache.get() == Py_None) return NoneAttr("fNoneSingleResolved");
    PyObject *none_single = AsLocCache(cache.get())->fNoneSingleResolved;
    return SetOf(none_single == Py_None ? nullptr : none_single);
  }
  // 3. the hint read in the scope that holds the generic class
  Ref parent(gNf.ParentScopeName(no_subscripts, 0));
  if (!parent) return nullptr;
  // The parent of the class name is used, so for a class Outer.Foo the hint is looked up in Outer,
  // where names next to the class are visible.
  Ref name(gNf.FullyScopedName(loc, parent.get(), hint, 0));
  if (!name) return nullptr;
  Ref engine(Take(self->_fEngine));
  return EngineResolve(engine.get(), name.get(), ctx);
}

PyObject *ReduceSpecialFormSingle(Self *self, PyObject *single, PyObject *ctx, int,
                                  ReduceSpecialFormSingleOpt *opt) {
  // Without an option block the flag is 0 and a type variable is expanded to its constraints, as
  // ReduceTypeHintSingleResolved wants. AddToReducedSet sets the flag instead.
  int ignore_type_var = opt && opt->n > 0 ? opt->ignore_type_var : 0;
  Ref typing(Take(self->_fTypingSupportImpl));
  // 1. Any
  int any = TypingIsAny(typing.get(), single, ctx);
  if (any < 0) return nullptr;
  // The result tells the caller what to do: an empty set means drop the single, and a set holding
  // just the single means it stands for itself.
  if (any) return SetOf(self->_fKeepAny ? single : nullptr);
  // 2. the form's class name, split
  if (single == Py_None) return NoneAttr("kind");
  CSingleResolvedInfoObject *s = AsSingle(single);
  // Anything that is not of class kind is treated as an instance here, so the single must be one
  // or the other.
  Ref cname(s->kind == gKinds.klass ? SVt(single)->GetDefinedScopeName(s, 0)
                                    : SVt(single)->GetClassNameOfInstance(s, 0));
  if (!cname) return nullptr;
  Ref parts(SplitName(cname.get()));
  if (!parts) return nullptr;
  PyObject *p[3];
  if (Unpack(parts.get(), 3, p) < 0) return nullptr;
  PyObject *name = p[0], *index = p[1], *subscripts = p[2];
  // 3., 4. an unspecialized form, and any Tuple form, stand for themselves
  if (subscripts == Py_None || StrIs(name, "Tuple")) return SetOf(single);
  // 5. a type variable: what its constraints resolve to
  if (StrIs(name, "TypeVar")) {
    Ref result(PySet_New(nullptr));
    // With the flag set, the type variable gives an empty set before its subscripts are even read.
    if (!result || ignore_type_var) return result.release();
    Ref subs(SVt(single)->GetFullyScopedSubscripts(s, 0));
    if (!subs) return nullptr;
    if (subs.get() == Py_None) return result.release();
    Ref it(PyObject_GetIter(subs.get()));
    if (!it) return nullptr;
    bool first = true;
    PyObject *element;
    while ((element = PyIter_Next(it.get()))) {
      Ref he(element);
      // The first argument of a TypeVar is its own name and not a constraint. For the elements T,
      // int and str only int and str are resolved.
      if (first) {
        first = false;
        continue;
      }
      Ref engine(Take(self->_fEngine));
      Ref resolved(EngineResolve(engine.get(), element, ctx));
      if (!resolved) return nullptr;
      Ref rit(PyObject_GetIter(resolved.get()));
      if (!rit) return nullptr;
      PyObject *x;
      while ((x = PyIter_Next(rit.get()))) {
        int rc = PySet_Add(result.get(), x);
        Py_DECREF(x);
        if (rc < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
  }
  // 6. Type[...]
  Ref r;
  if (StrIs(name, "Type")) {
    r.reset(PyObject_CallMethodObjArgs(typing.get(), S("ExpandSpecialForm"), single, ctx, nullptr));
  } else {
    // 7. any other form: its item for the subscripts
    Ref indexed(PyObject_CallMethodObjArgs(gNamefactsModule, S("AppendScopeIndex"), name, index, nullptr));
    if (!indexed) return nullptr;
    Ref parent(gNf.ParentScopeName(cname.get(), 0));
    if (!parent) return nullptr;
    // The first entry is the object the method is called on, and PyObject_VectorcallMethod counts
    // it, so 6 stands for the typing support and its five arguments.
    PyObject *args[6] = {typing.get(), indexed.get(), subscripts, s->loc, parent.get(), ctx};
    r.reset(PyObject_VectorcallMethod(S("_ResolveGetItemForSpecialForm"), args, 6, nullptr));
  }
  if (!r) return nullptr;
  // None passes this check as well. It then fails in the callers, when they take its length or ask
  // for an iterator.
  if (CheckSetResult(r.get()) < 0) return nullptr;
  return r.release();
}

PyObject *ReduceGenericSubscripts(Self *self, PyObject *subscripts_text, int is_hint, PyObject *loc,
                                  PyObject *scope, PyObject *ctx, int) {
  // 1. only bracketed text is reduced
  if (subscripts_text == Py_None || !PyUnicode_Check(subscripts_text)) {
    Py_INCREF(subscripts_text);
    return subscripts_text;
  }
  Py_ssize_t len = PyUnicode_GET_LENGTH(subscripts_text);
  if (len == 0 || PyUnicode_READ_CHAR(subscripts_text, 0) != '[' ||
      PyUnicode_READ_CHAR(subscripts_text, len - 1) != ']') {
    Py_INCREF(subscripts_text);
    return subscripts_text;
  }
  // 2. the subscripts between the brackets
  namefacts::NonNestedSplitOpt split_opt{3, 1, -1, 1};
  Ref parts(gNf.NonNestedSplit(subscripts_text, S(","), 0, &split_opt));
  if (!parts) return nullptr;
  if (!PyList_Check(parts.get())) {
    tvb::RaiseExpected("list", parts.get());
    return nullptr;
  }
  Py_ssize_t n = PyList_GET_SIZE(parts.get());
  if (n == 0) {
    Py_INCREF(subscripts_text);
    return subscripts_text;
  }
  // 3. each one resolved and reduced
  Ref reduced_list(PyList_New(0));
  if (!reduced_list) return nullptr;
  // Stays true only while each reduced set so far is None or empty. One useful subscript is enough
  // to keep the whole list, so positions are not lost: with Any and int, both places are still
  // written out.
  bool all_empty = true;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    Ref part(Take(PyList_GET_ITEM(parts.get(), i)));
    Ref name(gNf.FullyScopedName(loc, scope, part.get(), 0));
    if (!name) return nullptr;
    Ref engine(Take(self->_fEngine));
    Ref resolved;
    if (is_hint) {
      resolved.reset(PyObject_CallMethodObjArgs(engine.get(), S("_ResolveTypeHintTerm"), name.get(), ctx, nullptr));
    } else {
      resolved.reset(EngineResolve(engine.get(), name.get(), ctx));
    }
    if (!resolved) return nullptr;
    if (CheckSetResult(resolved.get()) < 0) return nullptr;
    Ref choices(PySet_New(nullptr));
    if (!choices) return nullptr;
    Ref it(PyObject_GetIter(resolved.get()));
    if (!it) return nullptr;
    PyObject *x;
    while ((x = PyIter_Next(it.get()))) {
      Ref hx(x);
      Ref typing(Take(self->_fTypingSupportImpl));
      int anything = Truth(PyObject_CallMethodOneArg(typing.get(), S("DoesSingleAllowAnything"), x));
      if (anything < 0) return nullptr;
      // A single that allows anything narrows nothing, so it is left out. A part made up only of
      // such singles ends with no choices and an empty reduced set.
      if (anything) continue;
      Ref converted(ConvertSingleResolvedFromHint(self, x, 1));
      if (!converted || PySet_Add(choices.get(), converted.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Ref reduced;
    if (PySet_GET_SIZE(choices.get()) == 0) {
      reduced.reset(PySet_New(nullptr));
    } else {
      // One nested reducer is kept and used for each part in turn, so that this reducer's own
      // containers, possibly half filled at this moment, are not touched. Deeper subscripts use
      // the nested reducer's own _fSubscriptReducer in the same way.
      Ref sub(Take(self->_fSubscriptReducer));
      if (sub.get() == Py_None) {
        sub.reset(ResolvedReducer(engine.get(), 0, 0, 0));
        if (!sub) return nullptr;
        // The object is cast to Self below, so its type has to be certain before it is stored or
        // used.
        if (!PyObject_TypeCheck(sub.get(), &CResolvedReducerImpl_Type)) {
          CannotConvert(sub.get(), &CResolvedReducerImpl_Type);
          return nullptr;
        }
        // The field and the local Ref each need a reference. The local one keeps the reducer alive
        // even if the field is replaced while it runs.
        Py_INCREF(sub.get());
        Py_SETREF(self->_fSubscriptReducer, sub.get());
      } else {
        // Without this, the singles of the previous part would still be in the reducer and would
        // show up in this one. Sets already in reduced_list are unaffected, since ReduceResolved
        // returns a new set each time.
        Ref cleared(Clear(reinterpret_cast<Self *>(sub.get()), 1));
        if (!cleared) return nullptr;
      }
      ReduceResolvedOpt ro{1, ctx};
      reduced.reset(ReduceResolved(reinterpret_cast<Self *>(sub.get()), choices.get(), 1, &ro));
    }
    if (!reduced) return nullptr;
    if (CheckSetResult(reduced.get()) < 0) return nullptr;
    if (reduced.get() != Py_None && PySet_GET_SIZE(reduced.get()) > 0) all_empty = false;
    if (PyList_Append(reduced_list.get(), reduced.get()) < 0) return nullptr;
  }
  // 4. no subscript says anything
  if (all_empty) Py_RETURN_NONE;
  // 5., 6. the hint text of each, joined
  Ref texts(PyList_New(0));
  if (!texts) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(reduced_list.get()); i++) {
    Ref engine(Take(self->_fEngine));
    // An empty set in the middle of the list is passed on too, so the number of subscripts stays
    // the same as in the source text.
    Ref text(EngineTypeHintForResolved(engine.get(), PyList_GET_ITEM(reduced_list.get(), i), loc, scope, ctx));
    if (!text) return nullptr;
    // The texts are joined with a bytes separator, so anything but bytes is refused here with a
    // clear error.
    if (!PyBytes_Check(text.get())) {
      tvb::RaiseExpected("bytes", text.get());
      return nullptr;
    }
    if (PyList_Append(texts.get(), text.get()) < 0) return nullptr;
  }
  Ref sep(PyBytes_FromStringAndSize(",", 1));
  if (!sep) return nullptr;
  Ref joined(_PyBytes_Join(sep.get(), texts.get()));
  if (!joined) return nullptr;
  Py_ssize_t jl = PyBytes_GET_SIZE(joined.get());
  // Two more bytes are needed for the brackets. If the texts are int and str, the joined text
  // int,str has 7 bytes and the result [int,str] has 9, with the closing bracket at index 8, which
  // is jl + 1.
  PyObject *out = PyBytes_FromStringAndSize(nullptr, jl + 2);
  if (!out) return nullptr;
  char *o = PyBytes_AS_STRING(out);
  o[0] = '[';
  memcpy(o + 1, PyBytes_AS_STRING(joined.get()), jl);
  o[jl + 1] = ']';
  return out;
}

}  // namespace impl
}  // namespace canonicalizer
