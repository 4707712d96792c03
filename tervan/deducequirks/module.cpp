// tervan.deducequirks: the inference engine's special cases of the standard
// and typing libraries (enum members, named tuples, specialised tuples, type
// variables). This source holds the module set-up, the dispatcher, the handler
// base and the named-tuple definition record.
#include "tervan/deducequirks/dq_internal.h"

#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/namefacts/namefacts_api.h"

namespace deducequirks {

// Shared by all handler code in the process and filled by Exec. Until then its pointers are null.
// The objects stored here are not released again, so they can be used without taking further
// references.
Globals g;

// ReduceFields imports the module under this name when an object is pickled, so it must stay the
// name the module is importable by.
constexpr const char kFullName[] = "tervan.deducequirks";

// Just the name and the size are fixed here, and Exec fills in the rest through SetupType because
// the base type is not known until it has been bound. The dotted name also gives the class its
// __module__, by which pickle finds it again.
PyTypeObject SupportType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks.CSpecialCasedTypesSupport",
                            sizeof(CSpecialCasedTypesSupport)};
PyTypeObject HandlerType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks._CSingleSpecialCasedSupport",
                            sizeof(_CSingleSpecialCasedSupport)};
// The final handlers have the size of the base and add no fields of their own, which is why H_new,
// H_traverse, H_clear and H_dealloc can serve them unchanged.
PyTypeObject TypeVarType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks._CTypeVarSupport",
                            sizeof(_CSingleSpecialCasedSupport)};
PyTypeObject DefnType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks.CNamedTupleDefn",
                         sizeof(CNamedTupleDefn)};
PyTypeObject NamedTupleType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks._CNamedTupleSupport",
                               sizeof(_CSingleSpecialCasedSupport)};
PyTypeObject EnumType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks._CEnumSupport",
                         sizeof(_CSingleSpecialCasedSupport)};
PyTypeObject TupleType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducequirks._CSpecializedTupleSupport",
                          sizeof(_CSingleSpecialCasedSupport)};

// The tables are nested through their base member: the destroyable table, then the handler table,
// then that of a final handler. A pointer to an outer table can therefore be used where the inner
// one is expected. Exec fills them from the inside out.
CSpecialCasedTypesSupport_vtab gSupportVtab;
_CSingleSpecialCasedSupport_vtab gHandlerVtab;
_CTypeVarSupport_vtab gTypeVarVtab;
_CNamedTupleSupport_vtab gNamedTupleVtab;
_CEnumSupport_vtab gEnumVtab;
_CSpecializedTupleSupport_vtab gTupleVtab;

// ---------------------------------------------------------------------------
// Checks and engine access

int CheckSetArg(PyObject *o) {
  // None passes and a real set passes, but a subclass of set or a frozenset does not.
  if (o == Py_None || PySet_CheckExact(o)) return 0;
  tvb::RaiseExpected("set", o);
  return -1;
}
int CheckStrArg(PyObject *o) {
  if (o == Py_None || PyUnicode_CheckExact(o)) return 0;
  tvb::RaiseExpected("unicode", o);
  return -1;
}
// Accepts None and instances of t. A null t switches the test off, which is the case for the types
// in g until Exec has bound them.
static int CheckInstance(PyObject *o, PyTypeObject *t) {
  if (o == Py_None || !t || PyObject_TypeCheck(o, t)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, t->tp_name);
  return -1;
}
int CheckCtxArg(PyObject *o) { return CheckInstance(o, g.inferContextType); }
int CheckBuilderArg(PyObject *o) { return CheckInstance(o, g.suggestMakerType); }
// Meant for what a Python subclass returns from a resolve method, where any object might come
// back. Dispatch merges the answers as sets.
int CheckResultSet(PyObject *r) {
  if (r == Py_None || PySet_CheckExact(r)) return 0;
  tvb::RaiseExpected("set", r);
  return -1;
}

// The engine must be shown not to be None before Eng(h) is used, because its table and fields are
// then read by layout.
PyObject *EngResolve(_CHandler *h, PyObject *term, PyObject *ctx) {
  if (NotNone(h->_fEngine, "Resolve") < 0) return nullptr;
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(Eng(h))->Resolve(Eng(h), term, 0, &opt);
}

// Gives a borrowed reference: the engine owns the cache, so callers must not release it. None as
// the engine or as its cache ends in an exception and null.
PyObject *EngLocCache(_CHandler *h) {
  if (NotNone(h->_fEngine, "_fLocCache") < 0) return nullptr;
  PyObject *lc = Eng(h)->_fLocCache;
  if (NotNone(lc, "GetTypingLoc") < 0) return nullptr;
  return lc;
}

// Gives the context's whole expression as a new reference. A context without one raises an
// AttributeError here, so callers can read loc and scope_name from the result without a None test.
PyObject *WholeExpr(PyObject *ctx) {
  if (NotNone(ctx, "fWholeExpr") < 0) return nullptr;
  PyObject *w = PyObject_GetAttrString(ctx, "fWholeExpr");
  if (w && w == Py_None) {
    Py_DECREF(w);
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'loc'");
    return nullptr;
  }
  return w;
}

// ---------------------------------------------------------------------------
// Shared object plumbing

static void FieldsToNone(PyObject **first, PyObject **last) {
  // Sets a run of neighbouring fields to None, both ends included, so the fields between first and
  // last must all be object pointers laid out side by side. Null is allowed as the old value, as
  // in a new object. A field holds None before its old value is released, so code run by that
  // release cannot see a dead pointer.
  for (PyObject **p = first; p <= last; p++) {
    Py_INCREF(Py_None);
    Py_XSETREF(*p, Py_None);
  }
}

