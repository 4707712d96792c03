// tervan.deducecore: the type-inference engine's classes.
//
// The classes, their instance layouts and their native method tables are
// native (deducecore_api.h): other modules bind them by layout and call them
// by slot. Every slot first honours a Python subclass's override of its
// method, then runs the engine's own operation, which lives in the Python
// module tervan._deducecore_engine (imported on first use) and receives the
// object itself first. Python-only methods forward to the same module.
#include "host/deducecore/deducecore_api.h"
#include "host/deducecore/lookup.h"
#include "tervan/deducewalkers/deducewalkers_api.h"

#include <vector>

namespace deducecore {

// values.cpp: the resolver class and its parsing helpers; the engine's
// Resolve (a new reference, or null with an exception set).
int RegisterValues(PyObject *m, PyTypeObject *core_type);
PyObject *Resolve(PyObject *engine, PyObject *term, PyObject *ctx);
// The reduced set through tervan.canonicalize's reducer, and a new top-level
// context, made as the engine module's functions make them; *handled (or, for
// the context, an exception set) tells a result or error from "ask the engine
// module".
PyObject *ReduceResolvedNative(PyObject *engine, PyObject *resolved, int values_only, int keep_hints, PyObject *ctx,
                               bool *handled);
PyObject *NewContextNative(PyObject *engine, double end_time, int ignore_cache);
// When *handled comes back false, TG_GetClassDetailsByName ignores the result and asks the engine
// module; when it is true, the result is final, a null with its exception included.
PyObject *ClassDetailsByNameNative(PyObject *support, PyObject *loc, PyObject *class_name, PyObject *ctx,
                                   bool *handled);
// The typing support's GetClassDetails / GetClassDetailsForInstance as the
// engine module's functions answer them.
PyObject *ClassDetailsOfNative(PyObject *support, PyObject *symbol, PyObject *ctx, bool for_instance);
// Returns 0 or 1 as the answer and -1 on error; another negative value means undecided, and
// TG_IsSpecializedTupleSingle then asks the engine module.
int SpecializedTupleSingleNative(PyObject *single);

namespace {

constexpr const char kFullName[] = "tervan.deducecore";
constexpr const char kEngineModule[] = "tervan._deducecore_engine";

// The imported destroyable base: Exec fills it with BindBaseType before anything else reads it.
// The evaluator, the typing support and the core derive from gD.type and start their slot tables
// with a copy of *gD.vtab; CClassDetails uses neither.
destroyable::Imports gD;
// Holds one strong reference that is never given up, so the module found by the first successful
// import serves every later call.
PyObject *gEngineMod = nullptr;  // tervan._deducecore_engine, once imported

// The slot tables are static because each instance stores a pointer to its class's table in its
// tp_new. Exec must fill them before the first instance is made, since a slot not yet assigned is
// a null function pointer.
CSimpleConditionEvaluator_vtab gEvaluatorVtab;
CClassDetails_vtab gClassDetailsVtab;
CTypingGenericSupport_vtab gTypingVtab;
CDeduceCore_vtab gCoreVtab;

// Only the name and the instance size are set here; SetupType adds the base, the handlers and the
// tables at import. The base cannot be given statically, because gD.type is known only once
// BindBaseType has run.
PyTypeObject EvaluatorType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducecore.CSimpleConditionEvaluator",
                              sizeof(CSimpleConditionEvaluator)};
PyTypeObject ClassDetailsType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducecore.CClassDetails",
                                 sizeof(CClassDetails)};
PyTypeObject TypingType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducecore.CTypingGenericSupport",
                           sizeof(CTypingGenericSupport)};
PyTypeObject CoreType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducecore.CDeduceCore", sizeof(CDeduceCore)};

// The result is passed on without ever being released here, so callers must treat it as borrowed.
inline PyObject *S(const char *s) { return tvb::InternStatic(s); }
// Returns a borrowed reference either way: a caller that keeps or returns the result has to take
// its own, as FieldGet does.
inline PyObject *OrNone(PyObject *o) { return o ? o : Py_None; }

// The engine module's function `name` (new reference), or null.
PyObject *EngineFunc(const char *name) {
  // The import waits for the first call that needs it. A failed import leaves gEngineMod null with
  // the exception set, so the next call tries the import again instead of remembering the failure.
  if (!gEngineMod) {
    gEngineMod = PyImport_ImportModule(kEngineModule);
    if (!gEngineMod) return nullptr;
  }
  // The attribute is read anew on each call and not cached, so a function replaced in the engine
  // module takes effect at the next call.
  return PyObject_GetAttr(gEngineMod, S(name));
}

// engine.<name>(self, *args)
PyObject *CallEngine(const char *name, PyObject *self, PyObject *const *args, size_t nargs) {
  // `args` stay the caller's references, and self is added in front of them. With nargs 0, args
  // may be null, as GetNoneSingle passes it.
  PyObject *fn = EngineFunc(name);
  if (!fn) return nullptr;
  PyObject *r = tvb::CallWithFirst(fn, self, args, nargs);
  Py_DECREF(fn);
  return r;
}

// A slot's body: the Python override of `name` unless skip_dispatch is set or
// there is none, else the engine's operation of the same name.
PyObject *Dispatch(PyObject *self, PyTypeObject *native_type, const char *name, void *py_impl, int skip,
                   PyObject *const *args, size_t nargs) {
  // A non-zero skip comes from the Python-visible methods, which must run the engine's own
  // operation even when the object's class overrides the name.
  if (!skip) {
    // py_impl is the native Python entry point of the same method; it lets the search tell an
    // inherited native method from one a subclass defined. The override is called with args alone,
    // without self, whereas CallEngine puts self first.
    PyObject *ov = tvb::FindOverride(self, native_type, S(name), py_impl);
    if (ov) {
      PyObject *r = PyObject_Vectorcall(ov, args, nargs, nullptr);
      Py_DECREF(ov);
      return r;
    }
    // A null from FindOverride has two meanings, no override or a failed search. Without this test
    // the engine would be called with an exception already pending.
    if (PyErr_Occurred()) return nullptr;
  }
  return CallEngine(name, self, args, nargs);
}

// Truth of a result as a flag slot returns it: 1 / 0, -2 on error.
int Flag(PyObject *r) {
  // Takes over the caller's reference to r and accepts null, so a call can be wrapped directly, as
  // in Flag(Dispatch(...)): its failure comes out as -2 with the exception still set.
  if (!r) return -2;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  // PyObject_IsTrue reports an error as -1, while the flag slots use -2, so the code is translated
  // here. For example, an empty list gives 0, a non-empty one 1, and an object whose __bool__
  // raises gives -2.
  return t < 0 ? -2 : t;
}

// The Python side of a flag slot's result: -2 together with a pending exception becomes null, so
// the interpreter raises it; 0 becomes False and 1 becomes True.
PyObject *FlagObj(int v) {
  if (v == -2 && PyErr_Occurred()) return nullptr;
  return PyBool_FromLong(v);
}

// Python-only methods: forward (self, *args, **kwargs) to the engine module.
PyObject *Forward(const char *name, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *fn = EngineFunc(name);
  if (!fn) return nullptr;
  // In the vectorcall layout nargs counts the positional arguments only; the keyword values follow
  // them in args, in the order of the names in kwnames.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // One extra place for self. With two positional arguments and one keyword, v holds self, a0, a1
  // and the keyword's value, four entries in all; the call then passes 3 as the positional count
  // and the unchanged kwnames still matches the last entry.
  std::vector<PyObject *> v(nargs + nkw + 1);
  v[0] = self;
  for (Py_ssize_t i = 0; i < nargs + nkw; i++) v[i + 1] = args[i];
  PyObject *r = PyObject_Vectorcall(fn, v.data(), nargs + 1, kwnames);
  Py_DECREF(fn);
  return r;
}

// Defines a Python entry point whose name is also the engine function's: #name is what Forward
// looks up, so renaming one side means renaming the other. A missing function shows only when the
// method is called, as an AttributeError.
#define DC_FORWARD(name)                                                                         \
  PyObject *Fwd_##name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    return Forward(#name, self, args, nargs, kw);                                               \
  }
// The table entry for a method made by DC_FORWARD, which must have been expanded for the same name
// earlier in the file.
#define DC_FORWARD_DEF(name, doc) {#name, TVB_FAST(Fwd_##name), METH_FASTCALL | METH_KEYWORDS, doc}

