// CInferContext: the context of one inference operation (terms looked for,
// scopes seen, incompleteness and isolation, time budget, resolution steps
// and logging), with its native method table and Python-visible forms.
#include "tervan/deduceframe/df_internal.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace deduceframe::impl {

using Ctx = CInferContextObject;

// Starts zero-filled, and SetUpInferContextType fills in the functions. Ctx_new stores only this
// table's address in a context, so what is assigned here later is seen by contexts that already
// exist.
CInferContextVtab gInferContextVtab;
// Just the name and the basic size are given here. SetUpInferContextType sets flags, slots,
// methods and attributes, and has to do so before the type is readied, because readying reads
// them.
PyTypeObject CInferContext_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deduceframe.CInferContext",
                                   sizeof(CInferContextObject)};

namespace {

// ---------------------------------------------------------------------------
// Small helpers.

inline Ctx *AsCtx(PyObject *o) { return reinterpret_cast<Ctx *>(o); }
inline PyObject *AsObj(Ctx *c) { return reinterpret_cast<PyObject *>(c); }

// Stores a borrowed value in an object field.
inline void SetObj(PyObject **slot, PyObject *v) {
  // The new value is counted before the old one is dropped, so storing the object that the slot
  // already holds cannot free it. Py_XSETREF writes the slot before it releases the old value, so
  // a finalizer that reads the field finds the new one.
  Py_INCREF(v);
  Py_XSETREF(*slot, v);
}
// Stores a new reference (stolen) in an object field.
inline void SetNew(PyObject **slot, PyObject *v) { Py_XSETREF(*slot, v); }

// The parent of a context (a new reference), or null at the top.
inline Ctx *ParentRef(Ctx *c) {
  PyObject *p = c->fParentCtx;
  if (!p || p == Py_None) return nullptr;
  Py_INCREF(p);
  return AsCtx(p);
}

// Walks from `self` up through fParentCtx: `step(ctx)` returns 1 to go on,
// 0 to stop, -1 on error. Each context is held while it is visited, so code
// run by the step (a reason's __eq__, a finalizer) cannot free it.
template <class F>
int Walk(Ctx *self, F step) {
  // A result of 0 means either that the step stopped the walk or that the top was passed. A caller
  // that must tell these apart sets a captured variable in its step, as `found` and `matched` do
  // below. The loop ends because chains of parents have no cycles, which CheckNoCycle upholds.
  Ctx *ctx = self;
  Py_INCREF(ctx);
  for (;;) {
    int r = step(ctx);
    if (r <= 0) {
      Py_DECREF(ctx);
      return r;
    }
    // The parent is taken before the child is let go: the child may hold the last reference to it.
    Ctx *next = ParentRef(ctx);
    Py_DECREF(ctx);
    if (!next) return 0;
    ctx = next;
  }
}

// a == b as Python evaluates it (no identity shortcut for other objects than
// None and exact str, whose == is reflexive). 1 / 0, or -1 with an exception.
inline int Equal(PyObject *a, PyObject *b) {
  if (a == b && (a == Py_None || PyUnicode_CheckExact(a))) return 1;
  // The comparison may run Python code, so callers hold what they still need afterwards. The
  // result need not be a bool: some other object is put through its own truth test, which can also
  // fail with -1.
  PyObject *r = PyObject_RichCompare(a, b, Py_EQ);
  if (!r) return -1;
  int t = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// The null result lets a function returning an object end with this call; NoneOr ignores it and
// returns -1 itself.
PyObject *CannotConvert(PyObject *v, PyTypeObject *to) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, to->tp_name);
  return nullptr;
}

// None or an instance of `type` (a subclass included).
inline int NoneOr(PyObject *v, PyTypeObject *type) {
  // None passes even while `type` is still null, so a context without a whole expression or logger
  // can be set up before those types are known. Another value with a null type gives RuntimeError
  // instead of a misleading TypeError.
  if (v == Py_None || (type && PyObject_TypeCheck(v, type))) return 0;
  if (!type) {
    PyErr_SetString(PyExc_RuntimeError, "tervan.deduceframe is not initialised");
    return -1;
  }
  CannotConvert(v, type);
  return -1;
}

// Read on each use and not cached, so the type registered at that moment counts; a null one is
// handled by NoneOr.
inline PyTypeObject *LoggerType() { return quickreach::api.CLoggerType; }

// Refuses a parent that would put `self` on its own chain of parents.
int CheckNoCycle(Ctx *self, PyObject *parent) {
  // Callers check the type of `parent` first, as the cast relies on it. No references are held
  // because the loop runs no Python code. Example: B has parent A, and A is now given parent B;
  // the loop visits B, then A, which is `self`, and raises ValueError. Without this, Walk would
  // circle forever.
  for (PyObject *p = parent; p && p != Py_None; p = AsCtx(p)->fParentCtx) {
    if (p == AsObj(self)) {
      PyErr_SetString(PyExc_ValueError, "a context cannot be its own ancestor");
      return -1;
    }
  }
  return 0;
}

// Text of a float with three decimals.
PyObject *Fixed3(double d) {
  // The buffer belongs to the caller and must be freed with PyMem_Free. The decimal point does not
  // depend on the locale: 2.0 gives 2.000 and 1.23456 gives 1.235.
  char *s = PyOS_double_to_string(d, 'f', 3, 0, nullptr);
  if (!s) return nullptr;
  PyObject *r = PyUnicode_FromString(s);
  PyMem_Free(s);
  return r;
}

PyObject *NoneHasNoAttr(const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.50s'", attr);
  return nullptr;
}

// Appends to a list field; a released context (None) raises as Python would.
int AppendTo(PyObject *list, PyObject *item) {
  if (!PyList_Check(list)) {
    if (list == Py_None) {
      NoneHasNoAttr("append");
    } else {
      tvb::RaiseExpected("list", list);
    }
    return -1;
  }
  return PyList_Append(list, item);
}

// None is refused as well, so updating the sets of a released context raises an exception and does
// not touch a wrong object.
int NeedSet(PyObject *s) {
  if (PySet_Check(s)) return 0;
  tvb::RaiseExpected("set", s);
  return -1;
}

// The clock; -1.0 with the exception set on failure.
inline double Now() { return ClockNow(); }

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and release.

namespace {

// This table drives creation, traversal, blanking and release. An object field added to the struct
// has to be listed here too: otherwise it starts as null where other code expects None, the
// collector does not see it, and its value leaks. Number fields are not listed; Blank resets them
// one by one.
constexpr size_t kObjectFieldOffsets[] = {
    offsetof(Ctx, fScopesSeen),     offsetof(Ctx, fTermsLookedFor),
    offsetof(Ctx, fParentCtx),      offsetof(Ctx, fScopeStack),
    offsetof(Ctx, fWholeExpr),      offsetof(Ctx, fReasonIncomplete),
    offsetof(Ctx, fNeedsScan),      offsetof(Ctx, fLog),
    offsetof(Ctx, fLoggingPrefix),  offsetof(Ctx, _fCurrentSubTerm),
    offsetof(Ctx, _fCurrentSubTermStepList), offsetof(Ctx, _fResolutionStepList),
    offsetof(Ctx, _fIsolatedFromReasons),
};
constexpr size_t kNumObjectFields = sizeof kObjectFieldOffsets / sizeof kObjectFieldOffsets[0];

inline PyObject **FieldAt(Ctx *c, size_t off) {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(c) + off);
}

// Every object field None and every number 0. The old values are released
// only after all fields are reset, so code they run sees a blank context.
void Blank(Ctx *c) {
  // The old values go into a fixed array on the stack, so blanking needs no allocation and cannot
  // fail. The vtab pointer is left alone, which keeps a blanked context callable.
  PyObject *old[kNumObjectFields];
  for (size_t i = 0; i < kNumObjectFields; i++) {
    PyObject **slot = FieldAt(c, kObjectFieldOffsets[i]);
    old[i] = *slot;
    Py_INCREF(Py_None);
    *slot = Py_None;
  }
  c->fIncomplete = 0;
  c->end_time = 0.0;
  c->fMaxTermsToLookFor = 0;
  c->abandoned = 0;
  c->fIgnoreCache = 0;
  c->fDontScan = 0;
  c->fLoggingEnabled = 0;
  c->_fStartTime = 0.0;
  c->_fIsolatedCount = 0;
  for (size_t i = 0; i < kNumObjectFields; i++) Py_XDECREF(old[i]);
}

PyObject *Ctx_new(PyTypeObject *type, PyObject *, PyObject *) {
  // The allocator returns zeroed memory, so the number fields already hold 0 and only the object
  // fields need a value. Much of the code tests fields against None without a null check, hence
  // the loop below.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Ctx *c = AsCtx(o);
  c->vtab = &gInferContextVtab;
  for (size_t off : kObjectFieldOffsets) {
    Py_INCREF(Py_None);
    *FieldAt(c, off) = Py_None;
  }
  return o;
}

int Ctx_traverse(PyObject *o, visitproc visit, void *arg) {
  Ctx *c = AsCtx(o);
  // Visits the strong references listed in the table, the parent included, so a cycle running
  // through a chain of contexts can be found and collected.
  for (size_t off : kObjectFieldOffsets) Py_VISIT(*FieldAt(c, off));
  return 0;
}

// Clearing leaves None (never null) so that a context reached during the
// collection of a cycle is still safe to use.
int Ctx_clear(PyObject *o) {
  // Blanking also sets the step list to None, so N_Done treats a context cleared by the collector
  // as already released and does not put it on the free list.
  Blank(AsCtx(o));
  return 0;
}