static PyObject *FieldGet(PyObject *self, void *closure) {
  // The closure is not a pointer but the field's byte offset, packed in by DQ_FIELD. A null field
  // reads as None. The table entries have no setter, so the fields cannot be assigned from Python.
  PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + (size_t)closure);
  return NewRef(v ? v : Py_None);
}
#define DQ_FIELD(cls, name, doc) {#name, FieldGet, nullptr, doc, reinterpret_cast<void *>(offsetof(cls, name))}

// Reduce: (restore, (cls, (fields...))).
static PyObject *ReduceFields(PyObject *self, PyObject **first, int n) {
  // Packs n neighbouring fields, starting at first, into the state tuple. Their order is the
  // struct's order, and _RestoreFields puts them back by position, so the order of the fields may
  // not change on one side alone.
  Ref state(PyTuple_New(n));
  if (!state) return nullptr;
  for (int i = 0; i < n; i++) PyTuple_SET_ITEM(state.get(), i, NewRef(first[i] ? first[i] : Py_None));
  Ref mod(PyImport_ImportModule(kFullName));
  if (!mod) return nullptr;
  return tvb::ReduceWith(mod.get(), "_RestoreFields", self, state.get());
}

// ===========================================================================
// _CSingleSpecialCasedSupport: the handler base

static inline _CHandler *AsH(PyObject *o) { return reinterpret_cast<_CHandler *>(o); }

// Declared ahead because the default slots below pass these addresses to FindOverride as the
// base's own implementation.
PyObject *PyH_ResolveGetAttr(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyH_ResolveGetItem(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyH_ResolveCall(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyH_AddCompletions(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// A default operation: the method of a Python subclass when there is one,
// else `dflt` (None).
static PyObject *DefaultOp(_CHandler *self, const char *name, void *py_impl, int skip, PyObject *a0, PyObject *a1,
                           PyObject *a2, bool check_set) {
  // A slot called from C passes skip as 0 and looks for a method of a subclass. The Python entries
  // pass 1. Without that, a subclass method that calls super().ResolveCall would come back here,
  // find itself again and never end.
  if (!skip) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &HandlerType, S(name), py_impl);
    if (ov) {
      PyObject *r = Call(ov, a0, a1, a2);
      Py_DECREF(ov);
      // The check applies to the three resolve methods. For completions the answer does not
      // matter, so it is not looked at.
      if (r && check_set && CheckResultSet(r) < 0) Py_CLEAR(r);
      return r;
    }
    // FindOverride gives null both when there is no override and when the search failed; just the
    // second leaves an exception pending.
    if (PyErr_Occurred()) return nullptr;
  }
  return None();
}

// This default and the next two differ only in the name looked up and the entry it is compared
// with. Both must belong to the same operation, or a subclass method would be missed or the base's
// own entry taken for one.
static PyObject *H_ResolveGetAttr(_CHandler *self, PyObject *l, PyObject *t, PyObject *c, int skip) {
  return DefaultOp(self, "ResolveGetAttr", reinterpret_cast<void *>(PyH_ResolveGetAttr), skip, l, t, c, true);
}
static PyObject *H_ResolveGetItem(_CHandler *self, PyObject *l, PyObject *t, PyObject *c, int skip) {
  return DefaultOp(self, "ResolveGetItem", reinterpret_cast<void *>(PyH_ResolveGetItem), skip, l, t, c, true);
}
static PyObject *H_ResolveCall(_CHandler *self, PyObject *l, PyObject *t, PyObject *c, int skip) {
  return DefaultOp(self, "ResolveCall", reinterpret_cast<void *>(PyH_ResolveCall), skip, l, t, c, true);
}
// Whatever an override returns is released, and the caller gets None. An exception is still passed
// on.
static PyObject *H_AddCompletions(_CHandler *self, PyObject *r, PyObject *b, PyObject *c, int skip) {
  PyObject *res =
      DefaultOp(self, "AddCompletions", reinterpret_cast<void *>(PyH_AddCompletions), skip, r, b, c, false);
  if (!res) return nullptr;
  Py_DECREF(res);
  return None();
}

// Python forms: exactly three arguments, checked, then the table's slot.
enum class Op { GetAttr, GetItem, Call, Completions };
// The call goes through the table of the actual object, so the entries of the base class also
// serve the final handlers: on an enum handler the Python method ResolveGetAttr reaches
// EN_ResolveGetAttr.
static PyObject *PyHandlerOp(Op op, const char *name, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
  static const char *const kw_resolve[] = {"left_resolved", "trailer", "ctx", nullptr};
  static const char *const kw_compl[] = {"resolved", "builder", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs(name, args, nargs, kwnames, op == Op::Completions ? kw_compl : kw_resolve, 3, 3, a) < 0)
    return nullptr;
  // The arguments come from Python code and the slots take them as already checked, so the tests
  // have to run before the table is used.
  if (CheckSetArg(a[0]) < 0) return nullptr;
  _CHandler *h = AsH(self);
  auto *vt = HandlerVtab(h);
  if (op == Op::Completions) {
    if (CheckBuilderArg(a[1]) < 0) return nullptr;
    return vt->AddCompletions(h, a[0], a[1], a[2], 1);
  }
  if (CheckStrArg(a[1]) < 0 || CheckCtxArg(a[2]) < 0) return nullptr;
  switch (op) {
    case Op::GetAttr:
      return vt->ResolveGetAttr(h, a[0], a[1], a[2], 1);
    case Op::GetItem:
      return vt->ResolveGetItem(h, a[0], a[1], a[2], 1);
    // Completions has returned above, so Call is the one operation left for this branch.
    default:
      return vt->ResolveCall(h, a[0], a[1], a[2], 1);
  }
}
PyObject *PyH_ResolveGetAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  return PyHandlerOp(Op::GetAttr, "ResolveGetAttr", self, args, nargs, kw);
}
PyObject *PyH_ResolveGetItem(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  return PyHandlerOp(Op::GetItem, "ResolveGetItem", self, args, nargs, kw);
}
PyObject *PyH_ResolveCall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  return PyHandlerOp(Op::Call, "ResolveCall", self, args, nargs, kw);
}
PyObject *PyH_AddCompletions(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) {
  return PyHandlerOp(Op::Completions, "AddCompletions", self, args, nargs, kw);
}