// Object fields: readable and writable from Python; deleting stores None, so
// native readers never see a null.
PyObject *FieldGet(PyObject *self, void *offset) {
  // The getset closure carries the field's byte offset in the struct, not an address; DC_FIELD
  // puts it there with offsetof.
  PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(offset));
  v = OrNone(v);
  Py_INCREF(v);
  return v;
}
int FieldSet(PyObject *self, PyObject *value, void *offset) {
  PyObject **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(offset));
  value = OrNone(value);
  // The field takes a reference of its own, since the setter's argument is only borrowed.
  // Py_XSETREF stores the new value before it releases the old one, so code run by the old value's
  // destruction finds the field already valid. The value's type is not checked: Python code may
  // store any object.
  Py_INCREF(value);
  Py_XSETREF(*slot, value);
  return 0;
}
#define DC_FIELD(cls, name) \
  {#name, FieldGet, FieldSet, nullptr, reinterpret_cast<void *>(offsetof(cls, name))}

// Sets every object field in [first, last] to None.
void FieldsToNone(PyObject **first, PyObject **last) {
  // The fields are walked as an array, so the struct must hold nothing but PyObject pointers, side
  // by side, from first to last. A member of another kind placed between them would be
  // overwritten. A single field is passed as both ends, and null fields are accepted, which the
  // tp_new functions rely on.
  for (PyObject **p = first; p <= last; p++) {
    Py_INCREF(Py_None);
    Py_XSETREF(*p, Py_None);
  }
}

// Optional context of a Python call.
PyObject *CtxArg(PyObject *o) { return o ? o : Py_None; }

// ===========================================================================
// CSimpleConditionEvaluator

PyObject *PyEval_destroy_impl(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// Declared ahead of the slots because the slots pass these functions' addresses to FindOverride as
// the native implementation to compare with.
PyObject *PyEval_Evaluate(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline CSimpleConditionEvaluator *AsEval(PyObject *o) { return reinterpret_cast<CSimpleConditionEvaluator *>(o); }

// Does not go through Dispatch, because its native operation is the few lines at its end and not a
// function of the engine module. The override is therefore looked for here, with the same rule
// about a null result and a pending exception.
PyObject *Eval_destroy_impl(CSimpleConditionEvaluator *self, int skip) {
  if (!skip) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &EvaluatorType, S("_destroy_impl"),
                                     reinterpret_cast<void *>(PyEval_destroy_impl));
    if (ov) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // Storing None drops the reference to the engine but leaves the field readable. A second call
  // finds None there and changes nothing.
  FieldsToNone(&self->_fEngine, &self->_fEngine);
  Py_RETURN_NONE;
}

// Returns 0 for a false condition, 1 for any other answer and -2 on error. The references in args
// are the caller's, so ctx must be None and not null when there is no context.
int Eval_Evaluate(CSimpleConditionEvaluator *self, PyObject *loc, PyObject *scope_name, PyObject *condition,
                  PyObject *ctx, int skip) {
  PyObject *args[4] = {loc, scope_name, condition, ctx};
  PyObject *r = Dispatch(reinterpret_cast<PyObject *>(self), &EvaluatorType, "EvaluateSimpleCondition",
                         reinterpret_cast<void *>(PyEval_Evaluate), skip, args, 4);
  if (!r) return -2;
  // Ints are mapped by value so that an int -2 stays -2 instead of turning into 1 by its truth: 0
  // gives 0, 5 gives 1, -2 gives -2. Python's bool is an int too, so True and False also take this
  // path.
  if (PyLong_Check(r)) {
    long v = PyLong_AsLong(r);
    Py_DECREF(r);
    // PyLong_AsLong gives -1 both for the value -1 and for a failure, so only a pending exception
    // makes it an error. A plain -1 goes on and yields 1; an int too large for a C long raises and
    // yields -2.
    if (v == -1 && PyErr_Occurred()) return -2;
    return v == 0 ? 0 : (v == -2 ? -2 : 1);
  }
  return Flag(r);
}

// The Python-visible methods call their slot with skip set to 1. A subclass's override that calls
// the inherited method through super() arrives here; with 0 the slot would find that same override
// again and recurse without end.
PyObject *PyEval_destroy_impl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_destroy_impl", nargs, kwnames) < 0) return nullptr;
  return EvaluatorVtab(AsEval(self))->_destroy_impl(AsEval(self), 1);
}

PyObject *PyEval_Evaluate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "condition", "ctx", nullptr};
  // Starts as nulls so that an omitted ctx is seen as null, which CtxArg turns into None. The 3
  // and 4 given to ParseArgs are the least and the greatest number of arguments.
  PyObject *a[4] = {};
  if (tvb::ParseArgs("EvaluateSimpleCondition", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  int v = EvaluatorVtab(AsEval(self))->EvaluateSimpleCondition(AsEval(self), a[0], a[1], a[2], CtxArg(a[3]), 1);
  // The value -2 alone is no proof of an error, since an int result of -2 is passed through; it is
  // returned to Python as -2 unless an exception is pending.
  if (v == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

PyObject *Eval_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  // The base type makes the object first, and only then is the table pointer set to this class's
  // own. In the other order the base's tp_new could overwrite it, and slot calls would reach the
  // wrong table.
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CSimpleConditionEvaluator *e = AsEval(o);
  e->base.vtab = &gEvaluatorVtab.base;
  // Sets the field to None at creation, so an object whose __init__ was never run, or failed, can
  // still be read, traversed and freed.
  FieldsToNone(&e->_fEngine, &e->_fEngine);
  return o;
}

int Eval_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseTupleArgs("CSimpleConditionEvaluator", args, kwds, kw, 0, 1, a) < 0) return -1;
  if (destroyable::InitBase(&gD, self, nullptr) < 0) return -1;
  // An omitted engine leaves a[0] null, which FieldSet stores as None. FieldSet always returns 0,
  // so its result is not tested; on a second __init__ it also releases the engine set by the
  // first.
  FieldSet(self, a[0], reinterpret_cast<void *>(offsetof(CSimpleConditionEvaluator, _fEngine)));
  return 0;
}

int Eval_traverse(PyObject *self, visitproc visit, void *arg) {
  // The engine has a field for an evaluator and the evaluator one for its engine, so the two can
  // form a reference cycle; the collector finds it only if both sides report the link.
  Py_VISIT(AsEval(self)->_fEngine);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}
// Breaks a cycle by storing None rather than null, so code that still reaches the object during
// collection reads a valid value.
int Eval_clear(PyObject *self) {
  FieldsToNone(&AsEval(self)->_fEngine, &AsEval(self)->_fEngine);
  return destroyable::ClearBase(&gD, self);
}
void Eval_dealloc(PyObject *self) {
  // Untracking comes first: releasing fields can run arbitrary code and start a collection, which
  // must not traverse an object that is half taken down. The class's own field goes next and the
  // base's part last, the reverse of construction.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(AsEval(self)->_fEngine);
  destroyable::DeallocBase(&gD, self);
}

PyMethodDef Eval_methods[] = {
    {"_destroy_impl", TVB_FAST(PyEval_destroy_impl), METH_FASTCALL | METH_KEYWORDS,
     "Releases the evaluator's reference to its engine."},
    {"EvaluateSimpleCondition", TVB_FAST(PyEval_Evaluate), METH_FASTCALL | METH_KEYWORDS,
     "EvaluateSimpleCondition(loc, scope_name, condition, ctx=None) -> 0 when the condition is false for the "
     "analysed interpreter, else 1."},
    {nullptr}};

PyGetSetDef Eval_getset[] = {DC_FIELD(CSimpleConditionEvaluator, _fEngine), {nullptr}};

// ===========================================================================
// CClassDetails