void Ctx_dealloc(PyObject *o) {
  // Untracking comes before any field is touched. Releasing a field can start a collection, which
  // would otherwise traverse a context that is half torn down.
  PyObject_GC_UnTrack(o);
  // A long chain of parents is released without deep C recursion.
  Py_TRASHCAN_BEGIN(o, Ctx_dealloc)
  Ctx *c = AsCtx(o);
  // Null is fine here, unlike in Ctx_clear, because the last reference is gone and no code can
  // reach the fields again.
  for (size_t off : kObjectFieldOffsets) Py_CLEAR(*FieldAt(c, off));
  Py_TYPE(o)->tp_free(o);
  Py_TRASHCAN_END
}

}  // namespace

// ---------------------------------------------------------------------------
// Output helpers shared with the module.

int PrintLine(PyObject *text) {
  // A missing or None stdout, as in a windowed interpreter without a console, counts as success
  // and the text is dropped.
  PyObject *out = PySys_GetObject("stdout");  // borrowed
  if (!out || out == Py_None) return 0;
  // Held because the write can run Python code that replaces sys.stdout, which would free the
  // borrowed object in mid-call.
  Py_INCREF(out);
  // Py_PRINT_RAW writes str(text) and not its repr. The newline is a second write, skipped when
  // the first has failed.
  int rc = PyFile_WriteObject(text, out, Py_PRINT_RAW);
  if (rc == 0) rc = PyFile_WriteString("\n", out);
  Py_DECREF(out);
  return rc;
}

namespace {

int PrintText(const char *s) {
  PyObject *t = PyUnicode_FromString(s);
  if (!t) return -1;
  int rc = PrintLine(t);
  Py_DECREF(t);
  return rc;
}

// ---------------------------------------------------------------------------
// Life cycle and time budget.

struct InitArgs {
  // The shared argument form of N_Init, N_SubContext and ParseInit. The pointers are borrowed, so
  // the caller keeps the objects alive until DoInit returns. A negative end_time stands for no
  // given end, and DoInit then works one out.
  double end_time = -1.0;
  PyObject *terms = nullptr;  // null: ()
  PyObject *parent_ctx = Py_None;
  PyObject *logger = Py_None;
  int ignore_cache = 0;
  int dont_scan = 0;
  int max_terms = 16;
  int isolated = 0;
  PyObject *whole_expr = Py_None;
};

// logger = GetSingletons().fAnalysisMgr.fDeduceCore.fLog (new reference).
PyObject *DefaultLogger() {
  if (!gSingletonModule) {
    PyErr_SetString(PyExc_RuntimeError, "tervan.deduceframe is not initialised");
    return nullptr;
  }
  PyObject *s = PyObject_CallMethod(gSingletonModule, "GetSingletons", nullptr);
  if (!s) return nullptr;
  static const char *const chain[] = {"fAnalysisMgr", "fDeduceCore", "fLog"};
  for (const char *attr : chain) {
    // Each link replaces `s`, which is released before the error test, so a failed lookup leaves
    // nothing to clean up. The last object is handed to the caller as a new reference.
    PyObject *n = PyObject_GetAttrString(s, attr);
    Py_DECREF(s);
    if (!n) return nullptr;
    s = n;
  }
  return s;
}

// Sets the fields in order and returns None, or null with an exception. After a failure the fields
// set so far keep their new values. The resolution step list comes last, so a fresh context whose
// set-up failed still has None there and N_Done passes over it.
PyObject *DoInit(Ctx *self, const InitArgs &a) {
  // 1. isolation
  self->_fIsolatedCount = a.isolated ? 1 : 0;
  // Even with a count of 1 for an isolated context there is no entry per reason; N_StartIsolating
  // makes the dict when it is first needed.
  SetObj(&self->_fIsolatedFromReasons, Py_None);
  // 2. start time
  double now = Now();
  // -1.0 could also be a genuine reading, so only the exception tells a failure.
  if (now == -1.0 && PyErr_Occurred()) return nullptr;
  self->_fStartTime = now;
  // 3. end of the budget
  double end_time = a.end_time;
  // The budget runs from the reading above: with now = 100.0 and no end given, the end is 100.0 +
  // kMaxInferenceTime. The logger lookup comes after the reading, so its time counts against the
  // budget.
  if (end_time < 0.0) end_time = now + kMaxInferenceTime;
  // 4. logger
  PyObject *logger = a.logger;
  // From here `logger` is an owned reference on both branches. Errors must therefore go through
  // `fail` until the fLog field has taken it over.
  if (logger == Py_None) {
    logger = DefaultLogger();
    if (!logger) return nullptr;
  } else {
    Py_INCREF(logger);
  }
  // 5. time, scopes and terms
  self->end_time = end_time;
  PyObject *scopes = PySet_New(nullptr);
  if (!scopes) goto fail;
  SetNew(&self->fScopesSeen, scopes);
  {
    // A new set is built even when the caller passes one, so terms added to this context do not
    // appear in the set it was copied from. A null a.terms gives an empty set.
    PyObject *terms = PySet_New(a.terms);
    if (!terms) goto fail;
    int rc = a.whole_expr != Py_None ? PySet_Add(terms, a.whole_expr) : 0;
    // Stored before `rc` is tested, so the set has an owner on the failure path too.
    SetNew(&self->fTermsLookedFor, terms);
    if (rc < 0) goto fail;
  }
  // 6.
  self->fMaxTermsToLookFor = a.max_terms;
  self->abandoned = 0;
  // Only a context that something else refers to can be on a chain already.
  if (NoneOr(a.parent_ctx, &CInferContext_Type) < 0 ||
      (Py_REFCNT(self) > 1 && CheckNoCycle(self, a.parent_ctx) < 0))
    goto fail;
  // A child holds its parent strongly, while a parent keeps no reference to its children, so an
  // ordinary chain forms no cycle and ancestors live as long as their descendants.
  SetObj(&self->fParentCtx, a.parent_ctx);
  {
    PyObject *stack = PyList_New(0);
    if (!stack) goto fail;
    SetNew(&self->fScopeStack, stack);
  }
  if (NoneOr(a.whole_expr, gFullyScopedNameType) < 0) goto fail;
  SetObj(&self->fWholeExpr, a.whole_expr);
  self->fIncomplete = 0;
  SetObj(&self->fReasonIncomplete, Py_None);
  self->fIgnoreCache = a.ignore_cache ? 1 : 0;
  self->fDontScan = a.dont_scan ? 1 : 0;
  SetObj(&self->fNeedsScan, Py_None);
  // 7. logging and steps
  if (NoneOr(logger, LoggerType()) < 0) goto fail;
  SetNew(&self->fLog, logger);
  // The field owns the logger now. Later failures return directly and do not pass through `fail`,
  // which would have nothing left to release.
  logger = nullptr;
  // A snapshot taken once: if the logger's output file changes later, this flag does not follow.
  // The cast is valid because NoneOr has just checked the type.
  self->fLoggingEnabled =
      self->fLog != Py_None && reinterpret_cast<quickreach::CLogger *>(self->fLog)->fOutputFile != Py_None;
  {
    PyObject *empty = PyUnicode_New(0, 0);
    if (!empty) return nullptr;
    SetNew(&self->fLoggingPrefix, empty);
  }
  SetObj(&self->_fCurrentSubTerm, Py_None);
  SetObj(&self->_fCurrentSubTermStepList, Py_None);
  {
    PyObject *steps = PyList_New(0);
    if (!steps) return nullptr;
    SetNew(&self->_fResolutionStepList, steps);
  }
  Py_RETURN_NONE;
fail:
  Py_XDECREF(logger);
  return nullptr;
}

// `n` tells how many optional arguments the native caller filled in, counted from the first;
// fields past it are not read. With n = 3 the end time, terms and parent are taken, and the logger
// and everything after it keep their defaults. A null pointer within the count also means the
// default.
PyObject *N_Init(Ctx *self, int, InitOpt *opt) {
  InitArgs a;
  a.max_terms = gDefaultMaxTerms;
  int n = opt ? opt->n : 0;
  if (n > 0) a.end_time = opt->end_time;
  if (n > 1 && opt->fTermsLookedFor) a.terms = opt->fTermsLookedFor;
  if (n > 2 && opt->parent_ctx) a.parent_ctx = opt->parent_ctx;
  if (n > 3 && opt->logger) a.logger = opt->logger;
  if (n > 4) a.ignore_cache = opt->ignore_cache;
  if (n > 5) a.dont_scan = opt->dont_scan;
  if (n > 6) a.max_terms = opt->max_terms_to_look_for;
  if (n > 7) a.isolated = opt->isolated;
  if (n > 8 && opt->whole_expr) a.whole_expr = opt->whole_expr;
  return DoInit(self, a);
}

// A context already released (or never initialised) has no step list:
// releasing it again does nothing, so no context is twice on the free list.
PyObject *N_Done(Ctx *self, int) {
  if (self->_fResolutionStepList == Py_None) Py_RETURN_NONE;
  PyObject *pool = _gUnusedInferContextImpl;
  if (!pool || !PyList_Check(pool)) {
    tvb::RaiseExpected("list", pool ? pool : Py_None);
    return nullptr;
  }
  // Blanking can run finalizers, which might rebind or release the global list, so it is held
  // until the append is done.
  Py_INCREF(pool);
  // Blanking comes first so that a context waiting on the free list keeps no parent, terms or
  // logger alive. The list then adds its own reference; the caller's is not consumed.
  Blank(self);
  int rc = PyList_Append(pool, AsObj(self));
  Py_DECREF(pool);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *N_IncreaseLogIndent(Ctx *self, int);

// Returns a new reference, or null with an exception. Example: the parent looks for {a, b}. A
// plain child starts with its own copy {a, b}; an isolated child starts with no terms and an
// isolation count of 1.
Ctx *N_SubContext(Ctx *self, int, SubContextOpt *opt) {
  int isolated = (opt && opt->n > 0) ? opt->isolated : 0;
  InitArgs a;
  if (isolated) {
    a.terms = nullptr;  // ()
  } else {
    a.terms = self->fTermsLookedFor;
  }
  // 2. a released context, else a blank one
  PyObject *pool = _gUnusedInferContextImpl;
  Ctx *child = nullptr;
  // A missing or empty free list is no error here: a new context is made instead. The last entry
  // is used, so that removing it shifts no others.
  if (pool && PyList_Check(pool) && PyList_GET_SIZE(pool) > 0) {
    Py_ssize_t n = PyList_GET_SIZE(pool);
    PyObject *last = PyList_GET_ITEM(pool, n - 1);
    // The cast below needs a real context, so anything else found on the list is refused.
    if (!Py_IS_TYPE(last, &CInferContext_Type)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "CInferContext", Py_TYPE(last)->tp_name);
      return nullptr;
    }
    // Taken before the entry is removed, since the list may hold the only reference.
    Py_INCREF(last);
    if (PyList_SetSlice(pool, n - 1, n, nullptr) < 0) {
      Py_DECREF(last);
      return nullptr;
    }
    // Other objects may still refer to a reused context, for example a live child that has it as
    // parent. If that child now asks for a sub context and gets its own parent back, the two would
    // form a loop; DoInit sees a reference count above 1 and lets CheckNoCycle refuse it.
    child = AsCtx(last);
  } else {
    child = AsCtx(Ctx_new(&CInferContext_Type, nullptr, nullptr));
    if (!child) return nullptr;
  }
  // 3. same end, own copy of the terms, this context as parent
  a.end_time = self->end_time;
  a.parent_ctx = AsObj(self);
  a.logger = self->fLog;
  a.ignore_cache = self->fIgnoreCache;
  a.dont_scan = self->fDontScan;
  a.max_terms = self->fMaxTermsToLookFor;
  a.isolated = isolated;
  a.whole_expr = Py_None;
  // The step runs code (the clock, the default logger): hold what it reads.
  PyObject *terms = a.terms;
  PyObject *logger = a.logger;
  // The terms are null for an isolated child, hence the X form.
  Py_XINCREF(terms);
  Py_INCREF(logger);
  // `self` is read again after DoInit for the logging prefix, so it must outlive the code run
  // there.
  Py_INCREF(self);
  PyObject *r = DoInit(child, a);
  Py_XDECREF(terms);
  Py_DECREF(logger);
  if (!r) {
    Py_DECREF(self);
    // A child whose set-up failed is dropped, even when it came from the free list; it is not put
    // back.
    Py_DECREF(child);
    return nullptr;
  }
  Py_DECREF(r);
  // 4. logging prefix
  if (self->fLoggingEnabled) {
    SetObj(&child->fLoggingPrefix, self->fLoggingPrefix);
    r = N_IncreaseLogIndent(child, 0);
    if (!r) {
      Py_DECREF(self);
      Py_DECREF(child);
      return nullptr;
    }
    Py_DECREF(r);
  }
  Py_DECREF(self);
  return child;
}

// ---------------------------------------------------------------------------
// Incompleteness and isolation.

PyObject *N_MarkAsIncomplete(Ctx *self, PyObject *reason, int, MarkAsIncompleteOpt *opt) {
  int stop_at_isolated = (opt && opt->n > 0) ? opt->stop_at_isolated : 1;
  // An existing mark is taken as already carried up, so the walk is skipped. This does not hold
  // for a caller that wants to pass isolated contexts, who goes on to the top in any case.
  if (stop_at_isolated && self->fIncomplete) Py_RETURN_NONE;
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    // The first reason stays: a context that is already incomplete keeps the one it has.
    if (!ctx->fIncomplete) {
      ctx->fIncomplete = 1;
      SetObj(&ctx->fReasonIncomplete, reason);
    }
    if (stop_at_isolated) {
      // Tested after the marking, so the isolated context itself is marked and only its ancestors
      // are spared.
      int iso = IsIsolatedFor(ctx, reason);
      if (iso < 0) return -1;
      if (iso) return 0;
    }
    return 1;
  });
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *MarkWith(Ctx *self, PyObject *reason, int stop_at_isolated) {
  MarkAsIncompleteOpt o = {1, stop_at_isolated};
  return N_MarkAsIncomplete(self, reason, 0, &o);
}