// None passes for either argument. Another object must be of the right type because the code calls
// both through their tables and reads their fields by layout.
static int CheckEngineAndTyping(PyObject *engine, PyObject *ts) {
  if (engine != Py_None && !PyObject_TypeCheck(engine, g.dc.coreType)) {
    PyErr_Format(PyExc_TypeError, "Argument 'engine' has incorrect type (expected %.200s, got %.200s)",
                 g.dc.coreType->tp_name, Py_TYPE(engine)->tp_name);
    return -1;
  }
  if (ts != Py_None && !PyObject_TypeCheck(ts, g.dc.typingType)) {
    PyErr_Format(PyExc_TypeError, "Argument 'typing_support' has incorrect type (expected %.200s, got %.200s)",
                 g.dc.typingType->tp_name, Py_TYPE(ts)->tp_name);
    return -1;
  }
  return 0;
}

// One constructor for the handler base, the final handlers and Python subclasses. The base
// constructor sets up the destroyable part, and the table of the actual type is then put in its
// place. Without that step the resolve slots would be read from the wrong table.
static PyObject *H_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  _CHandler *h = AsH(o);
  void *vt = tvb::PeekVtable(type);
  if (vt) h->base.vtab = static_cast<destroyable::CDestroyable_vtab *>(vt);
  // With None in the fields, an object whose __init__ has not run raises an exception on use and
  // does not follow a null pointer.
  FieldsToNone(&h->_fEngine, &h->_fLocCache);
  return o;
}

// The fields are written after all the checks have passed, so a failed call leaves the old values
// in place.
static int H_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", "typing_support", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 2, a) < 0) return -1;
  if (destroyable::InitBase(&g.d, self, nullptr) < 0) return -1;
  if (CheckEngineAndTyping(a[0], a[1]) < 0) return -1;
  // The cache is taken from the engine. A None engine passes the check above but fails here with
  // an AttributeError, as None has no such attribute.
  Ref lc(PyObject_GetAttrString(a[0], "_fLocCache"));
  if (!lc) return -1;
  if (lc.get() != Py_None && !PyObject_TypeCheck(lc.get(), g.locCacheType)) {
    tvb::RaiseExpected("CLocationCache", lc.get());
    return -1;
  }
  _CHandler *h = AsH(self);
  Py_INCREF(a[0]);
  Py_XSETREF(h->_fEngine, a[0]);
  Py_INCREF(a[1]);
  Py_XSETREF(h->_fTypingSupport, a[1]);
  Py_XSETREF(h->_fLocCache, lc.release());
  return 0;
}

// The fields that own references appear here, in H_clear and in H_dealloc. A new field must be
// added to all three, or cycles through it are not collected or its reference leaks.
static int H_traverse(PyObject *self, visitproc visit, void *arg) {
  _CHandler *h = AsH(self);
  Py_VISIT(h->_fEngine);
  Py_VISIT(h->_fTypingSupport);
  Py_VISIT(h->_fLocCache);
  return destroyable::TraverseBase(&g.d, self, visit, arg);
}
// The fields become None and not null, so code that still reaches the object during collection
// gets an exception from the None tests.
static int H_clear(PyObject *self) {
  _CHandler *h = AsH(self);
  FieldsToNone(&h->_fEngine, &h->_fLocCache);
  return destroyable::ClearBase(&g.d, self);
}
// The object leaves the collector's list first, so that no collection can walk through it while
// its fields are being cleared. The base frees the memory, so nothing of the object may be used
// after that call.
static void H_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  _CHandler *h = AsH(self);
  Py_CLEAR(h->_fEngine);
  Py_CLEAR(h->_fTypingSupport);
  Py_CLEAR(h->_fLocCache);
  destroyable::DeallocBase(&g.d, self);
}
// The three fields from _fEngine on are the engine, the typing support and the location cache,
// which is the state of exactly three that _RestoreFields asks for.
static PyObject *H_reduce(PyObject *self, PyObject *) { return ReduceFields(self, &AsH(self)->_fEngine, 3); }

// The final handlers inherit these entries, which is why their own tables need not list the
// resolve methods.
static PyMethodDef H_methods[] = {
    {"ResolveGetAttr", TVB_FAST(PyH_ResolveGetAttr), METH_FASTCALL | METH_KEYWORDS,
     " Resolve .attr -- called from _CSpecialCasedTypesSupport's ResolveGetAttr "},
    {"ResolveGetItem", TVB_FAST(PyH_ResolveGetItem), METH_FASTCALL | METH_KEYWORDS,
     " Resolve [ ] -- called from _CSpecialCasedTypesSupport's ResolveGetItem "},
    {"ResolveCall", TVB_FAST(PyH_ResolveCall), METH_FASTCALL | METH_KEYWORDS,
     " Resolve call -- called from _CSpecialCasedTypesSupport's ResolveCall "},
    {"AddCompletions", TVB_FAST(PyH_AddCompletions), METH_FASTCALL | METH_KEYWORDS,
     "AddCompletions(resolved, builder, ctx) -> None"},
    {"__reduce__", H_reduce, METH_NOARGS, nullptr},
    {nullptr}};

