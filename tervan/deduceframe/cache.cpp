// CContextAwareCache: inference results cached together with the scopes
// they were computed from and the reason they are incomplete, over a
// CScopeDependantCache of tervan.blockfact.
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/deduceframe/df_internal.h"

namespace deduceframe::impl {

using Cache = CContextAwareCacheObject;
using Ctx = CInferContextObject;

// Keeps inference results in a scope-dependent cache and carries their scopes and incomplete
// reason over to the context that reuses them. Storing packs a result with its steps and reason,
// or removes the key's entry when the sub-context's reason makes the result unfit to keep. Finding
// unpacks the entry and merges its scopes and reason into the parent context. The native methods
// do the work and are reached through the vtable or through Python wrappers that check arguments
// first. The base class and the blockfact imports must be bound before a cache is created.
CContextAwareCacheVtab gContextAwareCacheVtab;
// Only the name and size are given here; SetUpContextAwareCacheType fills in the slots.
PyTypeObject CContextAwareCache_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deduceframe.CContextAwareCache", sizeof(CContextAwareCacheObject)};

namespace {

// Filled by BindContextAwareCacheNeeds. DepCache also copes with a type that is still null.
blockfact::Imports gBlockfact;

inline Cache *AsCache(PyObject *o) { return reinterpret_cast<Cache *>(o); }

// The scope-dependent cache of a live cache object (borrowed), or null with
// the error Python code would get from a cache that was never initialised.
blockfact::CScopeDependantCache *DepCache(Cache *self, const char *method) {
  PyObject *dc = self->_fScopeDependentCache;
  // The type check is what makes the cast and the later vtab calls valid. For a cache whose
  // __init__ never ran, the field is None and the message reads "'NoneType' object has no
  // attribute 'LookupInCache'".
  if (!dc || !gBlockfact.CScopeDependantCacheType || !PyObject_TypeCheck(dc, gBlockfact.CScopeDependantCacheType)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%.50s'",
                 dc ? Py_TYPE(dc)->tp_name : "NoneType", method);
    return nullptr;
  }
  return reinterpret_cast<blockfact::CScopeDependantCache *>(dc);
}

// Goes through ordinary Python attribute lookup, so no type check is needed: on None the call
// itself raises AttributeError.
PyObject *CallDepMethod(Cache *self, const char *method) {
  PyObject *dc = self->_fScopeDependentCache;
  if (!dc) dc = Py_None;
  // Held during the call because the method may run code that replaces the field and drops its
  // reference.
  Py_INCREF(dc);
  PyObject *r = PyObject_CallMethod(dc, method, nullptr);
  Py_DECREF(dc);
  return r;
}

// ---------------------------------------------------------------------------
// Native methods.

PyObject *N_destroy_impl(Cache *self, int) { return CallDepMethod(self, "destroy"); }

PyObject *N_Clear(Cache *self, int) { return CallDepMethod(self, "Clear"); }

// parent_ctx must be None or a CInferContext, as it is cast without a check; PyFindCachedResult
// makes that check for Python callers.
PyObject *N_FindCachedResult(Cache *self, PyObject *key, PyObject *parent_ctx, int) {
  blockfact::CScopeDependantCache *dc = DepCache(self, "LookupInCache");
  if (!dc) return nullptr;
  Py_INCREF(dc);
  PyObject *found = dc->vtab->LookupInCache(dc, key, 0);
  Py_DECREF(dc);
  if (!found) return nullptr;
  if (!PyTuple_Check(found) || PyTuple_GET_SIZE(found) != 2) {
    Py_DECREF(found);
    PyErr_SetString(PyExc_TypeError, "LookupInCache did not return a 2-tuple");
    return nullptr;
  }
  // value, scopes, result and reason are all borrowed from found, so found must stay alive until
  // the merge is done.
  PyObject *value = PyTuple_GET_ITEM(found, 0);
  PyObject *scopes = PyTuple_GET_ITEM(found, 1);
  // A None in place of the entry is a miss, and the parent is left untouched. A stored result of
  // None is a tuple (None, steps, reason) instead, so it still updates the parent, though the
  // caller gets None both times.
  if (value == Py_None) {
    Py_DECREF(found);
    Py_RETURN_NONE;
  }
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 3) {
    Py_DECREF(found);
    PyErr_SetString(PyExc_ValueError, "a cached entry is not a (result, steps, reason) tuple");
    return nullptr;
  }
  PyObject *result = PyTuple_GET_ITEM(value, 0);
  PyObject *reason = PyTuple_GET_ITEM(value, 2);
  if (parent_ctx != Py_None) {
    Ctx *ctx = reinterpret_cast<Ctx *>(parent_ctx);
    PyObject *r = gInferContextVtab.UpdateScopesSeen(ctx, scopes, 0);
    if (r) {
      Py_DECREF(r);
      // The parent keeps the first reason it was given; a cached reason is applied only while it
      // has none.
      if (reason != Py_None && ctx->fReasonIncomplete == Py_None) {
        r = gInferContextVtab.MarkAsIncomplete(ctx, reason, 0, nullptr);
        Py_XDECREF(r);
      }
    }
    // r serves only as a success flag here: its reference is already released, and it is null if
    // either call failed.
    if (!r) {
      Py_DECREF(found);
      return nullptr;
    }
  }
  // The result needs its own reference before found, which owns it, is released.
  Py_INCREF(result);
  Py_DECREF(found);
  return result;
}