PyObject *N_MarkIncompleteForUnresolvedBaseClass(Ctx *self, int) {
  return MarkWith(self, gUnresolvedBaseClass, 1);
}

// Each whole expression met replaces the one before, so the outermost wins; None is returned if
// there is none. With `isolated_only` the walk ends at the first context with an open isolation
// level, whose own expression still counts. Example: top x, an isolated context y below it, `self`
// without one: the result is y, or x without the flag.
PyObject *N_FindTopExpr(Ctx *self, int isolated_only, int) {
  PyObject *result = Py_None;
  Py_INCREF(result);
  Walk(self, [&](Ctx *ctx) -> int {
    if (ctx->fWholeExpr != Py_None) SetObj(&result, ctx->fWholeExpr);
    if (isolated_only && ctx->_fIsolatedCount != 0) return 0;
    return 1;
  });
  return result;
}

Py_ssize_t N_PrintCtxStack(Ctx *self, int);

// Marks the contexts from `self` up to, but not including, the nearest one whose whole expression
// equals the top found. Unlike N_MarkAsIncomplete it overwrites a reason already recorded. If no
// expression was found, `top` is None and equals the None of `self`, so the walk stops at once and
// nothing is marked.
PyObject *N_MarkIncompleteForTooManyTerms(Ctx *self, int) {
  PyObject *top = N_FindTopExpr(self, 1, 0);
  if (!top) return nullptr;
  bool matched = false;
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    int eq = Equal(ctx->fWholeExpr, top);
    if (eq < 0) return -1;
    if (eq) {
      matched = true;
      return 0;
    }
    ctx->fIncomplete = 1;
    SetObj(&ctx->fReasonIncomplete, gTooManyTerms);
    return 1;
  });
  Py_DECREF(top);
  if (rc < 0) return nullptr;
  if (!matched && tvb::AssertionsEnabled()) {
    if (PrintText("Unable to find top of ctx stack") < 0) return nullptr;
    if (N_PrintCtxStack(self, 0) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Marks the contexts below the one that is already working on `term`; that one stays unmarked,
// since the recursion leads back to it. Example: A works on x, B on y, C on x again in a call for
// x from B: B is marked and A is not. Existing reasons are overwritten.
PyObject *N_MarkIncompleteForRecursiveInference(Ctx *self, PyObject *term, int) {
  bool found = false;
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    int eq = Equal(ctx->fWholeExpr, term);
    if (eq < 0) return -1;
    if (eq) {
      found = true;
    } else {
      ctx->fIncomplete = 1;
      SetObj(&ctx->fReasonIncomplete, gRecursiveInference);
    }
    // Isolation is tested for the matching context as well, but either condition ends the walk, so
    // the order does not change which contexts are marked.
    int iso = IsIsolatedFor(ctx, gRecursiveInference);
    if (iso < 0) return -1;
    if (iso || found) return 0;
    return 1;
  });
  if (rc < 0) return nullptr;
  // Reached both when the top was passed and when an isolated context ended the walk first. The
  // chain is printed for diagnosis and the call still succeeds.
  if (!found) {
    if (PrintText("Unable to find whole expression") < 0) return nullptr;
    if (N_PrintCtxStack(self, 0) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// An out-of-time mark is never cleared: AssertionError while assertions are
// enabled, and no change when the interpreter runs optimized.
PyObject *N_ClearIncomplete(Ctx *self, int) {
  PyObject *reason = self->fReasonIncomplete;
  // The walk drops the contexts' own references to the reason, while IsIsolatedFor still needs it,
  // so one is kept here for the whole call.
  Py_INCREF(reason);
  int oot = Equal(reason, gOutOfTime);
  if (oot != 0) {
    Py_DECREF(reason);
    if (oot < 0) return nullptr;
    if (tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  // No reason means that there is nothing to clear, and the ancestors are left as they are.
  if (reason == Py_None) {
    Py_DECREF(reason);
    Py_RETURN_NONE;
  }
  // Covers the same stretch as marking with this reason: from `self` up to and including the first
  // context isolated for it.
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    ctx->fIncomplete = 0;
    SetObj(&ctx->fReasonIncomplete, Py_None);
    int iso = IsIsolatedFor(ctx, reason);
    if (iso < 0) return -1;
    return iso ? 0 : 1;
  });
  Py_DECREF(reason);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Shared operands for the isolation counts, created by AddInferContextConstants; they are null
// before that, so it has to run before isolation levels are nested or closed.
PyObject *gOne = nullptr;
PyObject *gZero = nullptr;

// Keeps two counts: the total of open levels and, in the dict, the levels for each reason.
// Starting r twice and s once on a context that was not isolated gives a total of 3 and {r: 2, s:
// 1}. The dict's type is checked before the total changes.
PyObject *N_StartIsolating(Ctx *self, PyObject *reason, int) {
  PyObject *d = self->_fIsolatedFromReasons;
  if (d != Py_None && !PyDict_Check(d)) {
    tvb::RaiseExpected("dict", d);
    return nullptr;
  }
  self->_fIsolatedCount += 1;
  if (d == Py_None) {
    d = PyDict_New();
    if (!d) return nullptr;
    SetNew(&self->_fIsolatedFromReasons, d);
  }
  // Looking up the reason can run its __hash__ and __eq__, which could replace the field, so the
  // dict is held.
  Py_INCREF(d);
  PyObject *cur = PyDict_GetItemWithError(d, reason);  // borrowed
  PyObject *next = nullptr;
  if (cur) {
    // The lookup result is borrowed from the dict, so it is held during the addition.
    Py_INCREF(cur);
    next = PyNumber_Add(cur, gOne);
    Py_DECREF(cur);
  } else if (!PyErr_Occurred()) {
    next = PyLong_FromLong(1);
  }
  int rc = next ? PyDict_SetItem(d, reason, next) : -1;
  Py_XDECREF(next);
  Py_DECREF(d);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// The reverse of N_StartIsolating. From a total of 3 with {r: 2, s: 1}, ending r gives 2 and {r:
// 1, s: 1}; ending r again removes its key; ending s brings the total to 0 and the dict back to
// None. A reason without an entry lowers the total only.
PyObject *N_EndIsolating(Ctx *self, PyObject *reason, int, EndIsolatingOpt *opt) {
  int propagate = (opt && opt->n > 0) ? opt->propagate_incomplete_up : 1;
  self->_fIsolatedCount -= 1;
  PyObject *d = self->_fIsolatedFromReasons;
  if (d != Py_None) {
    if (!PyDict_Check(d)) {
      tvb::RaiseExpected("dict", d);
      return nullptr;
    }
    Py_INCREF(d);
    PyObject *cur = PyDict_GetItemWithError(d, reason);
    int rc = 0;
    if (cur) {
      Py_INCREF(cur);
      PyObject *next = PyNumber_Subtract(cur, gOne);
      Py_DECREF(cur);
      // A null `next` is not compared; it counts as failure, with the exception left by the
      // subtraction.
      int zero = next ? Equal(next, gZero) : -1;
      if (zero < 0) {
        rc = -1;
      } else if (zero) {
        rc = PyDict_DelItem(d, reason);
        // The field is reset only if it still holds this dict, since the comparisons and releases
        // above can run code that has put another one there.
        if (rc == 0 && PyDict_GET_SIZE(d) == 0 && self->_fIsolatedFromReasons == d)
          SetObj(&self->_fIsolatedFromReasons, Py_None);
      } else {
        rc = PyDict_SetItem(d, reason, next);
      }
      Py_XDECREF(next);
    } else if (PyErr_Occurred()) {
      rc = -1;
    }
    Py_DECREF(d);
    if (rc < 0) return nullptr;
  }
  // Once the last level is closed, an incomplete mark that isolation had kept here is handed to
  // the parent and climbs from there under the usual rules. Closing an inner level hands nothing
  // on, because the context is still isolated.
  if (self->_fIsolatedCount == 0 && propagate && self->fIncomplete && self->fParentCtx != Py_None) {
    Ctx *parent = AsCtx(self->fParentCtx);
    PyObject *why = self->fReasonIncomplete;
    Py_INCREF(parent);
    Py_INCREF(why);
    // Both arguments are held because the marking overwrites fields and can run code that would
    // release them.
    PyObject *r = MarkWith(parent, why, 1);
    Py_DECREF(why);
    Py_DECREF(parent);
    return r;
  }
  Py_RETURN_NONE;
}

// Asks each context in turn and stops at the first whose set holds the term. Isolation is not
// consulted, so a term looked for above an isolated child is found as well, although the child
// started without it. Returns 1 or 0, or -2 with an exception.
int N_IsolatedIgnoringTermLookedFor(Ctx *self, PyObject *term, int) {
  int found = 0;
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    PyObject *terms = ctx->fTermsLookedFor;
    if (!PyAnySet_Check(terms)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(terms)->tp_name);
      return -1;
    }
    // Hashing and comparing the term can run code that replaces the set in the field.
    Py_INCREF(terms);
    int in = PySet_Contains(terms, term);
    Py_DECREF(terms);
    if (in < 0) return -1;
    if (in) {
      found = 1;
      return 0;
    }
    return 1;
  });
  return rc < 0 ? -2 : found;
}

int N_Isolated(Ctx *self, PyObject *reason, int) {
  int r = IsIsolatedFor(self, reason);
  return r < 0 ? -2 : r;
}

// ---------------------------------------------------------------------------
// Time budget.

PyObject *N_Abandon(Ctx *self, int) {
  // Passing 0 carries the mark through isolated contexts to the top and skips the early return for
  // a context already incomplete. Contexts marked before keep their older reason, which is why
  // `abandoned` is set by a separate walk.
  PyObject *r = MarkWith(self, gOutOfTime, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  Walk(self, [](Ctx *ctx) -> int {
    ctx->abandoned = 1;
    return 1;
  });
  Py_RETURN_NONE;
}

// Returns 1 when time has run out, 0 when not, and -2 with an exception. Once abandoned, a context
// answers at once, without reading the clock or logging the same message again.
int N_OutOfTime(Ctx *self, int) {
  if (self->abandoned) return 1;
  double now = Now();
  if (now == -1.0 && PyErr_Occurred()) return -2;
  // The end itself is still in time: with an end of 10.0, a reading of 10.0 goes on and 10.001
  // abandons. The flag is read again because reading the clock may have run code that set it.
  if (now <= self->end_time) return self->abandoned ? 1 : 0;
  if (self->fLoggingEnabled) {
    PyObject *e = Fixed3(self->end_time);
    // A failure at one step leaves null for the next ones, so a single test of `text` covers all
    // three.
    PyObject *n = e ? Fixed3(now) : nullptr;
    PyObject *text = n ? PyUnicode_FromFormat("Abandoning inference, out of time: end time = %U; now = %U", e, n)
                       : nullptr;
    Py_XDECREF(e);
    Py_XDECREF(n);
    if (!text) return -2;
    PyObject *lg = self->fLog;
    Py_INCREF(lg);
    PyObject *r = PyObject_CallOneArg(lg, text);
    Py_DECREF(lg);
    Py_DECREF(text);
    if (!r) return -2;
    Py_DECREF(r);
  }
  // Tested again because the logger call above can run code that switches logging off.
  if (self->fLoggingEnabled) {
    if (PrintText("  stack is:") < 0) return -2;
    // Imported on first need and kept, so runs that do not time out while logging do not pay for
    // it.
    if (!gTracebackModule) {
      gTracebackModule = PyImport_ImportModule("traceback");
      if (!gTracebackModule) return -2;
    }
    PyObject *r = PyObject_CallMethod(gTracebackModule, "print_stack", nullptr);
    if (!r) return -2;
    Py_DECREF(r);
  }
  PyObject *r = N_Abandon(self, 0);
  if (!r) return -2;
  Py_DECREF(r);
  return self->abandoned ? 1 : 0;
}

PyObject *N_DbgDisableTimeChecks(Ctx *self, int) {
  // As a double this is about 9.2e18 on a 64-bit platform, which a clock reading does not reach.
  // `abandoned` is not cleared, so a context that has already run out stays so. Children created
  // later copy this end from their parent.
  const double far_end = static_cast<double>(PY_SSIZE_T_MAX);
  Walk(self, [&](Ctx *ctx) -> int {
    ctx->end_time = far_end;
    return 1;
  });
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Scopes seen, needs scan, whole expression.

// The (loc, scope name) pair of a scope seen: the pair made last for the same
// location object and an equal scope name (a str) is given again, from a
// small table of recent pairs, so that the sets of scopes seen share their
// pairs (an addition of a pair a set holds is then told by identity, without
// the comparison of two tuples) and fewer tuples are made and freed.
PyObject *gRecentPairs[1024];

PyObject *ScopePair(PyObject *loc, PyObject *scope_name) {
  // The hash and the fast comparison below are meant for exact str; another name gets a fresh pair
  // without touching the table.
  if (!PyUnicode_CheckExact(scope_name)) return PyTuple_Pack(2, loc, scope_name);
  Py_hash_t h = PyObject_Hash(scope_name);  // kept by the str, and asked for by the set anyway
  if (h == -1) return nullptr;
  // The low four address bits say little because objects are aligned, so they are shifted out
  // before the hash is mixed in. The mask keeps the slot within 0 to 1023 and must match the table
  // size, a power of two. Example: address 0x1230 and hash 5 give 0x123 ^ 5 = 0x126, slot 294.
  size_t slot = ((reinterpret_cast<uintptr_t>(loc) >> 4) ^ static_cast<size_t>(h)) & 1023;
  PyObject *held = gRecentPairs[slot];
  if (held && PyTuple_GET_ITEM(held, 0) == loc) {
    PyObject *s = PyTuple_GET_ITEM(held, 1);
    if (s == scope_name || _PyUnicode_EQ(s, scope_name)) return Py_NewRef(held);
  }
  PyObject *pair = PyTuple_Pack(2, loc, scope_name);
  if (!pair) return nullptr;
  // A different pair in the slot is simply replaced. Sets that hold the old pair keep their own
  // references, so just the sharing is lost.
  Py_XSETREF(gRecentPairs[slot], Py_NewRef(pair));
  return pair;
}

// Relies on ancestors having seen whatever a descendant has seen. The walk therefore ends at the
// first set that already holds the pair. Example: `self` lacks it and the parent has it: it is
// added to `self`, the parent's set does not grow, and the grandparent is not visited.
PyObject *N_AddScopeSeen(Ctx *self, PyObject *loc, PyObject *scope_name, int) {
  PyObject *pair = ScopePair(loc, scope_name);
  if (!pair) return nullptr;
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    PyObject *seen = ctx->fScopesSeen;
    if (NeedSet(seen) < 0) return -1;
    Py_INCREF(seen);
    // The set reports no difference between a new and a known pair, so its size before and after
    // tells.
    Py_ssize_t before = PySet_GET_SIZE(seen);
    int r = PySet_Add(seen, pair);
    Py_ssize_t after = PySet_GET_SIZE(seen);
    Py_DECREF(seen);
    if (r < 0) return -1;
    return after != before ? 1 : 0;
  });
  Py_DECREF(pair);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// The same rule for many pairs: the walk goes on while at least one pair was new to the context
// just visited. An empty argument stops it at `self`.
PyObject *N_UpdateScopesSeen(Ctx *self, PyObject *scopes_seen, int) {
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    PyObject *seen = ctx->fScopesSeen;
    if (NeedSet(seen) < 0) return -1;
    Py_INCREF(seen);
    Py_ssize_t before = PySet_GET_SIZE(seen);
    int r = _PySet_Update(seen, scopes_seen);
    Py_ssize_t after = PySet_GET_SIZE(seen);
    Py_DECREF(seen);
    if (r < 0) return -1;
    return after != before ? 1 : 0;
  });
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *N_AddToNeedsScan(Ctx *self, PyObject *to_add_set, int) {
  int rc = Walk(self, [&](Ctx *ctx) -> int {
    // The set is made on first use. After a call with an empty argument the field is therefore an
    // empty set and no longer None.
    if (ctx->fNeedsScan == Py_None) {
      PyObject *s = PySet_New(nullptr);
      if (!s) return -1;
      SetNew(&ctx->fNeedsScan, s);
    }
    PyObject *needs = ctx->fNeedsScan;
    if (NeedSet(needs) < 0) return -1;
    Py_INCREF(needs);
    int r = _PySet_Update(needs, to_add_set);
    Py_DECREF(needs);
    // Goes on to the top even if nothing was new, unlike the scopes seen.
    return r < 0 ? -1 : 1;
  });
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *N_SetWholeExpr(Ctx *self, PyObject *whole_expr, int add_to_terms_looked_for, int) {
  // With assertions enabled the expression can be set once and not to None; DoInit resets it when
  // the context is used anew. In an optimized run these conditions are not enforced and a new
  // value replaces the old.
  if (tvb::AssertionsEnabled() && (whole_expr == Py_None || self->fWholeExpr != Py_None)) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  if (NoneOr(whole_expr, gFullyScopedNameType) < 0) return nullptr;
  SetObj(&self->fWholeExpr, whole_expr);
  if (add_to_terms_looked_for) {
    PyObject *terms = self->fTermsLookedFor;
    if (NeedSet(terms) < 0) return nullptr;
    Py_INCREF(terms);
    int rc = PySet_Add(terms, whole_expr);
    Py_DECREF(terms);
    if (rc < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Resolution steps and logging.

// Term and resolved value of a step (borrowed into *term / *resolved through
// new references); -1 with an exception set.
int StepParts(PyObject *step, PyObject **term, PyObject **resolved) {
  *term = PySequence_GetItem(step, 0);
  if (!*term) return -1;
  *resolved = PySequence_GetItem(step, 1);
  if (!*resolved) {
    // On failure both outputs are null, so the caller has nothing to release.
    Py_CLEAR(*term);
    return -1;
  }
  return 0;
}

// Whether `steps` holds exactly one step for (term, resolved); that step is
// returned in *single (new reference). 1 / 0, or -1 with an exception set.
int SingleMatchingStep(PyObject *steps, PyObject *term, PyObject *resolved, PyObject **single) {
  Py_ssize_t n = PyObject_Length(steps);
  if (n < 0) return -1;
  // A step that only repeats its parent adds no information; callers use this test to keep the
  // inner step and leave out the wrapper.
  if (n != 1) return 0;
  PyObject *only = PySequence_GetItem(steps, 0);
  if (!only) return -1;
  PyObject *t, *r;
  if (StepParts(only, &t, &r) < 0) {
    Py_DECREF(only);
    return -1;
  }
  int eq = Equal(t, term);
  if (eq == 1) eq = Equal(r, resolved);
  Py_DECREF(t);
  Py_DECREF(r);
  // No match and a failed comparison share this exit: `eq` is 0 or -1, and *single is left unset.
  if (eq != 1) {
    Py_DECREF(only);
    return eq;
  }
  *single = only;
  return 1;
}

// Builds the tuple (term, value, sub steps). It goes to the open sub step's list if there is one,
// otherwise to the main list. Without sub steps an empty tuple takes their place, so a step has
// three parts in either case.
PyObject *N_AddResolutionStep(Ctx *self, PyObject *fully_scoped, PyObject *resolved, int,
                              AddResolutionStepOpt *opt) {
  PyObject *sub_steps = (opt && opt->n > 0 && opt->sub_steps) ? opt->sub_steps : nullptr;
  PyObject *empty = nullptr;
  if (!sub_steps) {
    empty = PyTuple_New(0);
    if (!empty) return nullptr;
    sub_steps = empty;
  }
  PyObject *step = PyTuple_Pack(3, fully_scoped, resolved, sub_steps);
  Py_XDECREF(empty);
  if (!step) return nullptr;
  int rc;
  PyObject *part_list = self->_fCurrentSubTermStepList;
  if (part_list != Py_None) {
    // Held because the append target comes from a field that other code may replace.
    Py_INCREF(part_list);
    rc = AppendTo(part_list, step);
    Py_DECREF(part_list);
  } else {
    PyObject *main_list = self->_fResolutionStepList;
    Py_INCREF(main_list);
    PyObject *to_add = step;
    PyObject *single = nullptr;
    // Three conditions must hold for storing the inner step in place of the wrapper: the term is
    // the whole expression (or none is set), the main list is empty, and the sub steps are one
    // step with the same term and value. Example: adding (a.b, T, [(a.b, T, ())]) then stores
    // (a.b, T, ()). A -1 falls through the later tests to the error branch.
    int fits = self->fWholeExpr == Py_None ? 1 : Equal(fully_scoped, self->fWholeExpr);
    if (fits == 1) fits = (PyList_Check(main_list) && PyList_GET_SIZE(main_list) == 0) ? 1 : 0;
    if (fits == 1) fits = SingleMatchingStep(sub_steps, fully_scoped, resolved, &single);
    if (fits < 0) {
      rc = -1;
    } else {
      if (fits == 1) to_add = single;
      rc = AppendTo(main_list, to_add);
    }
    Py_XDECREF(single);
    Py_DECREF(main_list);
  }
  Py_DECREF(step);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *N_IncreaseLogIndent(Ctx *self, int) {
  PyObject *p = PyNumber_Add(self->fLoggingPrefix, kLogIndent);
  if (!p) return nullptr;
  SetNew(&self->fLoggingPrefix, p);
  Py_RETURN_NONE;
}

// Cuts the length of kLogIndent off the end, stopping at nothing. If the indent were 2 long, a
// prefix of 5 would keep 3 and a prefix of 1 would keep 0, so an extra call does no harm.
PyObject *N_DecreaseLogIndent(Ctx *self, int) {
  Py_ssize_t step = PyObject_Length(kLogIndent);
  if (step < 0) return nullptr;
  PyObject *prefix = self->fLoggingPrefix;
  Py_INCREF(prefix);
  Py_ssize_t len = PyObject_Length(prefix);
  Py_ssize_t keep = len > step ? len - step : 0;
  // The fLoggingPrefix attribute accepts any object from Python, hence the general slice for a
  // prefix that is not an exact str.
  PyObject *p = len < 0                        ? nullptr
                : PyUnicode_CheckExact(prefix) ? PyUnicode_Substring(prefix, 0, keep)
                                               : PySequence_GetSlice(prefix, 0, keep);
  Py_DECREF(prefix);
  if (!p) return nullptr;
  SetNew(&self->fLoggingPrefix, p);
  Py_RETURN_NONE;
}

// The logger call: fLog(prefix + text, *args).
PyObject *LogLine(Ctx *self, PyObject *text, PyObject *args) {
  // Only the prefix is joined here. The arguments are passed on separately, so filling them into
  // the text is left to the logger.
  PyObject *line = PyNumber_Add(self->fLoggingPrefix, text);
  if (!line) return nullptr;
  PyObject *tuple = nullptr;
  if (args) {
    // An exact tuple is used as it is, while another iterable is copied into one. Either way
    // `tuple` ends up owned and is released once below.
    tuple = PyTuple_CheckExact(args) ? (Py_INCREF(args), args) : PySequence_Tuple(args);
    if (!tuple) {
      Py_DECREF(line);
      return nullptr;
    }
  }
  Py_ssize_t n = tuple ? PyTuple_GET_SIZE(tuple) : 0;
  PyObject *lg = self->fLog;
  Py_INCREF(lg);
  // The address of the first item is taken only when there is one, since an empty tuple has no
  // item 0.
  PyObject *r = tvb::CallWithFirst(lg, line, n ? &PyTuple_GET_ITEM(tuple, 0) : nullptr, static_cast<size_t>(n));
  Py_DECREF(lg);
  Py_XDECREF(tuple);
  Py_DECREF(line);
  return r;
}

PyObject *N_Log(Ctx *self, PyObject *text, int, LogOpt *opt) {
  // Returns before the text or arguments are looked at, so a call with logging off costs next to
  // nothing.
  if (!self->fLoggingEnabled) Py_RETURN_NONE;
  return LogLine(self, text, (opt && opt->n > 0) ? opt->args : nullptr);
}

PyObject *LogOne(Ctx *self, const char *text, PyObject *value) {
  if (!self->fLoggingEnabled) Py_RETURN_NONE;
  PyObject *t = tvb::InternStatic(text);
  if (!t) return nullptr;
  // The value is wrapped so that it counts as one argument even when it is itself a tuple.
  PyObject *args = PyTuple_Pack(1, value);
  if (!args) return nullptr;
  PyObject *r = LogLine(self, t, args);
  Py_DECREF(args);
  return r;
}

// Opens the single sub step a context can have at a time; until N_EndSubStep, new steps collect in
// its list. The line is logged before the indent grows, so it stands at the outer level and what
// follows stands one deeper.
PyObject *N_BeginSubStep(Ctx *self, PyObject *part, int) {
  if (tvb::AssertionsEnabled() &&
      (self->_fCurrentSubTerm != Py_None || self->_fCurrentSubTermStepList != Py_None)) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  PyObject *r = LogOne(self, "Begin sub step: %r", part);
  if (!r) return nullptr;
  Py_DECREF(r);
  PyObject *list = PyList_New(0);
  if (!list) return nullptr;
  SetNew(&self->_fCurrentSubTermStepList, list);
  if (NoneOr(part, gFullyScopedNameType) < 0) return nullptr;
  SetObj(&self->_fCurrentSubTerm, part);
  return N_IncreaseLogIndent(self, 0);
}

// Closes the sub step and records its outcome in the main list. The fields are emptied first, so
// the sub step counts as closed even if something below fails, and code run by the comparisons
// sees none open. The old references move into the locals and are released at `done`.
PyObject *N_EndSubStep(Ctx *self, PyObject *resolved, int) {
  PyObject *steps = self->_fCurrentSubTermStepList;  // take both over
  PyObject *term = self->_fCurrentSubTerm;
  Py_INCREF(Py_None);
  self->_fCurrentSubTermStepList = Py_None;
  Py_INCREF(Py_None);
  self->_fCurrentSubTerm = Py_None;
  PyObject *result = nullptr;
  PyObject *single = nullptr;
  PyObject *step = nullptr;
  int fits;
  if (steps == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    goto done;
  }
  // A sub step for a with the list [(a, T, ())] and the result T is stored as that inner step.
  // With two inner steps it becomes (a, T, list). Unlike N_AddResolutionStep, this does not need
  // an empty main list.
  fits = SingleMatchingStep(steps, term, resolved, &single);
  if (fits < 0) goto done;
  if (fits) {
    step = single;
    single = nullptr;
  } else {
    // The collected list goes into the tuple itself, not as a copy.
    step = PyTuple_Pack(3, term, resolved, steps);
    if (!step) goto done;
  }
  {
    PyObject *main_list = self->_fResolutionStepList;
    Py_INCREF(main_list);
    int rc = AppendTo(main_list, step);
    Py_DECREF(main_list);
    if (rc < 0) goto done;
  }
  // The indent is taken back before the closing line is logged, which puts that line level with
  // the opening one.
  result = N_DecreaseLogIndent(self, 0);
  if (!result) goto done;
  Py_DECREF(result);
  result = LogOne(self, "End sub step: %r", resolved);
done:
  Py_XDECREF(step);
  Py_XDECREF(single);
  Py_DECREF(steps);
  Py_DECREF(term);
  return result;
}

PyObject *N_GetResolutionStepList(Ctx *self, int) {
  // The main list lacks the pending steps while a sub step is open, so asking for it then raises
  // NotImplementedError.
  if (self->_fCurrentSubTermStepList != Py_None) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
  }
  // The live list and no copy: later steps show up in it. Releasing the context does not empty it,
  // because Blank replaces the field and leaves the list alone.
  Py_INCREF(self->_fResolutionStepList);
  return self->_fResolutionStepList;
}

PyObject *LastOf(PyObject *list) {
  // Null here only means that there is no last item and sets no exception. A None field ends up
  // there too.
  if (PyList_Check(list) && PyList_GET_SIZE(list) > 0) {
    PyObject *last = PyList_GET_ITEM(list, PyList_GET_SIZE(list) - 1);
    Py_INCREF(last);
    return last;
  }
  return nullptr;
}

PyObject *N_GetLastResolutionStep(Ctx *self, int) {
  // The open sub step is more recent than the main list, so it is asked first; if its list is
  // still empty the main list answers.
  PyObject *last = LastOf(self->_fCurrentSubTermStepList);
  if (!last) last = LastOf(self->_fResolutionStepList);
  if (!last) Py_RETURN_NONE;
  return last;
}

PyObject *N_GetCurrentPartStepList(Ctx *self, int) {
  Py_INCREF(self->_fCurrentSubTermStepList);
  return self->_fCurrentSubTermStepList;
}

}  // namespace

// Printed from the top-level context down; the depth of `self`.
Py_ssize_t N_PrintCtxStackImpl(Ctx *self) {
  // Walk goes from the bottom up but the output runs from the top down, so the chain is collected
  // first. Each context is held, as printing can run code that changes the parents.
  std::vector<Ctx *> chain;
  Walk(self, [&](Ctx *ctx) -> int {
    Py_INCREF(ctx);
    chain.push_back(ctx);
    return 1;
  });
  Py_ssize_t depth = static_cast<Py_ssize_t>(chain.size()) - 1;
  Py_ssize_t result = depth;
  // For a chain of three the lines are numbered 0, 1 and 2 from the top, and 2 is returned. A
  // failure gives -1, but leaves the loop through `break` so that the references are still
  // released.
  for (Py_ssize_t i = depth, d = 0; i >= 0; i--, d++) {
    Ctx *c = chain[static_cast<size_t>(i)];
    PyObject *start = Fixed3(c->_fStartTime);
    PyObject *line =
        start ? PyUnicode_FromFormat("  %zd: start time = %U; whole expr: %R", d, start, c->fWholeExpr) : nullptr;
    Py_XDECREF(start);
    if (!line || PrintLine(line) < 0) {
      Py_XDECREF(line);
      result = -1;
      break;
    }
    Py_DECREF(line);
  }
  for (Ctx *c : chain) Py_DECREF(c);
  return result;
}

namespace {

Py_ssize_t N_PrintCtxStack(Ctx *self, int) { return N_PrintCtxStackImpl(self); }

// ---------------------------------------------------------------------------
// Python-visible forms.

#define DF_SELF Ctx *self = AsCtx(o)

// Unpacks the vectorcall arguments into borrowed pointers; a null entry means that the argument
// was left out and its default stays. The terms may be any iterable, since DoInit builds a set
// from them; an explicit None is not taken as absent and fails there.
int ParseInit(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, InitArgs *a) {
  static const char *const kw[] = {"end_time", "fTermsLookedFor", "parent_ctx", "logger", "ignore_cache",
                                   "dont_scan", "max_terms_to_look_for", "isolated", "whole_expr", nullptr};
  PyObject *v[9];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 0, 9, v) < 0) return -1;
  a->max_terms = gDefaultMaxTerms;
  if (v[0] && tvb::AsDouble(v[0], &a->end_time) < 0) return -1;
  if (v[1]) a->terms = v[1];
  if (v[2]) {
    // Checked here to give the usual message for a wrong argument. The logger and the whole
    // expression are checked in DoInit.
    if (v[2] != Py_None && !PyObject_TypeCheck(v[2], &CInferContext_Type)) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                   "parent_ctx", CInferContext_Type.tp_name, Py_TYPE(v[2])->tp_name);
      return -1;
    }
    a->parent_ctx = v[2];
  }
  if (v[3]) a->logger = v[3];
  if (v[4] && (a->ignore_cache = tvb::AsBool(v[4])) < 0) return -1;
  if (v[5] && (a->dont_scan = tvb::AsBool(v[5])) < 0) return -1;
  if (v[6] && tvb::AsInt(v[6], &a->max_terms) < 0) return -1;
  if (v[7] && (a->isolated = tvb::AsBool(v[7])) < 0) return -1;
  if (v[8]) a->whole_expr = v[8];
  return 0;
}

int Ctx_init(PyObject *o, PyObject *args, PyObject *kwds) {
  // The vectorcall form of the arguments, for the shared parser.
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
  // Positional values come first, then keyword values in the order of kwnames. CInferContext(5.0,
  // logger=L) becomes [5.0, L] with nargs = 1 and kwnames ("logger",). The entries are borrowed
  // from `args` and `kwds`, which live through the call.
  std::vector<PyObject *> argv(static_cast<size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; i++) argv[i] = PyTuple_GET_ITEM(args, i);
  PyObject *kwnames = nullptr;
  if (nkw) {
    kwnames = PyTuple_New(nkw);
    if (!kwnames) return -1;
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwds, &pos, &k, &v)) {
      // PyTuple_SET_ITEM takes over a reference, while the dict iteration only lends one.
      Py_INCREF(k);
      PyTuple_SET_ITEM(kwnames, i, k);
      argv[nargs + i] = v;
      i++;
    }
  }
  InitArgs a;
  int rc = ParseInit("__init__", argv.data(), nargs, kwnames, &a);
  Py_XDECREF(kwnames);
  if (rc < 0) return -1;
  PyObject *r = DoInit(AsCtx(o), a);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *Py_Init(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  InitArgs a;
  if (ParseInit("_Init", args, nargs, kwnames, &a) < 0) return nullptr;
  // Sets up an existing context again with the same parsing and steps as __init__.
  return DoInit(AsCtx(o), a);
}

// Forms without arguments.
template <PyObject *(*F)(Ctx *, int)>
PyObject *NoArgForm(PyObject *o, PyObject *) {
  return F(AsCtx(o), 0);
}

PyObject *FlagResult(int r) {
  // The native functions report failure as -2 with the exception already set, so null is enough
  // here.
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *PyDone(PyObject *o, PyObject *) { return N_Done(AsCtx(o), 0); }

PyObject *PySubContext(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"isolated", nullptr};
  PyObject *v[1];
  if (tvb::ParseArgs("SubContext", args, nargs, kwnames, kw, 0, 1, v) < 0) return nullptr;
  SubContextOpt opt = {0, 0};
  if (v[0]) {
    opt.n = 1;
    if ((opt.isolated = tvb::AsBool(v[0])) < 0) return nullptr;
  }
  // A null child stays null through the cast, so its exception reaches the caller.
  return AsObj(N_SubContext(AsCtx(o), 0, &opt));
}

PyObject *PySetWholeExpr(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"whole_expr", "add_to_terms_looked_for", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs("SetWholeExpr", args, nargs, kwnames, kw, 2, 2, v) < 0) return nullptr;
  int add = tvb::AsBool(v[1]);
  if (add < 0) return nullptr;
  return N_SetWholeExpr(AsCtx(o), v[0], add, 0);
}