static PyGetSetDef H_getset[] = {DQ_FIELD(_CHandler, _fEngine, "The engine (CDeduceCore or None)."),
                                 DQ_FIELD(_CHandler, _fTypingSupport, "The engine's typing support."),
                                 DQ_FIELD(_CHandler, _fLocCache, "The engine's location cache."),
                                 {nullptr}};

// ===========================================================================
// CSpecialCasedTypesSupport: the dispatcher

static inline CSpecialCasedTypesSupport *AsSup(PyObject *o) {
  return reinterpret_cast<CSpecialCasedTypesSupport *>(o);
}

// Gives the list as a borrowed reference after checking it. Callers take their own reference
// before they call a handler, since such a call could replace the field.
static PyObject *HandlerList(CSpecialCasedTypesSupport *self) {
  PyObject *l = self->_fSingleSpecialCasedList;
  if (!l || l == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
  }
  if (!PyList_Check(l)) {
    tvb::RaiseExpected("list", l);
    return nullptr;
  }
  return l;
}

// The list can be reached and changed from Python through its getter, so an entry is tested before
// its table is used.
static int CheckHandler(PyObject *h) {
  if (PyObject_TypeCheck(h, &HandlerType)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(h)->tp_name, HandlerType.tp_name);
  return -1;
}

// Asks the handlers in list order and merges the sets they give; None means that no handler had an
// answer. All of them get the same left set, and a handler removes the singles it has dealt with,
// so the order decides which one gets a single first.
static PyObject *Dispatch(CSpecialCasedTypesSupport *self, Op op, PyObject *left, PyObject *trailer, PyObject *ctx) {
  PyObject *list = HandlerList(self);
  if (!list) return nullptr;
  Ref keep(NewRef(list));
  Ref result;
  // The size is read afresh in each round because a handler may run Python code that changes the
  // list. The extra reference in h keeps the handler alive if it is dropped from the list during
  // its own call.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    Ref h(NewRef(PyList_GET_ITEM(list, i)));
    // The arguments are checked inside the loop, so with an empty list they are not looked at and
    // the answer is None.
    if (CheckHandler(h.get()) < 0 || CheckSetArg(left) < 0 || CheckStrArg(trailer) < 0 || CheckCtxArg(ctx) < 0)
      return nullptr;
    _CHandler *hh = AsH(h.get());
    auto *vt = HandlerVtab(hh);
    // The final 0 lets the default slots look for methods of a Python subclass.
    Ref ans(op == Op::GetItem   ? vt->ResolveGetItem(hh, left, trailer, ctx, 0)
            : op == Op::GetAttr ? vt->ResolveGetAttr(hh, left, trailer, ctx, 0)
                                : vt->ResolveCall(hh, left, trailer, ctx, 0));
    if (!ans) return nullptr;
    if (ans.get() == Py_None) continue;
    if (UpdateTo(result, ans.get()) < 0) return nullptr;
  }
  return result ? result.release() : None();
}

// The last parameter is ignored in the slots of the dispatcher: its type cannot be subclassed, so
// there is no override to look for.
static PyObject *Sup_ResolveGetItem(CSpecialCasedTypesSupport *self, PyObject *l, PyObject *t, PyObject *c, int) {
  return Dispatch(self, Op::GetItem, l, t, c);
}
static PyObject *Sup_ResolveGetAttr(CSpecialCasedTypesSupport *self, PyObject *l, PyObject *t, PyObject *c, int) {
  return Dispatch(self, Op::GetAttr, l, t, c);
}
static PyObject *Sup_ResolveCall(CSpecialCasedTypesSupport *self, PyObject *l, PyObject *t, PyObject *c, int) {
  return Dispatch(self, Op::Call, l, t, c);
}
// All handlers are asked in turn. They work directly on the builder and on the resolved set, so
// their None answers are just tested for failure. The first failure ends the walk.
static PyObject *Sup_AddCompletions(CSpecialCasedTypesSupport *self, PyObject *resolved, PyObject *builder,
                                    PyObject *ctx, int) {
  PyObject *list = HandlerList(self);
  if (!list) return nullptr;
  Ref keep(NewRef(list));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    Ref h(NewRef(PyList_GET_ITEM(list, i)));
    if (CheckHandler(h.get()) < 0 || CheckSetArg(resolved) < 0 || CheckBuilderArg(builder) < 0) return nullptr;
    _CHandler *hh = AsH(h.get());
    Ref ans(HandlerVtab(hh)->AddCompletions(hh, resolved, builder, ctx, 0));
    if (!ans) return nullptr;
  }
  return None();
}
// Destroys the handlers one by one, through the table of each. The list keeps its entries, and an
// error stops the walk, so handlers further on are then left as they were.
static PyObject *Sup_destroy_impl(CSpecialCasedTypesSupport *self, int) {
  PyObject *list = HandlerList(self);
  if (!list) return nullptr;
  Ref keep(NewRef(list));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    Ref h(NewRef(PyList_GET_ITEM(list, i)));
    if (CheckHandler(h.get()) < 0) return nullptr;
    auto *d = reinterpret_cast<destroyable::CDestroyable *>(h.get());
    Ref r(d->vtab->destroy(d, 0));
    if (!r) return nullptr;
  }
  return None();
}

// The destroy protocol finds `_destroy_impl` by attribute: this entry runs
// the table's slot.
static PyObject *PySup_destroy_impl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  // No arguments are accepted. The call goes through the table, so C and Python callers run the
  // same function.
  if (tvb::NoArgs("_destroy_impl", nargs, kwnames) < 0) return nullptr;
  return SupportVtab(AsSup(self))->_destroy_impl(AsSup(self), 1);
}