// Whether a result computed in `sub` may be stored: 1 / 0, or -1 with an
// exception set.
int MayStore(Ctx *sub) {
  // A complete result may be stored whatever reason is recorded.
  if (!sub->fIncomplete) return 1;
  PyObject *reason = sub->fReasonIncomplete;
  // The comparisons can run Python code that changes the context, so the reason is held until they
  // are done.
  Py_INCREF(reason);
  int rc;
  int eq = PyObject_RichCompareBool(reason, gOutOfTime, Py_EQ);
  if (eq < 0) {
    rc = -1;
  } else if (eq) {
    // Time ran out: keep the result only when it took a fair share of the
    // budget to get it.
    double now = ClockNow();
    // A clock value of -1.0 is an error only with an exception pending. Otherwise, at least half
    // the limit must have passed since the sub-context started: with a limit of 10 and a start at
    // 100, a time of 105 allows storing and 104 does not.
    if (now == -1.0 && PyErr_Occurred())
      rc = -1;
    else
      rc = (now - sub->_fStartTime) >= kMaxInferenceTime / 2.0 ? 1 : 0;
  } else {
    // Results cut short by recursion or by an unscannable source are not stored; other reasons
    // allow it. The second comparison runs only if the first gave 0, and the last line turns a
    // match into 0 and no match into 1 while keeping -1.
    rc = PyObject_RichCompareBool(reason, gRecursiveInference, Py_EQ);
    if (rc == 0) rc = PyObject_RichCompareBool(reason, gCannotScan, Py_EQ);
    if (rc >= 0) rc = !rc;
  }
  Py_DECREF(reason);
  return rc;
}

PyObject *N_StoreCachedResult(Cache *self, PyObject *key, PyObject *result, PyObject *sub_ctx, int,
                              StoreCachedResultOpt *opt) {
  // The option counts only when opt is given and its n is above 0; otherwise the scopes are used.
  int ignore_scopes_seen = (opt && opt->n > 0) ? opt->ignore_scopes_seen : 0;
  // None is refused here, unlike in CheckCtxArg, because the fields of the sub-context are read
  // directly below.
  if (sub_ctx == Py_None || !PyObject_TypeCheck(sub_ctx, &CInferContext_Type)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "sub_ctx",
                 CInferContext_Type.tp_name, Py_TYPE(sub_ctx)->tp_name);
    return nullptr;
  }
  blockfact::CScopeDependantCache *dc = DepCache(self, "AddToCache");
  if (!dc) return nullptr;
  Ctx *sub = reinterpret_cast<Ctx *>(sub_ctx);
  // A tuple fixes the steps as they are now, so later changes to the context's list do not reach
  // the cached entry.
  PyObject *steps = PySequence_Tuple(sub->_fResolutionStepList);
  if (!steps) return nullptr;
  int store = MayStore(sub);
  if (store < 0) {
    Py_DECREF(steps);
    return nullptr;
  }
  Py_INCREF(dc);
  PyObject *r = nullptr;
  if (store) {
    // The order (result, steps, reason) must match N_FindCachedResult, which checks for three
    // items and reads items 0 and 2.
    PyObject *value = PyTuple_Pack(3, result, steps, sub->fReasonIncomplete);
    PyObject *scopes = nullptr;
    if (value) {
      if (ignore_scopes_seen) {
        // An empty set stores the entry without tying it to the scopes the sub-context saw.
        scopes = PySet_New(nullptr);
      } else {
        scopes = sub->fScopesSeen;
        Py_INCREF(scopes);
      }
    }
    // scopes stays null if the tuple or the set could not be made; the call is then skipped and r
    // stays null to report the error.
    if (scopes) r = dc->vtab->AddToCache(dc, key, value, scopes, 0);
    Py_XDECREF(scopes);
    Py_XDECREF(value);
  } else {
    // An earlier entry for the key is removed too, so a result unfit for storing does not leave an
    // older one in place.
    r = dc->vtab->RemoveFromCache(dc, key, 0);
  }
  Py_DECREF(dc);
  Py_DECREF(steps);
  return r;
}

// ---------------------------------------------------------------------------
// Class slots.

PyObject *Cache_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Cache *c = AsCache(o);
  // Points the object at this class's table, so that native calls reach the N_ functions of this
  // class.
  c->base.vtab = &gContextAwareCacheVtab.base;
  Py_INCREF(Py_None);
  // None rather than null, so an object whose __init__ never ran can still be used and gives a
  // plain AttributeError.
  c->_fScopeDependentCache = Py_None;
  return o;
}