// Forms taking one object argument.
template <class R, R (*F)(Ctx *, PyObject *, int)>
PyObject *OneArgForm(const char *fname, const char *argname, PyObject *o, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames) {
  const char *const kw[] = {argname, nullptr};
  PyObject *v[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, v) < 0) return nullptr;
  // Functions returning int give 1, 0 or -2 and need turning into a bool; the others already
  // return an object or null.
  if constexpr (std::is_same_v<R, int>) {
    return FlagResult(F(AsCtx(o), v[0], 0));
  } else {
    return F(AsCtx(o), v[0], 0);
  }
}

// A method table entry is a plain function pointer with no place for extra data, so each method
// needs a function of its own that carries its names.
#define DF_ONE_ARG_FORM(pyname, fname, argname, R, F)                                           \
  PyObject *pyname(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    return OneArgForm<R, F>(fname, argname, o, args, nargs, kwnames);                           \
  }

DF_ONE_ARG_FORM(PyIsolatedIgnoringTermLookedFor, "IsolatedIgnoringTermLookedFor", "term", int,
                N_IsolatedIgnoringTermLookedFor)
DF_ONE_ARG_FORM(PyIsolated, "_CInferContext__Isolated", "reason", int, N_Isolated)
DF_ONE_ARG_FORM(PyMarkIncompleteForRecursiveInference, "MarkIncompleteForRecursiveInference", "term", PyObject *,
                N_MarkIncompleteForRecursiveInference)