static PyObject *Sup_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CSpecialCasedTypesSupport *s = AsSup(o);
  // The type is final, so its table is known here and need not be looked up from the type as in
  // H_new.
  s->base.vtab = &gSupportVtab.base;
  FieldsToNone(&s->_fEngine, &s->_fSingleSpecialCasedList);
  return o;
}

// Builds one handler of each kind by calling its class with the same engine and typing support, so
// H_init and its checks run for all four. A None engine therefore fails here, in the first
// handler.
static int Sup_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", "typing_support", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 2, a) < 0) return -1;
  if (destroyable::InitBase(&g.d, self, nullptr) < 0) return -1;
  if (CheckEngineAndTyping(a[0], a[1]) < 0) return -1;
  CSpecialCasedTypesSupport *s = AsSup(self);
  Py_INCREF(a[0]);
  Py_XSETREF(s->_fEngine, a[0]);
  Py_INCREF(a[1]);
  Py_XSETREF(s->_fTypingSupport, a[1]);
  Ref list(PyList_New(0));
  if (!list) return -1;
  // This is the order in which Dispatch asks. Enum classes come before named tuples, then
  // specialised tuples, then type variables.
  PyTypeObject *order[] = {&EnumType, &NamedTupleType, &TupleType, &TypeVarType};
  for (PyTypeObject *t : order) {
    if (tvb::AppendNew(list.get(), Call(reinterpret_cast<PyObject *>(t), a[0], a[1])) < 0) return -1;
  }
  // The new list is stored once it is complete, so a failing handler does not leave a partly
  // filled list behind. Calling __init__ again replaces the old list.
  Py_XSETREF(s->_fSingleSpecialCasedList, list.release());
  return 0;
}

static int Sup_traverse(PyObject *self, visitproc visit, void *arg) {
  CSpecialCasedTypesSupport *s = AsSup(self);
  Py_VISIT(s->_fEngine);
  Py_VISIT(s->_fTypingSupport);
  Py_VISIT(s->_fSingleSpecialCasedList);
  return destroyable::TraverseBase(&g.d, self, visit, arg);
}
// The dispatcher holds its handlers and both hold the engine, so cycles through these fields are
// broken by the collector here. Afterwards HandlerList finds None and raises a TypeError.
static int Sup_clear(PyObject *self) {
  CSpecialCasedTypesSupport *s = AsSup(self);
  FieldsToNone(&s->_fEngine, &s->_fSingleSpecialCasedList);
  return destroyable::ClearBase(&g.d, self);
}
static void Sup_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CSpecialCasedTypesSupport *s = AsSup(self);
  Py_CLEAR(s->_fEngine);
  Py_CLEAR(s->_fTypingSupport);
  Py_CLEAR(s->_fSingleSpecialCasedList);
  destroyable::DeallocBase(&g.d, self);
}
// The third field is the handler list, so the handlers are pickled along with the dispatcher, each
// through its own __reduce__.
static PyObject *Sup_reduce(PyObject *self, PyObject *) { return ReduceFields(self, &AsSup(self)->_fEngine, 3); }

// The resolve and completion functions are not listed, so they can be reached through the C table
// but not as Python methods.
static PyMethodDef Sup_methods[] = {
    {"_destroy_impl", TVB_FAST(PySup_destroy_impl), METH_FASTCALL | METH_KEYWORDS, "Destroys every handler."},
    {"__reduce__", Sup_reduce, METH_NOARGS, nullptr},
    {nullptr}};
static PyGetSetDef Sup_getset[] = {
    DQ_FIELD(CSpecialCasedTypesSupport, _fEngine, "The engine (CDeduceCore or None)."),
    DQ_FIELD(CSpecialCasedTypesSupport, _fTypingSupport, "The engine's typing support."),
    DQ_FIELD(CSpecialCasedTypesSupport, _fSingleSpecialCasedList, "The handlers, in asking order."),
    {nullptr}};

// ===========================================================================
// CNamedTupleDefn

static inline CNamedTupleDefn *AsDefn(PyObject *o) { return reinterpret_cast<CNamedTupleDefn *>(o); }

// This type has no destroyable base and no table, so the object comes straight from tp_alloc. The
// four fields from loc to field_hint_list lie side by side and start as None. The constructor
// ignores its arguments and leaves them to Defn_init.
static PyObject *Defn_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  FieldsToNone(&AsDefn(o)->loc, &AsDefn(o)->field_hint_list);
  return o;
}
// The location may be any object. The name must be a str or None, and the two lists must be real
// lists or None. All checks come before the first field is written, so a failed call changes
// nothing.
static int Defn_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "cls_name", "field_name_list", "field_hint_list", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 4, 4, a) < 0) return -1;
  if (CheckStrArg(a[1]) < 0) return -1;
  for (int i = 2; i < 4; i++)
    if (a[i] != Py_None && !PyList_CheckExact(a[i])) {
      tvb::RaiseExpected("list", a[i]);
      return -1;
    }
  // The fields are filled by position, so the keyword order above has to match the order of the
  // fields in the struct.
  PyObject **f = &AsDefn(self)->loc;
  for (int i = 0; i < 4; i++) {
    Py_INCREF(a[i]);
    Py_XSETREF(f[i], a[i]);
  }
  return 0;
}
// cls_name is left out on purpose of the rules for visiting: Defn_init lets in just a plain str or
// None, and neither can be part of a reference cycle.
static int Defn_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(AsDefn(self)->loc);
  Py_VISIT(AsDefn(self)->field_name_list);
  Py_VISIT(AsDefn(self)->field_hint_list);
  return 0;
}
static int Defn_clear(PyObject *self) {
  FieldsToNone(&AsDefn(self)->loc, &AsDefn(self)->field_hint_list);
  return 0;
}
// The fields are cleared to null here and not to None, since the memory is given back straight
// afterwards.
static void Defn_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  for (PyObject **p = &AsDefn(self)->loc; p <= &AsDefn(self)->field_hint_list; p++) Py_CLEAR(*p);
  Py_TYPE(self)->tp_free(self);
}
// The object is rebuilt by calling the class with its four fields, so the checks of Defn_init run
// again on unpickling. The handlers cannot do this, as their constructors take two arguments and
// work out the third field.
static PyObject *Defn_reduce(PyObject *self, PyObject *) {
  return Py_BuildValue("(O(OOOO))", Py_TYPE(self), AsDefn(self)->loc, AsDefn(self)->cls_name,
                       AsDefn(self)->field_name_list, AsDefn(self)->field_hint_list);
}
static PyObject *Defn_repr(PyObject *self) {
  CNamedTupleDefn *d = AsDefn(self);
  return PyUnicode_FromFormat("CNamedTupleDefn(%R, %R, %R, %R)", d->loc, d->cls_name, d->field_name_list,
                              d->field_hint_list);
}
static PyMethodDef Defn_methods[] = {{"__reduce__", Defn_reduce, METH_NOARGS, nullptr}, {nullptr}};
static PyGetSetDef Defn_getset[] = {DQ_FIELD(CNamedTupleDefn, loc, "Location of the definition."),
                                    DQ_FIELD(CNamedTupleDefn, cls_name, "Class name (full scope name)."),
                                    DQ_FIELD(CNamedTupleDefn, field_name_list, "Field names."),
                                    DQ_FIELD(CNamedTupleDefn, field_hint_list, "Field hint texts or None."),
                                    {nullptr}};