PyObject *PyCD_SpecializeSingle(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline CClassDetails *AsCD(PyObject *o) { return reinterpret_cast<CClassDetails *>(o); }

// Hands the single to an override or to the engine function SpecializeSingle, which also receives
// the details object itself and so can read its type variables.
PyObject *CD_SpecializeSingle(CClassDetails *self, PyObject *single, int skip) {
  PyObject *args[1] = {single};
  return Dispatch(reinterpret_cast<PyObject *>(self), &ClassDetailsType, "SpecializeSingle",
                  reinterpret_cast<void *>(PyCD_SpecializeSingle), skip, args, 1);
}

PyObject *PyCD_SpecializeSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", nullptr};
  // Left uninitialised, unlike the arrays with optional entries: the only argument is required, so
  // ParseArgs either fills it or fails.
  PyObject *a[1];
  if (tvb::ParseArgs("SpecializeSingle", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // Reads the table pointer directly from the object, as this class has no destroyable base in
  // front of it.
  return AsCD(self)->vtab->SpecializeSingle(AsCD(self), a[0], 1);
}

// The arguments are ignored here and parsed in CD_init.
PyObject *CD_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CClassDetails *d = AsCD(o);
  d->vtab = &gClassDetailsVtab;
  // tp_alloc returns zeroed memory, so the fields are null on entry, which FieldsToNone allows.
  // The range has to span all object fields, from fDefinedScopeName to fPyiOrderedTypeVars; a
  // field added outside it would stay null.
  FieldsToNone(&d->fDefinedScopeName, &d->fPyiOrderedTypeVars);
  return o;
}

// CClassDetails(defined_scope_name, primary_single, base_details_list=None,
//               ordered_type_vars=None, pyi_ordered_type_vars=None)
int CD_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"defined_scope_name", "primary_single", "base_details_list",
                                   "ordered_type_vars", "pyi_ordered_type_vars", nullptr};
  PyObject *a[5] = {};
  if (tvb::ParseTupleArgs("CClassDetails", args, kwds, kw, 2, 5, a) < 0) return -1;
  // Only the scope name is checked, and it must be a str, so None is refused with an exception.
  // The other four are stored as given; an explicit None for primary_single passes, although the
  // argument itself may not be left out.
  if (!PyUnicode_Check(a[0])) {
    tvb::RaiseExpected("str", a[0]);
    return -1;
  }
  CClassDetails *d = AsCD(self);
  // The order must match that of the keyword names above, since a[i] goes into fields[i] and
  // indexes 3 and 4 are the ones that get list defaults.
  PyObject **fields[5] = {&d->fDefinedScopeName, &d->fPrimarySingle, &d->fBaseDetailsList, &d->fOrderedTypeVars,
                          &d->fPyiOrderedTypeVars};
  for (int i = 0; i < 5; i++) {
    PyObject *v = a[i];
    // An omitted argument and an explicit None are treated alike. CClassDetails("C", s), for
    // instance, gets None for the base list and two separate new lists for the type variables, so
    // no list is shared between objects or between the two fields.
    if (!v || v == Py_None) {
      // Type-variable lists default to new empty lists.
      v = i >= 3 ? PyList_New(0) : Py_NewRef(Py_None);
      // A failure here leaves the fields already assigned with their new values and the rest with
      // their former ones; each still holds a valid object, so the instance can be freed as usual.
      if (!v) return -1;
    } else {
      Py_INCREF(v);
    }
    // Hands over the reference that v owns, so no release follows. On a repeated __init__ the
    // former value is released.
    Py_XSETREF(*fields[i], v);
  }
  return 0;
}

// Each object field has to be listed: a cycle through a field that is not reported here could
// never be collected.
int CD_traverse(PyObject *self, visitproc visit, void *arg) {
  CClassDetails *d = AsCD(self);
  Py_VISIT(d->fDefinedScopeName);
  Py_VISIT(d->fPrimarySingle);
  Py_VISIT(d->fBaseDetailsList);
  Py_VISIT(d->fOrderedTypeVars);
  Py_VISIT(d->fPyiOrderedTypeVars);
  return 0;
}
int CD_clear(PyObject *self) {
  CClassDetails *d = AsCD(self);
  FieldsToNone(&d->fDefinedScopeName, &d->fPyiOrderedTypeVars);
  return 0;
}
void CD_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CClassDetails *d = AsCD(self);
  Py_CLEAR(d->fDefinedScopeName);
  Py_CLEAR(d->fPrimarySingle);
  Py_CLEAR(d->fBaseDetailsList);
  Py_CLEAR(d->fOrderedTypeVars);
  Py_CLEAR(d->fPyiOrderedTypeVars);
  // Frees through the object's actual type, which may be a Python subclass, and not through
  // ClassDetailsType. The type is read before the memory goes.
  Py_TYPE(self)->tp_free(self);
}

PyObject *CD_repr(PyObject *self) {
  // %R needs a non-null object, hence OrNone. An instance made by __new__ alone prints as
  // CClassDetails(None, None).
  return PyUnicode_FromFormat("CClassDetails(%R, %R)", OrNone(AsCD(self)->fDefinedScopeName),
                              OrNone(AsCD(self)->fPrimarySingle));
}

PyMethodDef CD_methods[] = {
    {"SpecializeSingle", TVB_FAST(PyCD_SpecializeSingle), METH_FASTCALL | METH_KEYWORDS,
     "SpecializeSingle(single) -> the single, with this class's type variables replaced where known."},
    {nullptr}};

PyGetSetDef CD_getset[] = {DC_FIELD(CClassDetails, fDefinedScopeName), DC_FIELD(CClassDetails, fPrimarySingle),
                           DC_FIELD(CClassDetails, fBaseDetailsList), DC_FIELD(CClassDetails, fOrderedTypeVars),
                           DC_FIELD(CClassDetails, fPyiOrderedTypeVars), {nullptr}};

// ===========================================================================
// CTypingGenericSupport