DF_ONE_ARG_FORM(PyStartIsolating, "StartIsolating", "reason", PyObject *, N_StartIsolating)
DF_ONE_ARG_FORM(PyUpdateScopesSeen, "UpdateScopesSeen", "scopes_seen", PyObject *, N_UpdateScopesSeen)
DF_ONE_ARG_FORM(PyBeginSubStep, "BeginSubStep", "fully_scoped_part", PyObject *, N_BeginSubStep)
DF_ONE_ARG_FORM(PyEndSubStep, "EndSubStep", "resolved", PyObject *, N_EndSubStep)

PyObject *PyAddToNeedsScan(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"to_add_set", nullptr};
  PyObject *v[1];
  if (tvb::ParseArgs("AddToNeedsScan", args, nargs, kwnames, kw, 1, 1, v) < 0) return nullptr;
  if (tvb::CheckArgType(v[0], &PySet_Type, "to_add_set", false) < 0) return nullptr;
  return N_AddToNeedsScan(AsCtx(o), v[0], 0);
}

PyObject *PyEndIsolating(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"reason", "propagate_incomplete_up", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs("EndIsolating", args, nargs, kwnames, kw, 1, 2, v) < 0) return nullptr;
  // Count 0 with the default beside it; the count becomes 1 only when the caller passes the flag.
  EndIsolatingOpt opt = {0, 1};
  if (v[1]) {
    opt.n = 1;
    if ((opt.propagate_incomplete_up = tvb::AsBool(v[1])) < 0) return nullptr;
  }
  return N_EndIsolating(AsCtx(o), v[0], 0, &opt);
}