// ===========================================================================
// Module

// _RestoreFields(cls, state): an instance of a handler or dispatcher class
// with its fields as pickled.
static PyObject *Mod_RestoreFields(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_RestoreFields", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The fields are written by layout below, so just the two families whose structs are known here
  // are let in. A Python subclass of the handler base passes too.
  if (!PyType_Check(a[0]) || !(PyType_IsSubtype((PyTypeObject *)a[0], &HandlerType) ||
                               PyType_IsSubtype((PyTypeObject *)a[0], &SupportType))) {
    tvb::RaiseExpected("a special-case class", a[0]);
    return nullptr;
  }
  if (!PyTuple_Check(a[1]) || PyTuple_GET_SIZE(a[1]) != 3) {
    tvb::RaiseExpected("tuple of 3", a[1]);
    return nullptr;
  }
  PyTypeObject *t = (PyTypeObject *)a[0];
  bool handler = PyType_IsSubtype(t, &HandlerType);
  // The fields keep their types: the slots read them by layout.
  PyObject *eng = PyTuple_GET_ITEM(a[1], 0), *ts = PyTuple_GET_ITEM(a[1], 1), *third = PyTuple_GET_ITEM(a[1], 2);
  if (CheckEngineAndTyping(eng, ts) < 0) return nullptr;
  if (handler && third != Py_None && !PyObject_TypeCheck(third, g.locCacheType)) {
    tvb::RaiseExpected("CLocationCache", third);
    return nullptr;
  }
  // Just the list itself is tested. Its entries are checked by CheckHandler when they are used.
  if (!handler && third != Py_None && !PyList_Check(third)) {
    tvb::RaiseExpected("list", third);
    return nullptr;
  }
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  // The object is made without running __init__, which would build new handlers or ask the engine
  // for its cache. tp_new sets the table and the None fields, and the base part is initialised
  // separately on the next lines.
  Ref o(t->tp_new(t, empty.get(), nullptr));
  if (!o) return nullptr;
  if (destroyable::InitBase(&g.d, o.get(), nullptr) < 0) return nullptr;
  // Both structs hold their three fields side by side from _fEngine on, so a single loop can write
  // them by position.
  PyObject **f = handler ? &AsH(o.get())->_fEngine : &AsSup(o.get())->_fEngine;
  for (int i = 0; i < 3; i++) {
    PyObject *v = PyTuple_GET_ITEM(a[1], i);
    Py_INCREF(v);
    Py_XSETREF(f[i], v);
  }
  return o.release();
}

static PyObject *Mod_ParseArgsToNodes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"args_text", "defining", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_ParseArgsToNodes", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  int defining = 0;
  // defining is optional: a[1] stays null when it is left out, and defining then counts as false.
  // Otherwise its truth value is used, and -1 means that working it out raised.
  if (a[1] && (defining = PyObject_IsTrue(a[1])) < 0) return nullptr;
  return ParseArgsToNodes(a[0], defining);
}

static PyMethodDef module_methods[] = {
    {"_ParseArgsToNodes", TVB_FAST(Mod_ParseArgsToNodes), METH_FASTCALL | METH_KEYWORDS,
     "_ParseArgsToNodes(args_text, defining=False) -> list of CArgInfo, or None when the text does not parse."},
    {"_RestoreFields", TVB_FAST(Mod_RestoreFields), METH_FASTCALL | METH_KEYWORDS,
     "_RestoreFields(cls, state) -> an unpickled special-case object."},
    {nullptr}};

// Fills the slots of a static type and must run before ReadyType on it, because readying is what
// derives the inherited parts from them. A null slot is taken over from the base where Python
// inherits it, such as tp_init. A null base stands for object.
static void SetupType(PyTypeObject &t, PyTypeObject *base, bool subclassable, newfunc tp_new, initproc tp_init,
                      traverseproc trav, inquiry clear, destructor dealloc, PyMethodDef *methods,
                      PyGetSetDef *getset, const char *doc) {
  t.tp_base = base;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | (subclassable ? Py_TPFLAGS_BASETYPE : 0);
  t.tp_new = tp_new;
  t.tp_init = tp_init;
  t.tp_traverse = trav;
  t.tp_clear = clear;
  t.tp_dealloc = dealloc;
  t.tp_methods = methods;
  t.tp_getset = getset;
  t.tp_doc = doc;
}