int Cache_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"name", "cache_size", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 2, a) < 0) return -1;
  if (destroyable::InitBase(&gDestroyable, o, nullptr) < 0) return -1;
  PyObject *dc = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(gBlockfact.CScopeDependantCacheType),
                                              a[0], a[1], nullptr);
  if (!dc) return -1;
  // Replaced only once the new cache exists: a failed repeat of __init__ keeps the old one, and a
  // successful repeat drops it with its entries.
  Py_XSETREF(AsCache(o)->_fScopeDependentCache, dc);
  return 0;
}

int Cache_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(AsCache(o)->_fScopeDependentCache);
  return destroyable::TraverseBase(&gDestroyable, o, visit, arg);
}

int Cache_clear(PyObject *o) {
  Cache *c = AsCache(o);
  PyObject *old = c->_fScopeDependentCache;
  // The field is set to None before the old object is released, since the release may run code
  // that reaches this cache again.
  Py_INCREF(Py_None);
  c->_fScopeDependentCache = Py_None;
  Py_XDECREF(old);
  return destroyable::ClearBase(&gDestroyable, o);
}

void Cache_dealloc(PyObject *o) {
  // Must come first, so that the collector does not visit an object whose fields are being taken
  // down.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(AsCache(o)->_fScopeDependentCache);
  destroyable::DeallocBase(&gDestroyable, o);
}

// ---------------------------------------------------------------------------
// Python-visible forms.

PyObject *Py_destroy_impl(PyObject *o, PyObject *) { return N_destroy_impl(AsCache(o), 0); }
PyObject *PyClear(PyObject *o, PyObject *) { return N_Clear(AsCache(o), 0); }

// None is accepted, since a lookup may be made without a parent context to update.
int CheckCtxArg(PyObject *v, const char *name) {
  if (v == Py_None || PyObject_TypeCheck(v, &CInferContext_Type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
               CInferContext_Type.tp_name, Py_TYPE(v)->tp_name);
  return -1;
}

PyObject *PyFindCachedResult(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", "parent_ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindCachedResult", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (CheckCtxArg(a[1], "parent_ctx") < 0) return nullptr;
  return N_FindCachedResult(AsCache(o), a[0], a[1], 0);
}

PyObject *PyStoreCachedResult(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", "result", "sub_ctx", "ignore_scopes_seen", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("StoreCachedResult", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  // n stays 0 when the fourth argument is left out, which N_StoreCachedResult reads as false.
  StoreCachedResultOpt opt = {0, 0};
  if (a[3]) {
    opt.n = 1;
    // A negative value means the truth test raised, so it must not be passed on as a flag.
    if ((opt.ignore_scopes_seen = tvb::AsBool(a[3])) < 0) return nullptr;
  }
  return N_StoreCachedResult(AsCache(o), a[0], a[1], a[2], 0, &opt);
}

PyMethodDef kMethods[] = {
    {"_destroy_impl", Py_destroy_impl, METH_NOARGS, "Destroys the scope-dependent cache"},
    {"Clear", PyClear, METH_NOARGS, "Empties the cache"},
    {"FindCachedResult", TVB_FAST(PyFindCachedResult), METH_FASTCALL | METH_KEYWORDS,
     "The cached result for key, or None; merges its scopes and reason into parent_ctx"},
    {"StoreCachedResult", TVB_FAST(PyStoreCachedResult), METH_FASTCALL | METH_KEYWORDS,
     "Stores a result computed in sub_ctx with its scopes seen, steps and reason"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only because replacing the object from Python would bypass __init__, the one place that
// builds the cache.
PyMemberDef kMembers[] = {
    {"_fScopeDependentCache", T_OBJECT, offsetof(Cache, _fScopeDependentCache), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void SetUpContextAwareCacheType() {
  CContextAwareCacheVtab &v = gContextAwareCacheVtab;
  // Starts from a copy of the base class's table, so gDestroyable must be bound before this runs.
  v.base = *gDestroyable.vtab;
  v._destroy_impl = N_destroy_impl;
  v.Clear = N_Clear;
  v.FindCachedResult = N_FindCachedResult;
  v.StoreCachedResult = N_StoreCachedResult;
  PyTypeObject &t = CContextAwareCache_Type;
  t.tp_base = gDestroyable.type;
  // The GC flag goes with the traverse and clear slots set below, which let cycles through the
  // cached objects be collected. Without the base-type flag, Python code cannot subclass this
  // type.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Inference results cached with the scopes they depend on and their incomplete reason";
  t.tp_new = Cache_new;
  t.tp_init = Cache_init;
  t.tp_dealloc = Cache_dealloc;
  t.tp_traverse = Cache_traverse;
  t.tp_clear = Cache_clear;
  t.tp_methods = kMethods;
  t.tp_members = kMembers;
}

// Must succeed before a cache is created, because Cache_init calls the type it provides.
int BindContextAwareCacheNeeds() { return blockfact::Bind(&gBlockfact); }

}  // namespace deduceframe::impl