PyObject *PyFindTopExpr(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"isolated_only", nullptr};
  PyObject *v[1];
  if (tvb::ParseArgs("_FindTopExpr", args, nargs, kwnames, kw, 1, 1, v) < 0) return nullptr;
  int iso = tvb::AsBool(v[0]);
  if (iso < 0) return nullptr;
  return N_FindTopExpr(AsCtx(o), iso, 0);
}

PyObject *PyOutOfTime(PyObject *o, PyObject *) { return FlagResult(N_OutOfTime(AsCtx(o), 0)); }

PyObject *PyPrintCtxStack(PyObject *o, PyObject *) {
  Py_ssize_t d = N_PrintCtxStack(AsCtx(o), 0);
  if (d < 0) return nullptr;
  return PyLong_FromSsize_t(d);
}

PyObject *PyMarkAsIncomplete(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"reason", "stop_at_isolated", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs("MarkAsIncomplete", args, nargs, kwnames, kw, 1, 2, v) < 0) return nullptr;
  MarkAsIncompleteOpt opt = {0, 1};
  if (v[1]) {
    opt.n = 1;
    if ((opt.stop_at_isolated = tvb::AsBool(v[1])) < 0) return nullptr;
  }
  return N_MarkAsIncomplete(AsCtx(o), v[0], 0, &opt);
}