static PyObject *ModAttr(const char *mod, const char *name) {
  Ref m(PyImport_ImportModule(mod));
  if (!m) return nullptr;
  return PyObject_GetAttrString(m.get(), name);
}
static int LongAttr(const char *name, long *out) {
  Ref v(PyObject_GetAttrString(g.nf, name));
  if (!v) return -1;
  *out = PyLong_AsLong(v.get());
  // -1 can be a real value, so just a pending exception makes it a failure.
  return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

// Sets the module up in an order that matters. The destroyable base is bound first, since the
// tables copy its slots and the types need it as their base. Then the tables are filled and the
// types readied, and after that the other modules are bound and the constants read. Any failure
// leaves through FailInit.
static int Exec(PyObject *m) {
  if (tvb::CheckRuntimeVersion(kFullName) < 0) return tvb::FailInit(kFullName);
  if (tvb::EnterSysModules(m, kFullName) < 0) return tvb::FailInit(kFullName);
  if (destroyable::BindBaseType(&g.d) < 0) return tvb::FailInit(kFullName);

  // The base table is copied by value, and the slots that differ are then written over the copy.
  gSupportVtab.base = *g.d.vtab;
  gSupportVtab._destroy_impl = Sup_destroy_impl;
  gSupportVtab.ResolveGetItem = Sup_ResolveGetItem;
  gSupportVtab.ResolveGetAttr = Sup_ResolveGetAttr;
  gSupportVtab.ResolveCall = Sup_ResolveCall;
  gSupportVtab.AddCompletions = Sup_AddCompletions;

  gHandlerVtab.base = *g.d.vtab;
  gHandlerVtab.ResolveGetAttr = H_ResolveGetAttr;
  gHandlerVtab.ResolveGetItem = H_ResolveGetItem;
  gHandlerVtab.ResolveCall = H_ResolveCall;
  gHandlerVtab.AddCompletions = H_AddCompletions;
  // The handler table must be complete before it is copied. A slot set in it afterwards would not
  // reach the final handlers, and a copy made after the Setup calls would undo their slots.
  gTypeVarVtab.base = gHandlerVtab;
  gNamedTupleVtab.base = gHandlerVtab;
  gEnumVtab.base = gHandlerVtab;
  gTupleVtab.base = gHandlerVtab;
  SetupTypeVar();
  SetupNamedTuple();
  SetupEnum();
  SetupTuple();

  SetupType(SupportType, g.d.type, false, Sup_new, Sup_init, Sup_traverse, Sup_clear, Sup_dealloc, Sup_methods,
            Sup_getset, " Support methods for special cased types: named tuples, enums, ... ");
  // This is the one type that Python code may subclass, and the default slots look for overrides
  // on account of it.
  SetupType(HandlerType, g.d.type, true, H_new, H_init, H_traverse, H_clear, H_dealloc, H_methods, H_getset,
            nullptr);
  SetupType(DefnType, nullptr, false, Defn_new, Defn_init, Defn_traverse, Defn_clear, Defn_dealloc, Defn_methods,
            Defn_getset, " Class to hold info about a NamedTuple.  Meant to be a fairly\n  plain data class ");
  // SetupType has no parameter for tp_repr, so it is set here, still before the type is readied.
  DefnType.tp_repr = Defn_repr;

  // HandlerType is readied before the four types that have it as their base. The definition record
  // gets no table.
  if (tvb::ReadyType(m, &SupportType, &gSupportVtab) < 0 || tvb::ReadyType(m, &HandlerType, &gHandlerVtab) < 0 ||
      tvb::ReadyType(m, &TypeVarType, &gTypeVarVtab) < 0 || tvb::ReadyType(m, &DefnType, nullptr) < 0 ||
      tvb::ReadyType(m, &NamedTupleType, &gNamedTupleVtab) < 0 || tvb::ReadyType(m, &EnumType, &gEnumVtab) < 0 ||
      tvb::ReadyType(m, &TupleType, &gTupleVtab) < 0)
    return tvb::FailInit(kFullName);

  // The modules below, by layout.
  static namefacts::Imports nfi;
  static deduceframe::Imports dfi;
  if (namefacts::Bind(&nfi) < 0 || deduceframe::Bind(&dfi) < 0 || deducecore::Bind(&g.dc) < 0 ||
      destroyable::BindCompanions(&g.d) < 0)
    return tvb::FailInit(kFullName);
  // From here on the checks for these types take effect; until now CheckInstance let any object
  // through for the context.
  g.singleResolvedType = nfi.CSingleResolvedInfo;
  g.locCacheType = nfi.CLocationCache;
  g.inferContextType = dfi.CInferContext;
  // The completion builder's class.
  {
    PyObject *sm = PyImport_ImportModule("tervan.suggestmaker");
    if (sm) {
      PyObject *t = PyObject_GetAttrString(sm, "CSuggestMaker");
      Py_DECREF(sm);
      if (!t) return tvb::FailInit(kFullName);
      if (!PyType_Check(t)) {
        Py_DECREF(t);
        PyErr_SetString(PyExc_TypeError, "tervan.suggestmaker.CSuggestMaker is not a type object");
        return tvb::FailInit(kFullName);
      }
      // The reference to t is kept for good by g. It was tested to be a type first, because
      // PyObject_TypeCheck works on it as one.
      g.suggestMakerType = reinterpret_cast<PyTypeObject *>(t);
    } else {
      return tvb::FailInit(kFullName);
    }
  }
  g.nf = PyImport_ImportModule("tervan.namefacts");
  if (!g.nf) return tvb::FailInit(kFullName);
  // The kinds are turned into C numbers once, so that a test such as the one in
  // EN_GetClsDetailsIfEnumSubClass is a plain comparison.
  if (LongAttr("kClassKind", &g.kClassKind) < 0 || LongAttr("kFunctionKind", &g.kFunctionKind) < 0 ||
      LongAttr("kTypeHintKind", &g.kTypeHintKind) < 0 || LongAttr("kSetTypeHintKind", &g.kSetTypeHintKind) < 0 ||
      LongAttr("kPlainEquivKind", &g.kPlainEquivKind) < 0)
    return tvb::FailInit(kFullName);
  {
    Ref pl(PyObject_GetAttrString(g.nf, "kPrefixLen"));
    if (!pl || (g.kPrefixLen = PyLong_AsSsize_t(pl.get())) < 0) return tvb::FailInit(kFullName);
  }
  // The references are kept by g. The first failing lookup ends the chain with its exception
  // pending.
  if (!(g.kTypeHintPrefix = PyObject_GetAttrString(g.nf, "kTypeHintPrefix")) ||
      !(g.kInferredTypeHintPrefix = PyObject_GetAttrString(g.nf, "kInferredTypeHintPrefix")) ||
      !(g.kSetTypeHintPrefix = PyObject_GetAttrString(g.nf, "kSetTypeHintPrefix")) ||
      !(g.kTypingModuleSymbolDot = PyObject_GetAttrString(g.nf, "kTypingModuleSymbolDot")) ||
      !(g.kModuleScopeName = PyObject_GetAttrString(g.nf, "kModuleScopeName")))
    return tvb::FailInit(kFullName);
  // The iterators' end marker: the walkers' own, else the engine's.
  // The walkers publish it through their export table (it is no module
  // attribute).
  g.exhausted = nullptr;
  if (Ref wm{PyImport_ImportModule("tervan.deducewalkers")}) {
    // ImportVar gives the address of the walkers' variable and not its value. The value is read
    // once, here, so it must already be set by then, and a null is reported as an ImportError.
    PyObject **addr = nullptr;
    if (tvb::ImportVar("tervan.deducewalkers", "kExhaustedIterValue", &addr, "PyObject *") < 0)
      return tvb::FailInit(kFullName);
    if (!*addr) {
      PyErr_SetString(PyExc_ImportError, "tervan.deducewalkers has no end value yet");
      return tvb::FailInit(kFullName);
    }
    // The end of an iteration is tested by comparing pointers, so this has to be the walkers' own
    // object and not an equal one.
    g.exhausted = Py_NewRef(*addr);
  }
  if (!g.exhausted) {
    // g.exhausted is still null just when importing the walkers failed. An ImportError leads to
    // the engine's marker, and any other exception is passed on.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return tvb::FailInit(kFullName);
    PyErr_Clear();
    g.exhausted = ModAttr("tervan._deducecore_engine", "kExhaustedIterValue");
    if (!g.exhausted) return tvb::FailInit(kFullName);
  }
  // Module body.
  {
    PyObject *op = PyImport_ImportModule("operator");
    // PyModule_AddObject takes over the reference on success alone, so op is released here on
    // failure. It may be null if the import itself failed.
    if (!op || PyModule_AddObject(m, "operator", op) < 0) {
      Py_XDECREF(op);
      return tvb::FailInit(kFullName);
    }
  }
  {
    Ref kf(PyObject_GetAttrString(g.nf, "CKindFilter"));
    if (!kf) return tvb::FailInit(kFullName);
    // Functions, methods, unbound methods, classes and both forms of import make up the filter.
    // EN_GetFullyScopedForEnumValue uses it to tell such names from enum values.
    const char *prefixes[] = {"kFunctionPrefix", "kMethodPrefix", "kUnboundMethodPrefix",
                              "kClassPrefix",    "kImportPrefix", "kFromImportPrefix"};
    Ref args(PyTuple_New(6));
    if (!args) return tvb::FailInit(kFullName);
    for (int i = 0; i < 6; i++) {
      PyObject *p = PyObject_GetAttrString(g.nf, prefixes[i]);
      if (!p) return tvb::FailInit(kFullName);
      // The tuple takes over the reference to p. If a later lookup fails, the slots not yet filled
      // are null, which the release of a tuple allows.
      PyTuple_SET_ITEM(args.get(), i, p);
    }
    g.defOrImportKindFilter = PyObject_Call(kf.get(), args.get(), nullptr);
    if (!g.defOrImportKindFilter) return tvb::FailInit(kFullName);
  }
  // ReduceFields refers to _RestoreFields by name, so without this step handlers and dispatchers
  // could not be pickled.
  if (PyModule_AddFunctions(m, module_methods) < 0) return tvb::FailInit(kFullName);
  return 0;
}

// Exec runs as the execution step of a two-step import, when the module object already exists.
static PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "deducequirks",
                                 "Special cases of the inference engine: enum members, named tuples, specialised "
                                 "tuples and type variables.",
                                 0, nullptr, module_slots};

// Shared by the handler sources: the slot set-up of a final handler class.
void SetupFinalHandler(PyTypeObject &t, PyMethodDef *methods, const char *doc) {
  // The null tp_init is inherited from the handler base, so H_init also runs for the final
  // handlers, and the field getters are found through the base class. The types cannot be
  // subclassed, so their slots need no search for overrides.
  SetupType(t, &HandlerType, false, H_new, nullptr, H_traverse, H_clear, H_dealloc, methods, nullptr, doc);
}

}  // namespace deducequirks

// Returns the definition and not a finished module: the import system creates the module from it
// and then runs Exec.
PyMODINIT_FUNC PyInit_deducequirks(void) { return PyModuleDef_Init(&deducequirks::module_def); }