PyObject *PyTG_IsSpecialForm(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_GetSingleForSpecialFormName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_GetClassDetailsByName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_GetClassDetails(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_HintTextForLocation(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_GetClassDetailsForInstance(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_IsSpecializedTupleSingle(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyTG_IsSingleResolvedAny(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline CTypingGenericSupport *AsTG(PyObject *o) { return reinterpret_cast<CTypingGenericSupport *>(o); }
// Works for any instance struct here because each begins with the Python object header, so its
// address is also the object's address.
inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }
// Expects `self` and `skip` under exactly these names in the slot that uses it, and returns from
// that slot, so nothing after it runs. The argument count comes from the size of the array, so it
// cannot disagree with the list.
#define TG_DISPATCH(name, pyimpl, ...)                                                               \
  do {                                                                                               \
    PyObject *args_[] = {__VA_ARGS__};                                                               \
    return Dispatch(Obj(self), &TypingType, name, reinterpret_cast<void *>(pyimpl), skip, args_,     \
                    sizeof(args_) / sizeof(args_[0]));                                               \
  } while (0)

// The engine's or the override's answer may be any object; Flag reduces it to 1, 0 or -2, and
// native callers get no reference to release.
int TG_IsSpecialForm(CTypingGenericSupport *self, PyObject *term, int skip) {
  PyObject *args[1] = {term};
  return Flag(Dispatch(Obj(self), &TypingType, "IsSpecialForm", reinterpret_cast<void *>(PyTG_IsSpecialForm), skip,
                       args, 1));
}
PyObject *TG_GetSingleForSpecialFormName(CTypingGenericSupport *self, PyObject *name, int skip) {
  TG_DISPATCH("GetSingleForSpecialFormName", PyTG_GetSingleForSpecialFormName, name);
}
PyObject *TG_GetClassDetailsByName(CTypingGenericSupport *self, PyObject *loc, PyObject *class_name, PyObject *ctx,
                                   int skip) {
  // Three answers are tried in order: a subclass's override, the native lookup, and the engine
  // module's function. The array is built up front because both the first and the last need it.
  PyObject *args[3] = {loc, class_name, ctx};
  if (!skip) {
    PyObject *ov = tvb::FindOverride(Obj(self), &TypingType, S("GetClassDetailsByName"),
                                     reinterpret_cast<void *>(PyTG_GetClassDetailsByName));
    if (ov) {
      PyObject *r = PyObject_Vectorcall(ov, args, 3, nullptr);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  bool handled = false;
  PyObject *r = ClassDetailsByNameNative(Obj(self), loc, class_name, ctx, &handled);
  // Must be tested before r: a null r with handled set is a real error, and calling the engine
  // then would run Python code with an exception pending.
  if (handled) return r;
  return CallEngine("GetClassDetailsByName", Obj(self), args, 3);
}
// The Python override of a typing support's method, when there is one and
// skip_dispatch is clear: a new reference, or null (with an exception when
// the search failed).
PyObject *TypingOverride(CTypingGenericSupport *self, const char *name, void *py_impl, int skip) {
  // Returns null without an exception when skip is set, which looks the same as no override;
  // callers therefore check for a failed search only when skip is clear.
  if (skip) return nullptr;
  return tvb::FindOverride(Obj(self), &TypingType, S(name), py_impl);
}
// GetClassDetails or GetClassDetailsForInstance (`for_instance`): the Python
// override when there is one, else the native answer.
PyObject *ClassDetailsOf(CTypingGenericSupport *self, const char *name, void *py_impl, PyObject *symbol,
                         PyObject *ctx, int skip, bool for_instance) {
  PyObject *ov = TypingOverride(self, name, py_impl, skip);
  if (ov) {
    PyObject *args[2] = {symbol, ctx};
    PyObject *r = PyObject_Vectorcall(ov, args, 2, nullptr);
    Py_DECREF(ov);
    return r;
  }
  // With skip set no search was made, so only an unskipped call can have failed in it.
  if (!skip && PyErr_Occurred()) return nullptr;
  // There is no fall back to the engine module on this path: whatever the native function returns,
  // null included, is the slot's result.
  return ClassDetailsOfNative(Obj(self), symbol, ctx, for_instance);
}
PyObject *TG_GetClassDetails(CTypingGenericSupport *self, PyObject *symbol, PyObject *ctx, int skip) {
  return ClassDetailsOf(self, "GetClassDetails", reinterpret_cast<void *>(PyTG_GetClassDetails), symbol, ctx, skip,
                        false);
}
PyObject *TG_HintTextForLocation(CTypingGenericSupport *self, PyObject *hint, PyObject *loc, PyObject *scope_name,
                                 PyObject *ctx, int skip) {
  TG_DISPATCH("_HintTextForLocation", PyTG_HintTextForLocation, hint, loc, scope_name, ctx);
}
PyObject *TG_GetClassDetailsForInstance(CTypingGenericSupport *self, PyObject *symbol, PyObject *ctx, int skip) {
  return ClassDetailsOf(self, "GetClassDetailsForInstance",
                        reinterpret_cast<void *>(PyTG_GetClassDetailsForInstance), symbol, ctx, skip, true);
}
int TG_IsSpecializedTupleSingle(CTypingGenericSupport *self, PyObject *single, int skip) {
  PyObject *args[1] = {single};
  PyObject *ov = TypingOverride(self, "IsSpecializedTupleSingle",
                                reinterpret_cast<void *>(PyTG_IsSpecializedTupleSingle), skip);
  if (ov) return Flag(PyObject_Vectorcall(ov, args, 1, nullptr));
  if (!skip && PyErr_Occurred()) return -2;
  // Asked for every single the special cases look at: answered in place
  // for the engine's own singles.
  int r = SpecializedTupleSingleNative(single);
  // The native helper's error code -1 differs from the slot's -2 and has to be translated before
  // the next test. For example, -1 becomes -2, 0 and 1 are returned as they are, and a lower value
  // goes on to the engine module.
  if (r == -1) return -2;
  if (r >= 0) return r;
  return Flag(CallEngine("IsSpecializedTupleSingle", Obj(self), args, 1));
}
int TG_IsSingleResolvedAny(CTypingGenericSupport *self, PyObject *single, int flags, PyObject *ctx, int skip) {
  // The flags are boxed because both an override and the engine function take Python objects. The
  // box is released after Flag has read the result, on success and on failure alike.
  PyObject *f = PyLong_FromLong(flags);
  if (!f) return -2;
  PyObject *args[3] = {single, f, ctx};
  int r = Flag(Dispatch(Obj(self), &TypingType, "IsSingleResolvedAny",
                        reinterpret_cast<void *>(PyTG_IsSingleResolvedAny), skip, args, 3));
  Py_DECREF(f);
  return r;
}

PyObject *PyTG_IsSpecialForm(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"term", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsSpecialForm", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return FlagObj(TypingVtab(AsTG(self))->IsSpecialForm(AsTG(self), a[0], 1));
}
PyObject *PyTG_GetSingleForSpecialFormName(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames) {
  static const char *const kw[] = {"name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetSingleForSpecialFormName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return TypingVtab(AsTG(self))->GetSingleForSpecialFormName(AsTG(self), a[0], 1);
}
PyObject *PyTG_GetClassDetailsByName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "class_name", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("GetClassDetailsByName", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  return TypingVtab(AsTG(self))->GetClassDetailsByName(AsTG(self), a[0], a[1], CtxArg(a[2]), 1);
}
PyObject *PyTG_GetClassDetails(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"symbol", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("GetClassDetails", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  return TypingVtab(AsTG(self))->GetClassDetails(AsTG(self), a[0], CtxArg(a[1]), 1);
}
PyObject *PyTG_HintTextForLocation(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", "loc", "scope_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_HintTextForLocation", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  return TypingVtab(AsTG(self))->_HintTextForLocation(AsTG(self), a[0], a[1], a[2], CtxArg(a[3]), 1);
}
PyObject *PyTG_GetClassDetailsForInstance(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  static const char *const kw[] = {"symbol", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("GetClassDetailsForInstance", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  return TypingVtab(AsTG(self))->GetClassDetailsForInstance(AsTG(self), a[0], CtxArg(a[1]), 1);
}
PyObject *PyTG_IsSpecializedTupleSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsSpecializedTupleSingle", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return FlagObj(TypingVtab(AsTG(self))->IsSpecializedTupleSingle(AsTG(self), a[0], 1));
}
PyObject *PyTG_IsSingleResolvedAny(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", "flags", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("IsSingleResolvedAny", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  int flags = 0;
  // An omitted flags argument keeps 0. An explicit None is not taken as omitted here: it goes to
  // AsInt like any other object, unlike in PyCore_SingleResolvedInfo.
  if (a[1] && tvb::AsInt(a[1], &flags) < 0) return nullptr;
  return FlagObj(TypingVtab(AsTG(self))->IsSingleResolvedAny(AsTG(self), a[0], flags, CtxArg(a[2]), 1));
}

// These methods have no entry in gTypingVtab, so native code reaches them only by attribute
// lookup. A subclass's override is then found in the ordinary Python way, and no skip argument is
// needed.
DC_FORWARD(ExpandSpecialForm)
DC_FORWARD(_ResolveGetItemForSpecialForm)
DC_FORWARD(DoesSingleAllowAnything)
DC_FORWARD(_PrefixSubscripts)
DC_FORWARD(_FindAllClsOrDefSingles)
DC_FORWARD(IsAnything)

PyObject *TG_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CTypingGenericSupport *t = AsTG(o);
  // Replaces whatever table the base's tp_new stored; gTypingVtab begins with a copy of the base's
  // table, so the base slots stay reachable through the same pointer.
  t->base.vtab = &gTypingVtab.base;
  FieldsToNone(&t->_fLocCache, &t->_fClassDetailsCache);
  return o;
}

// CTypingGenericSupport(engine=None, loc_cache=None): the location cache
// defaults to the engine's.
int TG_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", "loc_cache", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseTupleArgs("CTypingGenericSupport", args, kwds, kw, 0, 2, a) < 0) return -1;
  if (destroyable::InitBase(&gD, self, nullptr) < 0) return -1;
  CTypingGenericSupport *t = AsTG(self);
  PyObject *engine = OrNone(a[0]);
  PyObject *loc_cache = a[1];
  // The location cache can be read by layout only from a real CDeduceCore or a subclass, hence the
  // type check before the cast. With another engine object, or none, and no loc_cache given, the
  // field becomes None. An explicit loc_cache wins over the engine's.
  if ((!loc_cache || loc_cache == Py_None) && PyObject_TypeCheck(engine, &CoreType))
    loc_cache = reinterpret_cast<CDeduceCore *>(engine)->_fLocCache;
  // Created before any field is touched, so a failed allocation leaves the three fields as they
  // were.
  PyObject *cache = PyDict_New();
  if (!cache) return -1;
  FieldSet(self, loc_cache, reinterpret_cast<void *>(offsetof(CTypingGenericSupport, _fLocCache)));
  FieldSet(self, engine, reinterpret_cast<void *>(offsetof(CTypingGenericSupport, _fEngine)));
  // Hands over the reference from PyDict_New. Each __init__ starts with an empty cache, so calling
  // it again drops the class details kept so far.
  Py_XSETREF(t->_fClassDetailsCache, cache);
  return 0;
}

int TG_traverse(PyObject *self, visitproc visit, void *arg) {
  CTypingGenericSupport *t = AsTG(self);
  // The engine refers back to its typing support, and the cached details are Python objects that
  // may lead back here, so all three fields are reported before the base's own.
  Py_VISIT(t->_fLocCache);
  Py_VISIT(t->_fEngine);
  Py_VISIT(t->_fClassDetailsCache);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}
int TG_clear(PyObject *self) {
  CTypingGenericSupport *t = AsTG(self);
  // Relies on _fEngine lying between these two fields in the struct; otherwise its link to the
  // engine would remain and keep the cycle alive.
  FieldsToNone(&t->_fLocCache, &t->_fClassDetailsCache);
  return destroyable::ClearBase(&gD, self);
}
void TG_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CTypingGenericSupport *t = AsTG(self);
  Py_CLEAR(t->_fLocCache);
  Py_CLEAR(t->_fEngine);
  Py_CLEAR(t->_fClassDetailsCache);
  destroyable::DeallocBase(&gD, self);
}

PyMethodDef TG_methods[] = {
    {"IsSpecialForm", TVB_FAST(PyTG_IsSpecialForm), METH_FASTCALL | METH_KEYWORDS,
     "IsSpecialForm(term) -> whether a single or a name is a special form of the typing module."},
    {"GetSingleForSpecialFormName", TVB_FAST(PyTG_GetSingleForSpecialFormName), METH_FASTCALL | METH_KEYWORDS,
     "GetSingleForSpecialFormName(name) -> the single of the typing module's special form, or None."},
    {"GetClassDetailsByName", TVB_FAST(PyTG_GetClassDetailsByName), METH_FASTCALL | METH_KEYWORDS,
     "GetClassDetailsByName(loc, class_name, ctx=None) -> CClassDetails or None."},
    {"GetClassDetails", TVB_FAST(PyTG_GetClassDetails), METH_FASTCALL | METH_KEYWORDS,
     "GetClassDetails(symbol, ctx=None) -> the CClassDetails of a class single (or a set), or None."},
    {"_HintTextForLocation", TVB_FAST(PyTG_HintTextForLocation), METH_FASTCALL | METH_KEYWORDS,
     "_HintTextForLocation(hint, loc, scope_name, ctx=None) -> the hint text with its names qualified."},
    {"GetClassDetailsForInstance", TVB_FAST(PyTG_GetClassDetailsForInstance), METH_FASTCALL | METH_KEYWORDS,
     "GetClassDetailsForInstance(symbol, ctx=None) -> the CClassDetails of an instance's class, or None."},
    {"IsSpecializedTupleSingle", TVB_FAST(PyTG_IsSpecializedTupleSingle), METH_FASTCALL | METH_KEYWORDS,
     "IsSpecializedTupleSingle(single) -> whether the single is a specialised tuple instance."},
    {"IsSingleResolvedAny", TVB_FAST(PyTG_IsSingleResolvedAny), METH_FASTCALL | METH_KEYWORDS,
     "IsSingleResolvedAny(single, flags=0, ctx=None) -> whether the single is the typing module's Any."},
    DC_FORWARD_DEF(ExpandSpecialForm, "ExpandSpecialForm(single, ctx) -> the singles a Type form stands for."),
    DC_FORWARD_DEF(_ResolveGetItemForSpecialForm,
                   "_ResolveGetItemForSpecialForm(form_name, subscripts, loc, scope_name, ctx) -> set of singles."),
    DC_FORWARD_DEF(DoesSingleAllowAnything, "DoesSingleAllowAnything(single) -> true when it restricts nothing."),
    DC_FORWARD_DEF(_PrefixSubscripts,
                   "_PrefixSubscripts(subscript_text, loc, scope_name, ctx) -> the subscripts with their names "
                   "qualified."),
    DC_FORWARD_DEF(_FindAllClsOrDefSingles,
                   "_FindAllClsOrDefSingles(loc, defined_scope_name, kind, ctx) -> list of the definitions."),
    DC_FORWARD_DEF(IsAnything, "IsAnything(term, ctx) -> whether the term is the typing module's Any."),
    {nullptr}};

// The instance of None (in the builtins module), as the engine's answers hold it.
PyObject *GetNoneSingle(PyObject *self, void *) { return CallEngine("_NoneSingle", self, nullptr, 0); }

// fNoneSingleResolved has no setter and is therefore read-only; each read calls the engine's
// _NoneSingle function. The other three can be written from Python, so native code cannot assume
// their type.
PyGetSetDef TG_getset[] = {DC_FIELD(CTypingGenericSupport, _fLocCache),
                           DC_FIELD(CTypingGenericSupport, _fEngine),
                           DC_FIELD(CTypingGenericSupport, _fClassDetailsCache),
                           {"fNoneSingleResolved", GetNoneSingle, nullptr, "The instance of None.", nullptr},
                           {nullptr}};

// ===========================================================================
// CDeduceCore

PyObject *PyCore_NewContext(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_Resolve(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_GetBlockFact(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_GetLocForName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_GetInstanceScopeList(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_SingleResolvedInfo(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_ResolveTypeHintSingle(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_ReduceResolved(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_TypeHintForResolved(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_LookupName(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyCore_SingleIterFromLookupResults(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline CDeduceCore *AsCore(PyObject *o) { return reinterpret_cast<CDeduceCore *>(o); }
#define CORE_DISPATCH(name, pyimpl, ...)                                                         \
  do {                                                                                           \
    PyObject *args_[] = {__VA_ARGS__};                                                           \
    return Dispatch(Obj(self), &CoreType, name, reinterpret_cast<void *>(pyimpl), skip, args_,   \
                    sizeof(args_) / sizeof(args_[0]));                                           \
  } while (0)

// opt->n is the number of optional arguments the caller filled in. A null opt, n of 0 and a null
// ctx all give None, and ctx is not read when n says it was not set. The result is borrowed.
inline PyObject *OptCtx(CtxOpt *opt) { return opt && opt->n > 0 && opt->ctx ? opt->ctx : Py_None; }

// A subclass's own `name` (one that is not the native `native`) called with
// args: 1 with its result (null on failure) in *out, 0 when there is none,
// -1 with an exception set.
inline int CallOverride(CDeduceCore *self, const char *name, void *native, PyObject *const *args, size_t n,
                        PyObject **out) {
  PyObject *ov = tvb::FindOverride(Obj(self), &CoreType, S(name), native);
  // Tells the two meanings of null apart for the caller. On 0 and -1 *out is not written, so it
  // must not be read then.
  if (!ov) return PyErr_Occurred() ? -1 : 0;
  *out = PyObject_Vectorcall(ov, args, n, nullptr);
  Py_DECREF(ov);
  // Returned even when the override raised: the caller finds null in *out and passes it on,
  // instead of trying the native operation after a failure.
  return 1;
}

PyObject *Core_NewContext(CDeduceCore *self, int skip, NewContextOpt *opt) {
  // Each optional field is read only when n covers it: with n of 1 the given end_time is used and
  // ignore_cache stays 0; with a null opt the defaults are -1.0 and 0, the same as the Python
  // method's.
  double end_time = opt && opt->n > 0 ? opt->end_time : -1.0;
  int ignore_cache = opt && opt->n > 1 ? opt->ignore_cache : 0;
  PyObject *et = PyFloat_FromDouble(end_time);
  if (!et) return nullptr;
  PyObject *args[2] = {et, ignore_cache ? Py_True : Py_False};
  PyObject *r;
  // With skip set, rc is 0 without a search and the native path follows directly.
  int rc = skip ? 0 : CallOverride(self, "NewContext", reinterpret_cast<void *>(PyCore_NewContext), args, 2, &r);
  if (rc == 0) {
    r = NewContextNative(Obj(self), end_time, ignore_cache);
    // The native maker reports "not handled" as null without an exception. Testing PyErr_Occurred
    // keeps a real error from being hidden by a second attempt through the engine module.
    if (!r && !PyErr_Occurred()) r = CallEngine("NewContext", Obj(self), args, 2);
  } else if (rc < 0) {
    // CallOverride leaves r unwritten on -1, so it has to be set before the common return.
    r = nullptr;
  }
  // The float is released on every path; the two bools in args are borrowed and need nothing.
  Py_DECREF(et);
  return r;
}
PyObject *Core_Resolve(CDeduceCore *self, PyObject *term, int skip, CtxOpt *opt) {
  if (!skip) {
    PyObject *args[2] = {term, OptCtx(opt)};
    PyObject *r;
    int rc = CallOverride(self, "Resolve", reinterpret_cast<void *>(PyCore_Resolve), args, 2, &r);
    // A search that failed gives null. With rc of 1 the override's result is returned as it is,
    // which may also be null with the override's exception.
    if (rc) return rc < 0 ? nullptr : r;
  }
  return deducecore::Resolve(Obj(self), term, OptCtx(opt));
}
PyObject *Core_GetBlockFact(CDeduceCore *self, PyObject *loc, PyObject *scope_name, int skip, CtxOpt *opt) {
  if (!skip) {
    PyObject *args[3] = {loc, scope_name, OptCtx(opt)};
    PyObject *r;
    int rc = CallOverride(self, "GetBlockFact", reinterpret_cast<void *>(PyCore_GetBlockFact), args, 3, &r);
    if (rc) return rc < 0 ? nullptr : r;
  }
  // The lookup code's answer is final; this slot and the next do not fall back to the engine
  // module, so a null here is the slot's failure.
  return lookup::GetBlockFact(Obj(self), loc, scope_name, OptCtx(opt));
}
PyObject *Core_GetLocForName(CDeduceCore *self, PyObject *module_name, PyObject *loc, int skip, CtxOpt *opt) {
  if (!skip) {
    PyObject *args[3] = {module_name, loc, OptCtx(opt)};
    PyObject *r;
    int rc = CallOverride(self, "GetLocForNameInImportNamespace", reinterpret_cast<void *>(PyCore_GetLocForName),
                          args, 3, &r);
    if (rc) return rc < 0 ? nullptr : r;
  }
  return lookup::GetLocForName(Obj(self), module_name, loc, OptCtx(opt));
}
PyObject *Core_GetInstanceScopeList(CDeduceCore *self, PyObject *loc, PyObject *leaf_scope,
                                    PyObject *fallback_leaf_loc, PyObject *ctx, int skip) {
  // All four go into the argument array unchanged, so a native caller must pass None, not null,
  // for a missing location or context. The Python entry point does this with CtxArg.
  CORE_DISPATCH("_GetInstanceScopeList", PyCore_GetInstanceScopeList, loc, leaf_scope, fallback_leaf_loc, ctx);
}
PyObject *Core_SingleResolvedInfo(CDeduceCore *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name, int skip,
                                  SingleResolvedInfoOpt *opt) {
  // With n of 1 the condition is used and the flags are 0; with n of 0 or a null opt the condition
  // is None as well.
  PyObject *cond = opt && opt->n > 0 && opt->conditional ? opt->conditional : Py_None;
  PyObject *flags = PyLong_FromLong(opt && opt->n > 1 ? opt->flags : 0);
  if (!flags) return nullptr;
  PyObject *args[5] = {ibytes, loc, scope_name, cond, flags};
  PyObject *r = Dispatch(Obj(self), &CoreType, "_SingleResolvedInfo",
                         reinterpret_cast<void *>(PyCore_SingleResolvedInfo), skip, args, 5);
  Py_DECREF(flags);
  return r;
}
PyObject *Core_ResolveTypeHintSingle(CDeduceCore *self, PyObject *single, PyObject *ctx, int skip) {
  CORE_DISPATCH("_ResolveTypeHintSingle", PyCore_ResolveTypeHintSingle, single, ctx);
}
PyObject *Core_ReduceResolved(CDeduceCore *self, PyObject *resolved, int skip, ReduceResolvedOpt *opt) {
  // The three optional arguments are counted in order. With n of 2, values_only and keep_hints are
  // read and ctx is None, even if the caller's struct holds something there.
  int f1 = opt && opt->n > 0 ? opt->values_only : 0;
  int f2 = opt && opt->n > 1 ? opt->keep_hints : 0;
  PyObject *ctx = opt && opt->n > 2 && opt->ctx ? opt->ctx : Py_None;
  PyObject *args[4] = {resolved, f1 ? Py_True : Py_False, f2 ? Py_True : Py_False, ctx};
  if (!skip) {
    PyObject *r;
    int rc = CallOverride(self, "ReduceResolved", reinterpret_cast<void *>(PyCore_ReduceResolved), args, 4, &r);
    if (rc) return rc < 0 ? nullptr : r;
  }
  // Stays false when the native reducer declines the input; only then is the engine module's
  // function called, with the same arguments the override would have had.
  bool handled = false;
  PyObject *r = ReduceResolvedNative(Obj(self), resolved, f1, f2, ctx, &handled);
  if (handled) return r;
  return CallEngine("ReduceResolved", Obj(self), args, 4);
}
PyObject *Core_TypeHintForResolved(CDeduceCore *self, PyObject *resolved, PyObject *loc, PyObject *scope_name,
                                   PyObject *ctx, int skip) {
  PyObject *args[4] = {resolved, loc, scope_name, ctx};
  PyObject *r = Dispatch(Obj(self), &CoreType, "_TypeHintForResolved",
                         reinterpret_cast<void *>(PyCore_TypeHintForResolved), skip, args, 4);
  // Native callers may read the result as bytes without a check, so the type is enforced here for
  // overrides and for the engine alike. The wrong object is named in the exception first and
  // released after.
  if (r && !PyBytes_Check(r)) {
    tvb::RaiseExpected("bytes", r);
    Py_CLEAR(r);
  }
  return r;
}
PyObject *Core_LookupName(CDeduceCore *self, PyObject *term, int skip, LookupNameOpt *opt) {
  // A null or uncounted context becomes None, since the argument array must not contain nulls.
  PyObject *ctx = opt && opt->n > 0 && opt->ctx ? opt->ctx : Py_None;
  int first_only = opt && opt->n > 1 ? opt->first_only : 0;
  CORE_DISPATCH("LookupName", PyCore_LookupName, term, ctx, first_only ? Py_True : Py_False);
}
// The single-resolved iterators of tervan.deducewalkers, bound at first use
// (null while that module is not installed).
deducewalkers::SingleResolvedIterForLookupResults_fn gWalkersLookupIter = nullptr;
// Set once the question is settled, either bound or not installed. Any other failure leaves it
// false, so the next call tries again and reports the error anew.
bool gWalkersTried = false;

int BindWalkers() {
  if (gWalkersTried) return 0;
  PyObject *mod = PyImport_ImportModule(deducewalkers::kModuleName);
  if (!mod) {
    // Only a missing module counts as "not installed" and is cleared; an error raised while the
    // module runs its own start-up code is passed on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return -1;
    PyErr_Clear();
    gWalkersTried = true;
    return 0;
  }
  // The import only shows that the module is there; sys.modules keeps it alive, so this reference
  // is not needed for the binding that follows.
  Py_DECREF(mod);
  if (TVB_IMPORT_FUNC(deducewalkers::kModuleName, deducewalkers, SingleResolvedIterForLookupResults,
                      gWalkersLookupIter) < 0)
    return -1;
  gWalkersTried = true;
  return 0;
}

PyObject *Core_SingleIterFromLookupResults(CDeduceCore *self, PyObject *lookup_results, PyObject *prefix_filter,
                                           PyObject *ctx, int skip) {
  if (!skip) {
    PyObject *args[3] = {lookup_results, prefix_filter, ctx};
    PyObject *r;
    int rc = CallOverride(self, "SingleIterFromLookupResults",
                          reinterpret_cast<void *>(PyCore_SingleIterFromLookupResults), args, 3, &r);
    if (rc) return rc < 0 ? nullptr : r;
  }
  // Binding waits until the native path is needed, so a subclass with its own method never
  // triggers the import. Returning 0 does not mean bound: the pointer has to be tested as well.
  if (BindWalkers() < 0) return nullptr;
  if (gWalkersLookupIter) {
    // The 1 counts the prefix filter as given, the same convention as the other option structs; a
    // filter of None is passed as None and not as absent.
    deducewalkers::PrefixFilterOpt opt{1, prefix_filter};
    return gWalkersLookupIter(lookup_results, Obj(self), ctx, 0, &opt);
  }
  PyObject *args[3] = {lookup_results, prefix_filter, ctx};
  // Reached only when the walkers module is not installed; the engine module's function then makes
  // the iterator.
  return CallEngine("SingleIterFromLookupResults", Obj(self), args, 3);
}

#define CORE_VT(self) CoreVtab(AsCore(self))

PyObject *PyCore_NewContext(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"end_time", "ignore_cache", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("NewContext", args, nargs, kwnames, kw, 0, 2, a) < 0) return nullptr;
  // A count of 2 makes the slot read both fields, so the defaults must be filled in here. They are
  // the same values the slot uses for a null opt.
  NewContextOpt opt{2, -1.0, 0};
  if (a[0] && tvb::AsDouble(a[0], &opt.end_time) < 0) return nullptr;
  // AsBool's result is stored and tested in one step: a negative value means the conversion failed
  // with an exception set, and the slot is not called with it.
  if (a[1] && (opt.ignore_cache = tvb::AsBool(a[1])) < 0) return nullptr;
  return CORE_VT(self)->NewContext(AsCore(self), 1, &opt);
}
PyObject *PyCore_Resolve(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"term", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("Resolve", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  CtxOpt opt{1, CtxArg(a[1])};
  return CORE_VT(self)->Resolve(AsCore(self), a[0], 1, &opt);
}
PyObject *PyCore_GetBlockFact(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("GetBlockFact", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  CtxOpt opt{1, CtxArg(a[2])};
  return CORE_VT(self)->GetBlockFact(AsCore(self), a[0], a[1], 1, &opt);
}
PyObject *PyCore_GetLocForName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"module_name", "loc", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("GetLocForNameInImportNamespace", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  CtxOpt opt{1, CtxArg(a[2])};
  return CORE_VT(self)->GetLocForNameInImportNamespace(AsCore(self), a[0], a[1], 1, &opt);
}
PyObject *PyCore_GetInstanceScopeList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "leaf_scope", "fallback_leaf_loc", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_GetInstanceScopeList", args, nargs, kwnames, kw, 2, 4, a) < 0) return nullptr;
  // CtxArg serves any optional object, not just contexts: an omitted fallback_leaf_loc becomes
  // None too.
  return CORE_VT(self)->_GetInstanceScopeList(AsCore(self), a[0], a[1], CtxArg(a[2]), CtxArg(a[3]), 1);
}
PyObject *PyCore_SingleResolvedInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "loc", "scope_name", "conditional", "flags", nullptr};
  PyObject *a[5] = {};
  if (tvb::ParseArgs("_SingleResolvedInfo", args, nargs, kwnames, kw, 3, 5, a) < 0) return nullptr;
  SingleResolvedInfoOpt opt{2, CtxArg(a[3]), 0};
  // Both an omitted flags argument and an explicit None keep the 0 set above, so None never
  // reaches AsInt.
  if (a[4] && a[4] != Py_None && tvb::AsInt(a[4], &opt.flags) < 0) return nullptr;
  return CORE_VT(self)->_SingleResolvedInfo(AsCore(self), a[0], a[1], a[2], 1, &opt);
}
PyObject *PyCore_ResolveTypeHintSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_ResolveTypeHintSingle", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  return CORE_VT(self)->_ResolveTypeHintSingle(AsCore(self), a[0], CtxArg(a[1]), 1);
}
PyObject *PyCore_ReduceResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "values_only", "keep_hints", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("ReduceResolved", args, nargs, kwnames, kw, 1, 4, a) < 0) return nullptr;
  // The count 3 marks all optional fields as set. The context is already None when omitted, and
  // the two flags keep 0 unless converted below.
  ReduceResolvedOpt opt{3, 0, 0, CtxArg(a[3])};
  if (a[1] && (opt.values_only = tvb::AsBool(a[1])) < 0) return nullptr;
  if (a[2] && (opt.keep_hints = tvb::AsBool(a[2])) < 0) return nullptr;
  return CORE_VT(self)->ReduceResolved(AsCore(self), a[0], 1, &opt);
}
PyObject *PyCore_TypeHintForResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "loc", "scope_name", "ctx", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("_TypeHintForResolved", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  return CORE_VT(self)->_TypeHintForResolved(AsCore(self), a[0], a[1], a[2], CtxArg(a[3]), 1);
}
PyObject *PyCore_LookupName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"term", "ctx", "first_only", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("LookupName", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  LookupNameOpt opt{2, CtxArg(a[1]), 0};
  if (a[2] && (opt.first_only = tvb::AsBool(a[2])) < 0) return nullptr;
  return CORE_VT(self)->LookupName(AsCore(self), a[0], 1, &opt);
}
PyObject *PyCore_SingleIterFromLookupResults(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
  static const char *const kw[] = {"lookup_results", "prefix_filter", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("SingleIterFromLookupResults", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  // The omitted filter and context both become None, because the slot puts them into an argument
  // array and hands the filter to the walkers as given.
  return CORE_VT(self)->SingleIterFromLookupResults(AsCore(self), a[0], CtxArg(a[1]), CtxArg(a[2]), 1);
}

// As with the typing support, these have no entry in gCoreVtab and run wholly in the engine
// module.
DC_FORWARD(GetIsDef)
DC_FORWARD(_UnwrapTermAndPopPrefixes)
DC_FORWARD(_ResolveTypeHintTerm)
DC_FORWARD(BlockFactIter)
DC_FORWARD(SingleResolvedIter)
DC_FORWARD(_AddResolvedsForProperty)
DC_FORWARD(GetCompletions)
DC_FORWARD(_destroy_impl)

PyObject *Core_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  CDeduceCore *c = AsCore(o);
  c->base.vtab = &gCoreVtab.base;
  // The same two end fields bound the range in Core_traverse, Core_clear and Core_dealloc, so an
  // object field added between them is covered by all four, while one added outside is covered by
  // none.
  FieldsToNone(&c->_fLocCache, &c->_fResolveCache);
  return o;
}

// CDeduceCore(ana_mgr=None): the analysis manager defaults to the running
// one; the engine module makes the companions.
int Core_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"ana_mgr", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseTupleArgs("CDeduceCore", args, kwds, kw, 0, 1, a) < 0) return -1;
  // The base is initialised before the engine module sees the object, since _InitEngine receives
  // self and may use any part of it.
  if (destroyable::InitBase(&gD, self, nullptr) < 0) return -1;
  PyObject *mgr = OrNone(a[0]);
  // &mgr serves as an argument array of one entry. The function works by filling in self, so only
  // success or failure of its result matters and the object is released at once.
  PyObject *r = CallEngine("_InitEngine", self, &mgr, 1);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int Core_traverse(PyObject *self, visitproc visit, void *arg) {
  CDeduceCore *c = AsCore(self);
  // Py_VISIT returns from this function as soon as the visitor reports a non-zero value, which
  // ends the loop early, as the collector expects.
  for (PyObject **p = &c->_fLocCache; p <= &c->_fResolveCache; p++) Py_VISIT(*p);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}
int Core_clear(PyObject *self) {
  CDeduceCore *c = AsCore(self);
  FieldsToNone(&c->_fLocCache, &c->_fResolveCache);
  return destroyable::ClearBase(&gD, self);
}
void Core_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  CDeduceCore *c = AsCore(self);
  // Leaves nulls behind, unlike Core_clear: no Python code should read the object any more. The
  // fields are released one by one before the base takes down its part.
  for (PyObject **p = &c->_fLocCache; p <= &c->_fResolveCache; p++) Py_CLEAR(*p);
  destroyable::DeallocBase(&gD, self);
}

PyObject *Core_GetTypingSupportImpl(PyObject *self, void *) {
  // The result is a new reference to the value of _fTypingGenericSupport, so an assignment to that
  // field shows through this name too.
  PyObject *v = OrNone(AsCore(self)->_fTypingGenericSupport);
  Py_INCREF(v);
  return v;
}

PyMethodDef Core_methods[] = {
    {"NewContext", TVB_FAST(PyCore_NewContext), METH_FASTCALL | METH_KEYWORDS,
     "NewContext(end_time=-1.0, ignore_cache=False) -> a new top-level CInferContext."},
    {"Resolve", TVB_FAST(PyCore_Resolve), METH_FASTCALL | METH_KEYWORDS,
     "Resolve(term, ctx=None) -> the set of CSingleResolvedInfo a CFullyScopedName stands for."},
    {"GetBlockFact", TVB_FAST(PyCore_GetBlockFact), METH_FASTCALL | METH_KEYWORDS,
     "GetBlockFact(loc, scope_name, ctx=None) -> the scope's CBlockFact, or None."},
    {"GetLocForNameInImportNamespace", TVB_FAST(PyCore_GetLocForName), METH_FASTCALL | METH_KEYWORDS,
     "GetLocForNameInImportNamespace(module_name, loc, ctx=None) -> the module's location, or None."},
    {"_GetInstanceScopeList", TVB_FAST(PyCore_GetInstanceScopeList), METH_FASTCALL | METH_KEYWORDS,
     "_GetInstanceScopeList(loc, leaf_scope, fallback_leaf_loc=None, ctx=None) -> list of CBlockFact."},
    {"_SingleResolvedInfo", TVB_FAST(PyCore_SingleResolvedInfo), METH_FASTCALL | METH_KEYWORDS,
     "_SingleResolvedInfo(ibytes, loc, scope_name, conditional=None, flags=0) -> CSingleResolvedInfo or None."},
    {"_ResolveTypeHintSingle", TVB_FAST(PyCore_ResolveTypeHintSingle), METH_FASTCALL | METH_KEYWORDS,
     "_ResolveTypeHintSingle(single, ctx=None) -> the set of singles a type-hint single denotes."},
    {"ReduceResolved", TVB_FAST(PyCore_ReduceResolved), METH_FASTCALL | METH_KEYWORDS,
     "ReduceResolved(resolved, values_only=False, keep_hints=False, ctx=None) -> the reduced set."},
    {"_TypeHintForResolved", TVB_FAST(PyCore_TypeHintForResolved), METH_FASTCALL | METH_KEYWORDS,
     "_TypeHintForResolved(resolved, loc, scope_name, ctx=None) -> hint text (bytes)."},
    {"LookupName", TVB_FAST(PyCore_LookupName), METH_FASTCALL | METH_KEYWORDS,
     "LookupName(term, ctx=None, first_only=False) -> list of (CFullyScopedName or None, key, info bytes)."},
    {"SingleIterFromLookupResults", TVB_FAST(PyCore_SingleIterFromLookupResults), METH_FASTCALL | METH_KEYWORDS,
     "SingleIterFromLookupResults(lookup_results, prefix_filter=None, ctx=None) -> an iterator of singles."},
    DC_FORWARD_DEF(GetIsDef, "GetIsDef(loc, scope_name, ctx=None) -> true for a function scope."),
    DC_FORWARD_DEF(_UnwrapTermAndPopPrefixes, "_UnwrapTermAndPopPrefixes(term) -> the term unwrapped."),
    DC_FORWARD_DEF(_ResolveTypeHintTerm, "_ResolveTypeHintTerm(term, ctx=None) -> the singles a hint term names."),
    DC_FORWARD_DEF(BlockFactIter,
                   "BlockFactIter(loc, scope_name, attrib_resolution, include_builtins=True, leaf_only=False, "
                   "ctx=None) -> an iterator over the scope records in name-resolution order."),
    DC_FORWARD_DEF(SingleResolvedIter,
                   "SingleResolvedIter(ibytes, loc, scope_name, ctx=None) -> an iterator over the singles of "
                   "info bytes."),
    DC_FORWARD_DEF(_AddResolvedsForProperty,
                   "_AddResolvedsForProperty(resolved, single, ctx=None) -> true when single is a property."),
    DC_FORWARD_DEF(GetCompletions,
                   "GetCompletions(loc, scope_name, text, ctx=None) -> dict of the names visible there, or of "
                   "the attributes of the values of text when it ends with '.'."),
    DC_FORWARD_DEF(_destroy_impl, "Releases the engine's companions."),
    {nullptr}};

// _fTypingSupportImpl and fNoneSingleResolved have no setter and can only be read; the DC_FIELD
// entries accept any object.
PyGetSetDef Core_getset[] = {DC_FIELD(CDeduceCore, _fLocCache),
                             DC_FIELD(CDeduceCore, _fSimpleConditionEvaluator),
                             DC_FIELD(CDeduceCore, _fTypingGenericSupport),
                             DC_FIELD(CDeduceCore, fValueFinder),
                             DC_FIELD(CDeduceCore, fLog),
                             DC_FIELD(CDeduceCore, fAnalysisMgr),
                             DC_FIELD(CDeduceCore, _fLiteralSupport),
                             DC_FIELD(CDeduceCore, _fSpecialCasedTypesSupport),
                             DC_FIELD(CDeduceCore, _fResolveCache),
                             {"_fTypingSupportImpl", Core_GetTypingSupportImpl, nullptr,
                              "The typing support (the same object as _fTypingGenericSupport).", nullptr},
                             {"fNoneSingleResolved", GetNoneSingle, nullptr, "The instance of None.", nullptr},
                             {nullptr}};

// ===========================================================================
// Module

// _ParseArgs(arg_text, raise_errors=True): the parameters of a def signature
// written without its parentheses, as a list of CArgTextInfo.
PyObject *Mod_ParseArgs(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // The engine function gets the arguments exactly as they came, without the module object in
  // front, so kwnames fits unchanged and no copy of the array is needed, unlike in Forward.
  PyObject *fn = EngineFunc("_ParseArgs");
  if (!fn) return nullptr;
  PyObject *r = PyObject_Vectorcall(fn, args, nargs, kwnames);
  Py_DECREF(fn);
  return r;
}

PyMethodDef module_methods[] = {
    {"_ParseArgs", TVB_FAST(Mod_ParseArgs), METH_FASTCALL | METH_KEYWORDS,
     "_ParseArgs(arg_text, raise_errors=True) -> list of CArgTextInfo of a parameter text without parentheses."},
    {nullptr}};

// Fills a static type object and must run before ReadyType, which works from these fields. It
// cannot fail and so returns nothing.
void SetupType(PyTypeObject &t, PyTypeObject *base, newfunc tp_new, initproc tp_init, traverseproc trav,
               inquiry clear, destructor dealloc, PyMethodDef *methods, PyGetSetDef *getset, const char *doc) {
  // A null base, as CClassDetails has, becomes object when the type is made ready.
  t.tp_base = base;
  // BASETYPE permits the Python subclasses whose overrides the slots look for. HAVE_GC obliges
  // each type to supply traverse and clear, and its dealloc to untrack the object first.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_new = tp_new;
  t.tp_init = tp_init;
  t.tp_traverse = trav;
  t.tp_clear = clear;
  t.tp_dealloc = dealloc;
  t.tp_methods = methods;
  t.tp_getset = getset;
  t.tp_doc = doc;
}

int Exec(PyObject *m) {
  if (tvb::CheckRuntimeVersion(kFullName) < 0) return tvb::FailInit(kFullName);
  if (tvb::EnterSysModules(m, kFullName) < 0) return tvb::FailInit(kFullName);
  // Has to precede the lines below: the tables copy *gD.vtab and three of the types take gD.type
  // as their base.
  if (destroyable::BindBaseType(&gD) < 0) return tvb::FailInit(kFullName);

  // The base's slots are copied by value first and the class's own are set after, so a pointer to
  // this table also works where the base's table is expected.
  gEvaluatorVtab.base = *gD.vtab;
  gEvaluatorVtab._destroy_impl = Eval_destroy_impl;
  gEvaluatorVtab.EvaluateSimpleCondition = Eval_Evaluate;

  // No base table to copy here, since CClassDetails does not derive from the destroyable base.
  gClassDetailsVtab.SpecializeSingle = CD_SpecializeSingle;

  gTypingVtab.base = *gD.vtab;
  gTypingVtab.IsSpecialForm = TG_IsSpecialForm;
  gTypingVtab.GetSingleForSpecialFormName = TG_GetSingleForSpecialFormName;
  gTypingVtab.GetClassDetailsByName = TG_GetClassDetailsByName;
  gTypingVtab.GetClassDetails = TG_GetClassDetails;
  gTypingVtab._HintTextForLocation = TG_HintTextForLocation;
  gTypingVtab.GetClassDetailsForInstance = TG_GetClassDetailsForInstance;
  gTypingVtab.IsSpecializedTupleSingle = TG_IsSpecializedTupleSingle;
  gTypingVtab.IsSingleResolvedAny = TG_IsSingleResolvedAny;

  // Every slot added to CDeduceCore_vtab needs its assignment in this block; one left out stays
  // null and crashes the first native caller, while the Python methods that do not use it go on
  // working.
  gCoreVtab.base = *gD.vtab;
  gCoreVtab.NewContext = Core_NewContext;
  gCoreVtab.Resolve = Core_Resolve;
  gCoreVtab.GetBlockFact = Core_GetBlockFact;
  gCoreVtab.GetLocForNameInImportNamespace = Core_GetLocForName;
  gCoreVtab._GetInstanceScopeList = Core_GetInstanceScopeList;
  gCoreVtab._SingleResolvedInfo = Core_SingleResolvedInfo;
  gCoreVtab._ResolveTypeHintSingle = Core_ResolveTypeHintSingle;
  gCoreVtab.ReduceResolved = Core_ReduceResolved;
  gCoreVtab._TypeHintForResolved = Core_TypeHintForResolved;
  gCoreVtab.LookupName = Core_LookupName;
  gCoreVtab.SingleIterFromLookupResults = Core_SingleIterFromLookupResults;

  SetupType(EvaluatorType, gD.type, Eval_new, Eval_init, Eval_traverse, Eval_clear, Eval_dealloc, Eval_methods,
            Eval_getset,
            "CSimpleConditionEvaluator(engine=None): decides sys.version_info and sys.platform tests for the "
            "analysed interpreter.");
  SetupType(ClassDetailsType, nullptr, CD_new, CD_init, CD_traverse, CD_clear, CD_dealloc, CD_methods, CD_getset,
            "CClassDetails(defined_scope_name, primary_single, base_details_list=None, ordered_type_vars=None, "
            "pyi_ordered_type_vars=None): what the engine knows of one class.");
  // Set outside SetupType because it is the only type here with a repr of its own, but still
  // before ReadyType, which fills in inherited handlers for those left empty.
  ClassDetailsType.tp_repr = CD_repr;
  SetupType(TypingType, gD.type, TG_new, TG_init, TG_traverse, TG_clear, TG_dealloc, TG_methods, TG_getset,
            "CTypingGenericSupport(engine=None, loc_cache=None): the typing library as the engine understands it.");
  SetupType(CoreType, gD.type, Core_new, Core_init, Core_traverse, Core_clear, Core_dealloc, Core_methods,
            Core_getset, "CDeduceCore(ana_mgr=None): the type-inference engine.");

  // The tables are complete by now, since ReadyType is handed their addresses. The test stops at
  // the first type that fails, and the types after it are not made ready.
  if (tvb::ReadyType(m, &EvaluatorType, &gEvaluatorVtab) < 0 ||
      tvb::ReadyType(m, &ClassDetailsType, &gClassDetailsVtab) < 0 ||
      tvb::ReadyType(m, &TypingType, &gTypingVtab) < 0 || tvb::ReadyType(m, &CoreType, &gCoreVtab) < 0)
    return tvb::FailInit(kFullName);
  if (lookup::Exec(m) < 0) return tvb::FailInit(kFullName);
  if (destroyable::BindCompanions(&gD) < 0) return tvb::FailInit(kFullName);
  // Receives CoreType and therefore comes after the type was made ready.
  if (RegisterValues(m, &CoreType) < 0) return tvb::FailInit(kFullName);
  return 0;
}

// Exec runs as the module's execution step, after the interpreter has created the module object it
// receives.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

// The 0 means no per-module state: the types, the slot tables and the bound imports are static
// variables of this source, shared by whatever module object is made from this definition.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "deducecore",
                          "The type-inference engine: resolution of names and expressions through the per-scope "
                          "records, and its typing-library and condition companions.",
                          0, module_methods, module_slots};

}  // namespace

// A borrowed pointer to the static type, for the engine's other sources. The address is valid from
// the start, but the type can be used for checks and calls only after Exec has made it ready.
PyTypeObject *CoreTypeObject() { return &CoreType; }

}  // namespace deducecore

// Returns the definition rather than a finished module; the interpreter then creates the module
// and runs Exec, so an error in Exec surfaces as the import's exception.
PyMODINIT_FUNC PyInit_deducecore(void) { return PyModuleDef_Init(&deducecore::module_def); }