PyObject *PyAddScopeSeen(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs("AddScopeSeen", args, nargs, kwnames, kw, 2, 2, v) < 0) return nullptr;
  return N_AddScopeSeen(AsCtx(o), v[0], v[1], 0);
}

PyObject *PyAddResolutionStep(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"fully_scoped", "resolved", "sub_steps", nullptr};
  PyObject *v[3];
  if (tvb::ParseArgs("AddResolutionStep", args, nargs, kwnames, kw, 2, 3, v) < 0) return nullptr;
  AddResolutionStepOpt opt = {v[2] ? 1 : 0, v[2]};
  return N_AddResolutionStep(AsCtx(o), v[0], v[1], 0, &opt);
}

PyObject *PyLog(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", "args", nullptr};
  PyObject *v[2];
  if (tvb::ParseArgs("Log", args, nargs, kwnames, kw, 1, 2, v) < 0) return nullptr;
  LogOpt opt = {v[1] ? 1 : 0, v[1]};
  return N_Log(AsCtx(o), v[0], 0, &opt);
}

#define DF_FAST(fn) TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS

// The type keeps pointers into this table, so it has static storage. The entry of nulls marks its
// end.
PyMethodDef kMethods[] = {
    {"_Init", DF_FAST(Py_Init), "(Re)initialises every field of the context"},
    {"Done", PyDone, METH_NOARGS, "Releases the context to the free list"},
    {"SubContext", DF_FAST(PySubContext), "A child context of this one"},
    {"SetWholeExpr", DF_FAST(PySetWholeExpr), "Records the whole expression of this context"},
    {"IsolatedIgnoringTermLookedFor", DF_FAST(PyIsolatedIgnoringTermLookedFor),
     "Whether the term is looked for by this context or an ancestor"},
    {"_CInferContext__Isolated", DF_FAST(PyIsolated), "The isolation test for a reason"},
    {"MarkIncompleteForRecursiveInference", DF_FAST(PyMarkIncompleteForRecursiveInference),
     "Marks the contexts below the term's context as recursive-inference"},
    {"MarkIncompleteForTooManyTerms", NoArgForm<N_MarkIncompleteForTooManyTerms>, METH_NOARGS,
     "Marks the contexts below the top expression's context as too-many-terms"},
    {"MarkIncompleteForUnresolvedBaseClass", NoArgForm<N_MarkIncompleteForUnresolvedBaseClass>, METH_NOARGS,
     "MarkAsIncomplete with unresolved-base-class"},
    {"ClearIncomplete", NoArgForm<N_ClearIncomplete>, METH_NOARGS, "Clears the incomplete mark up the chain"},
    {"StartIsolating", DF_FAST(PyStartIsolating), "Opens an isolation level for a reason"},
    {"EndIsolating", DF_FAST(PyEndIsolating), "Closes an isolation level for a reason"},
    {"_FindTopExpr", DF_FAST(PyFindTopExpr), "The outermost whole expression of the chain"},
    {"OutOfTime", PyOutOfTime, METH_NOARGS, "Whether the operation has run out of time"},
    {"_PrintCtxStack", PyPrintCtxStack, METH_NOARGS, "Prints the chain of contexts; returns the depth"},
    {"_Abandon", NoArgForm<N_Abandon>, METH_NOARGS, "Abandons this context and its ancestors"},
    {"MarkAsIncomplete", DF_FAST(PyMarkAsIncomplete), "Marks the context and its ancestors incomplete"},
    {"AddScopeSeen", DF_FAST(PyAddScopeSeen), "Adds (loc, scope_name) to the scopes seen up the chain"},
    {"UpdateScopesSeen", DF_FAST(PyUpdateScopesSeen), "Merges pairs into the scopes seen up the chain"},
    {"AddToNeedsScan", DF_FAST(PyAddToNeedsScan), "Merges entries into the needs-scan sets up the chain"},
    {"AddResolutionStep", DF_FAST(PyAddResolutionStep), "Records a resolution step"},
    {"IncreaseLogIndent", NoArgForm<N_IncreaseLogIndent>, METH_NOARGS, "Indents later log lines one step"},
    {"DecreaseLogIndent", NoArgForm<N_DecreaseLogIndent>, METH_NOARGS, "Takes one log indentation step back"},
    {"BeginSubStep", DF_FAST(PyBeginSubStep), "Opens a sub step for a part of the term"},
    {"EndSubStep", DF_FAST(PyEndSubStep), "Closes the open sub step with its result"},
    {"Log", DF_FAST(PyLog), "Writes one log line when logging is on"},
    {"GetResolutionStepList", NoArgForm<N_GetResolutionStepList>, METH_NOARGS, "The main step list itself"},
    {"GetLastResolutionStep", NoArgForm<N_GetLastResolutionStep>, METH_NOARGS, "The most recent step, or None"},
    {"GetCurrentPartStepList", NoArgForm<N_GetCurrentPartStepList>, METH_NOARGS,
     "The open sub step's list, or None"},
    {"_DbgDisableTimeChecks", NoArgForm<N_DbgDisableTimeChecks>, METH_NOARGS,
     "Removes the time limit from this context and its ancestors"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Attributes.

enum class Kind { Flag, Double, Int32, Ssize, Any, Set, List, Dict, Context, FullyScoped, Logger };

// One descriptor per attribute, reached through the closure pointer, so that a single getter and
// setter serve all. The kind has to fit the C type at the offset: Flag reads an int, Double a
// double, Int32 an int32_t and Ssize a Py_ssize_t, and the rest read an object pointer.
struct FieldDesc {
  size_t offset;
  Kind kind;
};

PyObject *GetField(PyObject *o, void *closure) {
  const FieldDesc *f = static_cast<const FieldDesc *>(closure);
  char *base = reinterpret_cast<char *>(o) + f->offset;
  switch (f->kind) {
    case Kind::Flag:
      return PyBool_FromLong(*reinterpret_cast<int *>(base));
    case Kind::Double:
      return PyFloat_FromDouble(*reinterpret_cast<double *>(base));
    case Kind::Int32:
      return PyLong_FromLong(*reinterpret_cast<int32_t *>(base));
    case Kind::Ssize:
      return PyLong_FromSsize_t(*reinterpret_cast<Py_ssize_t *>(base));
    default: {
      PyObject *v = *reinterpret_cast<PyObject **>(base);
      if (!v) v = Py_None;
      Py_INCREF(v);
      // Containers are returned as they are, so changes made from Python act on the context's own
      // set or list.
      return v;
    }
  }
}

// Subclasses are refused, unlike in NoneOr.
int ExactOrNone(PyObject *v, PyTypeObject *type, const char *what) {
  if (v == Py_None || Py_IS_TYPE(v, type)) return 0;
  tvb::RaiseExpected(what, v);
  return -1;
}

// Stores the value and nothing else: assigning fLog, for example, does not update fLoggingEnabled.
// A null value is Python's `del`, which puts an object field back to None and is refused for
// numbers.
int SetField(PyObject *o, PyObject *v, void *closure) {
  const FieldDesc *f = static_cast<const FieldDesc *>(closure);
  char *base = reinterpret_cast<char *>(o) + f->offset;
  bool is_object = f->kind != Kind::Flag && f->kind != Kind::Double && f->kind != Kind::Int32 &&
                   f->kind != Kind::Ssize;
  if (!v) {
    if (!is_object) {
      PyErr_SetString(PyExc_NotImplementedError, "__del__");
      return -1;
    }
    SetObj(reinterpret_cast<PyObject **>(base), Py_None);
    return 0;
  }
  switch (f->kind) {
    case Kind::Flag: {
      int t = tvb::AsBool(v);
      if (t < 0) return -1;
      *reinterpret_cast<int *>(base) = t;
      return 0;
    }
    case Kind::Double:
      return tvb::AsDouble(v, reinterpret_cast<double *>(base));
    case Kind::Int32: {
      int i;
      if (tvb::AsInt(v, &i) < 0) return -1;
      *reinterpret_cast<int32_t *>(base) = i;
      return 0;
    }
    case Kind::Ssize:
      return tvb::AsSsize(v, reinterpret_cast<Py_ssize_t *>(base));
    case Kind::Any:
      break;
    case Kind::Set:
      if (ExactOrNone(v, &PySet_Type, "set") < 0) return -1;
      break;
    case Kind::List:
      if (ExactOrNone(v, &PyList_Type, "list") < 0) return -1;
      break;
    case Kind::Dict:
      if (ExactOrNone(v, &PyDict_Type, "dict") < 0) return -1;
      break;
    case Kind::Context:
      // Checked on each assignment, since a loop made here would keep Walk from ending. None
      // passes both tests, which cuts the context off from its ancestors.
      if (NoneOr(v, &CInferContext_Type) < 0 || CheckNoCycle(AsCtx(o), v) < 0) return -1;
      break;
    case Kind::FullyScoped:
      if (NoneOr(v, gFullyScopedNameType) < 0) return -1;
      break;
    case Kind::Logger:
      if (NoneOr(v, LoggerType()) < 0) return -1;
      break;
  }
  SetObj(reinterpret_cast<PyObject **>(base), v);
  return 0;
}

#define DF_FIELD(name, kind) FieldDesc{offsetof(Ctx, name), Kind::kind}
// The order of the rows matters: kGetSets refers to them by index. The array is not const because
// the closure is a plain void pointer.
FieldDesc kFieldDescs[] = {
    DF_FIELD(fIncomplete, Flag),
    DF_FIELD(end_time, Double),
    DF_FIELD(fScopesSeen, Set),
    DF_FIELD(fTermsLookedFor, Set),
    DF_FIELD(fMaxTermsToLookFor, Int32),
    DF_FIELD(abandoned, Flag),
    DF_FIELD(fParentCtx, Context),
    DF_FIELD(fScopeStack, List),
    DF_FIELD(fWholeExpr, FullyScoped),
    DF_FIELD(fReasonIncomplete, Any),
    DF_FIELD(fIgnoreCache, Flag),
    DF_FIELD(fDontScan, Flag),
    DF_FIELD(fNeedsScan, Set),
    DF_FIELD(fLog, Logger),
    DF_FIELD(fLoggingEnabled, Flag),
    DF_FIELD(fLoggingPrefix, Any),
    DF_FIELD(_fCurrentSubTerm, FullyScoped),
    DF_FIELD(_fCurrentSubTermStepList, List),
    DF_FIELD(_fResolutionStepList, List),
    DF_FIELD(_fStartTime, Double),
    DF_FIELD(_fIsolatedCount, Ssize),
    DF_FIELD(_fIsolatedFromReasons, Dict),
};
#undef DF_FIELD

#define DF_GETSET(i, name) {name, GetField, SetField, nullptr, &kFieldDescs[i]}
// The index and the name of a row must refer to the same field, as 6 and fParentCtx do. A row put
// into the middle of kFieldDescs shifts the later ones, and their indices here have to move with
// them.
PyGetSetDef kGetSets[] = {
    DF_GETSET(0, "fIncomplete"),
    DF_GETSET(1, "end_time"),
    DF_GETSET(2, "fScopesSeen"),
    DF_GETSET(3, "fTermsLookedFor"),
    DF_GETSET(4, "fMaxTermsToLookFor"),
    DF_GETSET(5, "abandoned"),
    DF_GETSET(6, "fParentCtx"),
    DF_GETSET(7, "fScopeStack"),
    DF_GETSET(8, "fWholeExpr"),
    DF_GETSET(9, "fReasonIncomplete"),
    DF_GETSET(10, "fIgnoreCache"),
    DF_GETSET(11, "fDontScan"),
    DF_GETSET(12, "fNeedsScan"),
    DF_GETSET(13, "fLog"),
    DF_GETSET(14, "fLoggingEnabled"),
    DF_GETSET(15, "fLoggingPrefix"),
    DF_GETSET(16, "_fCurrentSubTerm"),
    DF_GETSET(17, "_fCurrentSubTermStepList"),
    DF_GETSET(18, "_fResolutionStepList"),
    DF_GETSET(19, "_fStartTime"),
    DF_GETSET(20, "_fIsolatedCount"),
    DF_GETSET(21, "_fIsolatedFromReasons"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef DF_GETSET

}  // namespace

// ---------------------------------------------------------------------------
// Class set-up.

void SetUpInferContextType() {
  // Native callers reach the methods through this table, so it must be filled before a context is
  // used that way. A slot left out stays null.
  CInferContextVtab &v = gInferContextVtab;
  v._Init = N_Init;
  v.Done = N_Done;
  v.SubContext = N_SubContext;
  v.SetWholeExpr = N_SetWholeExpr;
  v.IsolatedIgnoringTermLookedFor = N_IsolatedIgnoringTermLookedFor;
  // The odd name is what Python makes of __Isolated inside a class called CInferContext.
  v._CInferContext__Isolated = N_Isolated;
  v.MarkIncompleteForRecursiveInference = N_MarkIncompleteForRecursiveInference;
  v.MarkIncompleteForTooManyTerms = N_MarkIncompleteForTooManyTerms;
  v.MarkIncompleteForUnresolvedBaseClass = N_MarkIncompleteForUnresolvedBaseClass;
  v.ClearIncomplete = N_ClearIncomplete;
  v.StartIsolating = N_StartIsolating;
  v.EndIsolating = N_EndIsolating;
  v._FindTopExpr = N_FindTopExpr;
  v.OutOfTime = N_OutOfTime;
  v._PrintCtxStack = N_PrintCtxStack;
  v._Abandon = N_Abandon;
  v.MarkAsIncomplete = N_MarkAsIncomplete;
  v.AddScopeSeen = N_AddScopeSeen;
  v.UpdateScopesSeen = N_UpdateScopesSeen;
  v.AddToNeedsScan = N_AddToNeedsScan;
  v.AddResolutionStep = N_AddResolutionStep;
  v.IncreaseLogIndent = N_IncreaseLogIndent;
  v.DecreaseLogIndent = N_DecreaseLogIndent;
  v.BeginSubStep = N_BeginSubStep;
  v.EndSubStep = N_EndSubStep;
  v.Log = N_Log;
  v.GetResolutionStepList = N_GetResolutionStepList;
  v.GetLastResolutionStep = N_GetLastResolutionStep;
  v.GetCurrentPartStepList = N_GetCurrentPartStepList;
  v._DbgDisableTimeChecks = N_DbgDisableTimeChecks;

  PyTypeObject &t = CInferContext_Type;
  // Without the base type flag Python code cannot subclass the context. The collector flag is
  // needed because contexts hold containers and parents that can form cycles, and it requires the
  // traverse function below.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "The context of one inference operation: terms looked for, scopes seen, incompleteness, "
             "time budget, resolution steps and log";
  t.tp_new = Ctx_new;
  t.tp_init = Ctx_init;
  t.tp_dealloc = Ctx_dealloc;
  t.tp_traverse = Ctx_traverse;
  t.tp_clear = Ctx_clear;
  t.tp_methods = kMethods;
  t.tp_getset = kGetSets;
}

int AddInferContextConstants() {
  // Needs the type to be readied, as tp_dict is used below, and the reason constants to be set, as
  // the rows copy their pointers.
  gOne = PyLong_FromLong(1);
  gZero = PyLong_FromLong(0);
  if (!gOne || !gZero) return -1;
  struct Row {
    const char *name;
    PyObject *value;
  };
  const Row rows[] = {
      {"kOutOfTime", gOutOfTime},         {"kRecursiveInference", gRecursiveInference},
      {"kCannotScan", gCannotScan},       {"kTooManyTerms", gTooManyTerms},
      {"kMissingImportStar", gMissingImportStar}, {"kUnresolvedBaseClass", gUnresolvedBaseClass},
  };
  for (const Row &r : rows)
    if (PyDict_SetItemString(CInferContext_Type.tp_dict, r.name, r.value) < 0) return -1;
  // The loop writes to the type's dict directly, bypassing normal attribute assignment, so cached
  // lookups have to be invalidated by hand.
  PyType_Modified(&CInferContext_Type);
  return 0;
}

}  // namespace deduceframe::impl
