// Module tervan.canonicalize: the reducer classes, their Python-visible
// methods, the factory and the exec step.
#include "tervan/canonicalize/cz_internal.h"

namespace canonicalizer {
namespace impl {

// Puts the native reducer bodies within reach of Python and of other native modules. A call from
// Python enters a Py* wrapper, which parses and type-checks the arguments, fills the
// optional-argument record and calls the body with skip set to 1; a native caller goes through the
// table pointer held in the object. Exec fills the globals below, and the wrappers and the
// pickling code read them afterwards, so the type pointers in gNf, gDf and gDc must be bound
// before a checked call arrives. Objects come to life through Impl_new, Impl_init and _Init, or
// through Restore and __setstate__ when unpickled.
PyObject *gModule = nullptr;
PyObject *gNamefactsModule = nullptr;
namefacts::Imports gNf;
deduceframe::Imports gDf;
deducecore::Imports gDc;
Kinds gKinds;

// Both tables stay zeroed until SetUpTypes fills them. Objects hold a pointer to a table, not a
// copy, so the tables must live as long as the process.
CResolvedReducerVtab gReducerVtab;
CResolvedReducerImplVtab gImplVtab;

// Just the name and size are set statically; SetUpTypes assigns the remaining slots before the
// type is readied.
PyTypeObject CResolvedReducer_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.canonicalize.CResolvedReducer",
                                      sizeof(CResolvedReducerObject)};
PyTypeObject CResolvedReducerImpl_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.canonicalize.CResolvedReducerImpl", sizeof(CResolvedReducerImplObject)};

// Returns null so that a caller can write return NoneAttr("x") in one statement. The %.30s cuts an
// attribute name off after 30 characters in the message.
PyObject *NoneAttr(const char *name) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
  return nullptr;
}

// The int counterpart of NoneAttr: the result is always -1, for use as a direct return value in
// functions that report errors that way.
int CannotConvert(PyObject *v, PyTypeObject *to) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(v)->tp_name, to->tp_name);
  return -1;
}

// With none_ok false, None gets no special treatment and must pass the type test like other
// objects. v must not be null, since its type is read straight away.
int ConvertCheck(PyObject *v, PyTypeObject *type, bool none_ok) {
  if ((none_ok && v == Py_None) || PyObject_TypeCheck(v, type)) return 0;
  return CannotConvert(v, type);
}

namespace {

constexpr const char kFullName[] = "tervan.canonicalize";

inline Self *AsImpl(PyObject *o) { return reinterpret_cast<Self *>(o); }
inline PyObject *S(const char *s) { return tvb::InternStatic(s); }

// Argument type test of the Python-visible forms: None, or the type (exact
// for builtin containers, subclasses allowed for the analysis classes).
int ArgType(PyObject *obj, PyTypeObject *type, const char *argname, bool exact) {
  // None passes whatever the type and the exact flag, so a body behind this check must still cope
  // with None. With exact set, a subclass is refused: for PySet_Type a plain set passes, while a
  // frozenset or an instance of a Python class derived from set raises TypeError.
  if (obj == Py_None || Py_IS_TYPE(obj, type) || (!exact && PyObject_TypeCheck(obj, type))) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// Turns the slots' int convention into a Python result: a negative value (-2 or -1) means an
// exception is already set and becomes null, 0 becomes False and a positive value True.
PyObject *FlagResult(int v) {
  if (v < 0) return nullptr;
  return PyBool_FromLong(v);
}

// ===========================================================================
// CResolvedReducer

PyObject *PyBase_ReduceResolved(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// Slot 0 of the interface. Base_new gives this table to instances of Python subclasses too, so
// native callers land here for them, and this lookup is what carries the call on to the Python
// method. Without an override the call ends in NotImplementedError.
PyObject *Base_ReduceResolved(CResolvedReducerObject *self, PyObject *resolved, int skip, ReduceResolvedOpt *opt) {
  if (!skip) {
    PyObject *me = reinterpret_cast<PyObject *>(self);
    PyObject *ov = tvb::FindOverride(me, &CResolvedReducer_Type, S("ReduceResolved"),
                                     reinterpret_cast<void *>(PyBase_ReduceResolved));
    if (ov) {
      // The override is called with two positional arguments even when ctx was not given; a null
      // record, a zero count or a null ctx all become None. A Python override therefore has to
      // accept ctx.
      PyObject *args[2] = {resolved, opt && opt->n > 0 && opt->ctx ? opt->ctx : Py_None};
      PyObject *r = PyObject_Vectorcall(ov, args, 2, nullptr);
      Py_DECREF(ov);
      // A result of the wrong type is released and turned into null, leaving the exception from
      // the check as the outcome, so native callers can rely on getting a set or None.
      if (r && tvb::CheckResultType(r, &PySet_Type) < 0) Py_CLEAR(r);
      return r;
    }
    // A null from the lookup can mean either that there is no override or that the lookup itself
    // failed, and only the pending exception tells the two apart. Without this test the lookup's
    // error would be replaced by NotImplementedError.
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// Parses (resolved, ctx=None) with the declared types.
int ParseReduceArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **a) {
  // Leaves borrowed references in a, valid for the duration of the call. Shared by both classes'
  // ReduceResolved, hence the fname parameter, which puts the right method name into parse errors.
  static const char *const kw[] = {"resolved", "ctx", nullptr};
  // Cleared first because the caller's array is uninitialised and the test after parsing depends
  // on null meaning that ctx was omitted.
  a[1] = nullptr;
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 2, a) < 0) return -1;
  if (!a[1]) a[1] = Py_None;
  if (ArgType(a[0], &PySet_Type, "resolved", true) < 0) return -1;
  return ArgType(a[1], gDf.CInferContext, "ctx", false);
}

// Reached from Python, typically as super().ReduceResolved(...) inside an override. Passing skip
// as 1 keeps the call from finding that same override again and recursing without end.
PyObject *PyBase_ReduceResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[2];
  if (ParseReduceArgs("ReduceResolved", args, nargs, kwnames, a) < 0) return nullptr;
  ReduceResolvedOpt opt{1, a[1]};
  return Base_ReduceResolved(reinterpret_cast<CResolvedReducerObject *>(self), a[0], 1, &opt);
}

PyObject *Base_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  // Python subclasses inherit this tp_new, and the table pointer is set nowhere else for them. An
  // object created without passing through here would have a null table, and the first native call
  // on it would crash.
  if (o) reinterpret_cast<CResolvedReducerObject *>(o)->vtab = &gReducerVtab;
  return o;
}

// Pickling: the interface has no fields; a Python subclass's attributes travel
// as the state.
PyObject *Base_reduce(PyObject *self, PyObject *) {
  PyObject *state = nullptr;
  // The lookup gives 0 with state left null when the attribute does not exist, and no exception is
  // set then. A plain CResolvedReducer has no __dict__ and so travels with None as its state.
  if (_PyObject_LookupAttr(self, S("__dict__"), &state) < 0) return nullptr;
  if (!state) state = Py_NewRef(Py_None);
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCResolvedReducer", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *Base_setstate(PyObject *self, PyObject *state) {
  // None is what Base_reduce sends for an object without a __dict__, so there is nothing to
  // restore.
  if (state == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "bad CResolvedReducer state");
    return nullptr;
  }
  // Returns a new reference, creating the dictionary if the instance has room for one but none
  // yet. For an object that cannot have attributes it raises AttributeError, so a dict state given
  // to a plain CResolvedReducer fails here.
  PyObject *d = PyObject_GenericGetDict(self, nullptr);
  if (!d) return nullptr;
  // Merges the state into the attributes: names already present and absent from the state keep
  // their values.
  int rc = PyDict_Update(d, state);
  Py_DECREF(d);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kBaseMethods[] = {
    {"ReduceResolved", TVB_FAST(PyBase_ReduceResolved), METH_FASTCALL | METH_KEYWORDS,
     "ReduceResolved(resolved, ctx=None) -> the canonical form of a resolved set (a set or None)."},
    {"__reduce__", Base_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Base_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// CResolvedReducerImpl

#define CZ_FIELDS(X)             \
  X(_fEngine)                    \
  X(_fTypingSupportImpl)         \
  X(_fLocCache)                  \
  X(_fReducedSet)                \
  X(_fGenericDict)               \
  X(_fPrimitivesForAddedHints)   \
  X(_fSubscriptReducer)

// Sets up a valid but empty reducer: the object fields hold None and the flags 0 until _Init runs.
// Restore depends on this too, since it creates objects without calling the initialiser.
PyObject *Impl_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Self *r = AsImpl(o);
  // The cast holds because the interface's table is the first member of CResolvedReducerImplVtab,
  // so slot 0 sits at the same address in either view. ImplVtab casts back the other way.
  r->base.vtab = reinterpret_cast<CResolvedReducerVtab *>(&gImplVtab);
#define CZ_NONE_(f) r->f = Py_NewRef(Py_None);
  CZ_FIELDS(CZ_NONE_)
#undef CZ_NONE_
  r->_fKeepHints = 0;
  r->_fKeepAny = 0;
  return o;
}

// The initialiser hands every argument on to the instance's _Init.
int Impl_init(PyObject *self, PyObject *args, PyObject *kwds) {
  // kwds is null when the call has no keyword arguments. Keys can be non-strings when the caller
  // passes a prepared dict, and they are rejected here under the name __init__ before the call
  // reaches _Init.
  if (kwds) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__init__");
        return -1;
      }
    }
  }
  // Parsing and defaults are left to PyInit, so the constructor and a direct _Init call accept the
  // same arguments: engine is required, the two flags are optional. Calling __init__ again on a
  // live object runs _Init again.
  PyObject *init = PyObject_GetAttr(self, S("_Init"));
  if (!init) return -1;
  PyObject *r = PyObject_Call(init, args, kwds);
  Py_DECREF(init);
  if (!r) return -1;
  // The initialiser must return an int, so the object _Init returned is dropped and only its
  // success counts.
  Py_DECREF(r);
  return 0;
}

int Impl_traverse(PyObject *o, visitproc visit, void *arg) {
  Self *r = AsImpl(o);
// Visits the seven object fields; the two flags hold no references. A new object field belongs in
// CZ_FIELDS, which also drives creation, clearing and deallocation; if it were left out, cycles
// through it could not be collected.
#define CZ_VISIT_(f) Py_VISIT(r->f);
  CZ_FIELDS(CZ_VISIT_)
#undef CZ_VISIT_
  return 0;
}

// Leaves None, never null, in every field.
int Impl_clear(PyObject *o) {
  Self *r = AsImpl(o);
// None goes into the field before the old value is released, because releasing it can run Python
// code that reaches this reducer again and must find a usable field there.
#define CZ_CLEAR_(f)             \
  if (r->f != Py_None) {         \
    PyObject *old = r->f;        \
    r->f = Py_NewRef(Py_None);   \
    Py_XDECREF(old);             \
  }
  CZ_FIELDS(CZ_CLEAR_)
#undef CZ_CLEAR_
  return 0;
}

void Impl_dealloc(PyObject *o) {
  // Untracking comes first so that a collection triggered while the fields are being released does
  // not traverse a half-dismantled object.
  PyObject_GC_UnTrack(o);
  // Limits the depth of nested deallocation. A reducer can own another one through
  // _fSubscriptReducer, and a long chain of owners would otherwise use up the C stack.
  Py_TRASHCAN_BEGIN(o, Impl_dealloc)
  Self *r = AsImpl(o);
// Unlike Impl_clear, this leaves null in the fields: the last reference is gone, so nobody can
// read them any more.
#define CZ_DROP_(f) Py_CLEAR(r->f);
  CZ_FIELDS(CZ_DROP_)
#undef CZ_DROP_
  Py_TYPE(o)->tp_free(o);
  Py_TRASHCAN_END
}

// ---------------------------------------------------------------------------
// Python-visible forms.

PyObject *PyReduceResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // The checks let None through for either argument, so the body can receive None as resolved as
  // well as ctx.
  PyObject *a[2];
  if (ParseReduceArgs("ReduceResolved", args, nargs, kwnames, a) < 0) return nullptr;
  ReduceResolvedOpt opt{1, a[1]};
  return ReduceResolved(AsImpl(self), a[0], 1, &opt);
}

PyObject *PyInit(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "keep_hints", "keep_any", nullptr};
  // The slots start null so that an omitted flag can be told from a given one.
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("_Init", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  // The count is 2 whether or not the flags were passed, with the defaults already filled in. For
  // example, _Init(engine, True) gives {2, 1, 0}: keep_hints from the argument, keep_any from its
  // default.
  InitOpt opt{2, 0, 0};
  // The converted value is stored and tested in one step; a negative value means the conversion
  // raised, and the record is then abandoned.
  if (a[1] && (opt.keep_hints = tvb::AsBool(a[1])) < 0) return nullptr;
  if (a[2] && (opt.keep_any = tvb::AsBool(a[2])) < 0) return nullptr;
  return Init(AsImpl(self), a[0], 1, &opt);
}

PyObject *PyClear(PyObject *self, PyObject *) { return Clear(AsImpl(self), 1); }

// Parses the single kind argument of the two kind tests and converts it to the C char their slots
// take. kind is meaningful only when the result is not negative.
int ParseKind(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, char *kind) {
  static const char *const kw[] = {"kind", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return -1;
  return tvb::AsChar(a[0], kind);
}

PyObject *PyIsAlwaysCanonicalKind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  char kind;
  if (ParseKind("_IsAlwaysCanonicalKind", args, nargs, kwnames, &kind) < 0) return nullptr;
  return FlagResult(IsAlwaysCanonicalKind(AsImpl(self), kind, 1));
}

PyObject *PyIsTypeHintKind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  char kind;
  if (ParseKind("_IsTypeHintKind", args, nargs, kwnames, &kind) < 0) return nullptr;
  return FlagResult(IsTypeHintKind(AsImpl(self), kind, 1));
}

PyObject *PyAddToReducedSet(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddToReducedSet", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (ArgType(a[0], &PySet_Type, "resolved", true) < 0 || ArgType(a[1], gDf.CInferContext, "ctx", false) < 0)
    return nullptr;
  return AddToReducedSet(AsImpl(self), a[0], a[1], 1);
}

PyObject *PyAddSingleToReducedSet(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddSingleToReducedSet", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (ArgType(a[0], gNf.CSingleResolvedInfo, "single", false) < 0) return nullptr;
  return AddSingleToReducedSet(AsImpl(self), a[0], a[1], 1);
}

PyObject *PyReduceGenerics(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ctx", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ReduceGenerics", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return ReduceGenerics(AsImpl(self), a[0], 1);
}

PyObject *PyReduceSpecializedList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "no_subscripts", "specialized_list", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_ReduceSpecializedList", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return ReduceSpecializedList(AsImpl(self), a[0], a[1], a[2], a[3], 1);
}

PyObject *PyAllSubscriptsSubset(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"union_choices_list", "other_union_choices_list", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AllSubscriptsSubset", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // Only plain lists or None get through; a tuple or a list subclass raises TypeError.
  if (ArgType(a[0], &PyList_Type, "union_choices_list", true) < 0 ||
      ArgType(a[1], &PyList_Type, "other_union_choices_list", true) < 0)
    return nullptr;
  // An error can come back as -2, which is folded into -1 here; FlagResult treats any negative
  // value as an error.
  int r = AllSubscriptsSubset(AsImpl(self), a[0], a[1], 1);
  return FlagResult(r < 0 ? -1 : r);
}

PyObject *PyGetUnionChoices(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "no_subscripts", "hint", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_GetUnionChoices", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return GetUnionChoices(AsImpl(self), a[0], a[1], a[2], a[3], 1);
}

PyObject *PyGetClassNameOfClassOrInstance(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  static const char *const kw[] = {"single", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetClassNameOfClassOrInstance", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], gNf.CSingleResolvedInfo, "single", false) < 0) return nullptr;
  return GetClassNameOfClassOrInstance(AsImpl(self), a[0], 1);
}

PyObject *PyReduceSpecialFormSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single", "ctx", "ignore_type_var", nullptr};
  // Only ignore_type_var may be left out, and its null then keeps the 0 already placed in the
  // record.
  PyObject *a[3] = {nullptr, nullptr, nullptr};
  if (tvb::ParseArgs("_ReduceSpecialFormSingle", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  if (ArgType(a[0], gNf.CSingleResolvedInfo, "single", false) < 0) return nullptr;
  ReduceSpecialFormSingleOpt opt{1, 0};
  if (a[2] && (opt.ignore_type_var = tvb::AsBool(a[2])) < 0) return nullptr;
  return ReduceSpecialFormSingle(AsImpl(self), a[0], a[1], 1, &opt);
}

PyObject *PyReduceTypeHintSingleResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  static const char *const kw[] = {"single", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ReduceTypeHintSingleResolved", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (ArgType(a[0], gNf.CSingleResolvedInfo, "single", false) < 0 ||
      ArgType(a[1], gDf.CInferContext, "ctx", false) < 0)
    return nullptr;
  return ReduceTypeHintSingleResolved(AsImpl(self), a[0], a[1], 1);
}

PyObject *PyReduceGenericSubscripts(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"subscripts_text", "is_hint", "loc", "scope", "ctx", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_ReduceGenericSubscripts", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  // The text must be an exact str or None. loc, scope and ctx are handed on without a type test at
  // this level.
  if (ArgType(a[0], &PyUnicode_Type, "subscripts_text", true) < 0) return nullptr;
  // Converted here because the slot takes a C int; a failing truth test of the argument stops the
  // call before the body runs.
  int is_hint = tvb::AsBool(a[1]);
  if (is_hint < 0) return nullptr;
  return ReduceGenericSubscripts(AsImpl(self), a[0], is_hint, a[2], a[3], a[4], 1);
}

PyObject *PyConvertSingleResolvedFromHint(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  static const char *const kw[] = {"single", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ConvertSingleResolvedFromHint", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return ConvertSingleResolvedFromHint(AsImpl(self), a[0], 1);
}

// Pickling: the nine fields.
PyObject *Impl_reduce(PyObject *self, PyObject *) {
  Self *r = AsImpl(self);
  // The order is a contract with Impl_setstate, which reads by position: objects at 0 to 2, the
  // two flags as ints at 3 and 4, objects at 5 to 8. A field added or moved here must change there
  // as well, along with the length test.
  PyObject *state = Py_BuildValue("(OOOiiOOOO)", r->_fEngine, r->_fTypingSupportImpl, r->_fLocCache, r->_fKeepHints,
                                  r->_fKeepAny, r->_fReducedSet, r->_fGenericDict, r->_fPrimitivesForAddedHints,
                                  r->_fSubscriptReducer);
  if (!state) return nullptr;
  PyObject *res = tvb::ReduceWith(gModule, "_RestoreCResolvedReducerImpl", self, state);
  Py_DECREF(state);
  return res;
}

PyObject *Impl_setstate(PyObject *self, PyObject *state) {
  // These are borrowed from the state tuple, which the caller keeps alive during the call.
  PyObject *f[9];
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 9) {
    PyErr_SetString(PyExc_TypeError, "bad CResolvedReducerImpl state");
    return nullptr;
  }
  for (int i = 0; i < 9; i++) f[i] = PyTuple_GET_ITEM(state, i);
  // The checks and both flag conversions come before the first assignment, so a rejected state
  // leaves the reducer exactly as it was. None is accepted for each of the seven object fields,
  // matching what a reducer that never ran _Init would pickle.
  if (ConvertCheck(f[0], gDc.coreType) < 0 || ConvertCheck(f[1], gDc.typingType) < 0 ||
      ConvertCheck(f[2], gNf.CLocationCache) < 0 || ArgType(f[5], &PySet_Type, "_fReducedSet", true) < 0 ||
      ArgType(f[6], &PyDict_Type, "_fGenericDict", true) < 0 ||
      ArgType(f[7], &PySet_Type, "_fPrimitivesForAddedHints", true) < 0 ||
      ConvertCheck(f[8], &CResolvedReducerImpl_Type) < 0)
    return nullptr;
  int keep_hints = tvb::AsBool(f[3]);
  if (keep_hints < 0) return nullptr;
  int keep_any = tvb::AsBool(f[4]);
  if (keep_any < 0) return nullptr;
  Self *r = AsImpl(self);
  // The two arrays run in parallel and skip the flags at state positions 3 and 4, so the indexes
  // shift after the third entry: values[3] is f[5] and goes to _fReducedSet, values[6] is f[8] and
  // goes to _fSubscriptReducer.
  PyObject *values[7] = {f[0], f[1], f[2], f[5], f[6], f[7], f[8]};
  PyObject **slots[7] = {&r->_fEngine,      &r->_fTypingSupportImpl,        &r->_fLocCache,        &r->_fReducedSet,
                         &r->_fGenericDict, &r->_fPrimitivesForAddedHints, &r->_fSubscriptReducer};
  // Each field takes its own new reference before the old value is released, which also covers a
  // value that is already stored in that field.
  for (int i = 0; i < 7; i++) Py_XSETREF(*slots[i], Py_NewRef(values[i]));
  r->_fKeepHints = keep_hints;
  r->_fKeepAny = keep_any;
  Py_RETURN_NONE;
}

#define CZ_METH(name, fn, doc) {name, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, doc}
PyMethodDef kImplMethods[] = {
    CZ_METH("ReduceResolved", PyReduceResolved,
            "ReduceResolved(resolved, ctx=None) -> a new set of the canonical singles of resolved."),
    CZ_METH("_Init", PyInit, "_Init(engine, keep_hints=False, keep_any=False): starts afresh with these settings."),
    {"Clear", PyClear, METH_NOARGS, "Clear(): empties the collected singles, keeping the settings."},
    CZ_METH("_IsAlwaysCanonicalKind", PyIsAlwaysCanonicalKind,
            "_IsAlwaysCanonicalKind(kind) -> whether singles of this kind need no conversion."),
    CZ_METH("_IsTypeHintKind", PyIsTypeHintKind, "_IsTypeHintKind(kind) -> whether the kind is a type hint."),
    CZ_METH("_AddToReducedSet", PyAddToReducedSet,
            "_AddToReducedSet(resolved, ctx): adds the canonical form of every single of resolved."),
    CZ_METH("_AddSingleToReducedSet", PyAddSingleToReducedSet,
            "_AddSingleToReducedSet(single, ctx): canonicalizes one single and records it."),
    CZ_METH("_ReduceGenerics", PyReduceGenerics,
            "_ReduceGenerics(ctx): drops unspecialized generic classes that have a specialized form."),
    CZ_METH("_ReduceSpecializedList", PyReduceSpecializedList,
            "_ReduceSpecializedList(loc, no_subscripts, specialized_list, ctx) -> the singles to drop."),
    CZ_METH("_AllSubscriptsSubset", PyAllSubscriptsSubset,
            "_AllSubscriptsSubset(union_choices_list, other_union_choices_list) -> bool."),
    CZ_METH("_GetUnionChoices", PyGetUnionChoices,
            "_GetUnionChoices(loc, no_subscripts, hint, ctx) -> the singles a subscript hint allows."),
    CZ_METH("_GetClassNameOfClassOrInstance", PyGetClassNameOfClassOrInstance,
            "_GetClassNameOfClassOrInstance(single) -> the class scope name, or None."),
    CZ_METH("_ReduceSpecialFormSingle", PyReduceSpecialFormSingle,
            "_ReduceSpecialFormSingle(single, ctx, ignore_type_var=False) -> the singles a special form stands for."),
    CZ_METH("_ReduceTypeHintSingleResolved", PyReduceTypeHintSingleResolved,
            "_ReduceTypeHintSingleResolved(single, ctx) -> the instances and classes a hint names."),
    CZ_METH("_ReduceGenericSubscripts", PyReduceGenericSubscripts,
            "_ReduceGenericSubscripts(subscripts_text, is_hint, loc, scope, ctx) -> reduced text, or None."),
    CZ_METH("_ConvertSingleResolvedFromHint", PyConvertSingleResolvedFromHint,
            "_ConvertSingleResolvedFromHint(single) -> an instance of a class single, else the single."),
    {"__reduce__", Impl_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Impl_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
#undef CZ_METH

// One getter serves the seven object fields. The closure pointer is not an address but the field's
// byte offset within the object, put there by CZ_GET.
PyObject *GetObjField(PyObject *self, void *offset) {
  PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(offset));
  return Py_NewRef(v ? v : Py_None);
}
PyObject *GetKeepHints(PyObject *self, void *) { return PyBool_FromLong(AsImpl(self)->_fKeepHints); }
PyObject *GetKeepAny(PyObject *self, void *) { return PyBool_FromLong(AsImpl(self)->_fKeepAny); }

// The field name supplies both the Python attribute name and the offset. The setter is null, so
// Python code can read these attributes but not assign them.
#define CZ_GET(f) {#f, GetObjField, nullptr, nullptr, reinterpret_cast<void *>(offsetof(Self, f))}
PyGetSetDef kImplGetSets[] = {
    CZ_GET(_fEngine),
    CZ_GET(_fTypingSupportImpl),
    CZ_GET(_fLocCache),
    {"_fKeepHints", GetKeepHints, nullptr, nullptr, nullptr},
    {"_fKeepAny", GetKeepAny, nullptr, nullptr, nullptr},
    CZ_GET(_fReducedSet),
    CZ_GET(_fGenericDict),
    CZ_GET(_fPrimitivesForAddedHints),
    CZ_GET(_fSubscriptReducer),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef CZ_GET

// ===========================================================================
// Module functions.

PyObject *PyResolvedReducer(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", "keep_hints", "keep_any", nullptr};
  // All three arguments are required here, unlike in the constructor, so no slot needs a null to
  // start with.
  PyObject *a[3];
  if (tvb::ParseArgs("ResolvedReducer", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  int keep_hints = tvb::AsBool(a[1]);
  if (keep_hints < 0) return nullptr;
  int keep_any = tvb::AsBool(a[2]);
  if (keep_any < 0) return nullptr;
  return ResolvedReducer(a[0], keep_hints, keep_any, 0);
}

// _RestoreXxx(cls, state): cls.__new__(cls), then the state.
PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *base) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The subclass test comes before tp_new is called directly on cls: it ensures that the new
  // object has the layout and table pointer of the expected base. The PyType_Check must run first,
  // as the cast is valid only for a type object.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s: expected a subclass of %.200s", fname, base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  // Creates the object without running __init__, which for the implementation would demand an
  // engine argument; the saved state supplies the fields instead.
  PyObject *self = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!self) return nullptr;
  // Looked up as an attribute, so a Python subclass of the interface that defines its own
  // __setstate__ gets its state through that method.
  PyObject *r = PyObject_CallMethodOneArg(self, S("__setstate__"), a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

PyObject *PyRestoreReducer(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCResolvedReducer", &CResolvedReducer_Type);
}
PyObject *PyRestoreImpl(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCResolvedReducerImpl", &CResolvedReducerImpl_Type);
}

PyMethodDef kModuleMethods[] = {
    {"ResolvedReducer", TVB_FAST(PyResolvedReducer), METH_FASTCALL | METH_KEYWORDS,
     "ResolvedReducer(engine, keep_hints, keep_any) -> a new result reducer for the engine."},
    {"_RestoreCResolvedReducer", TVB_FAST(PyRestoreReducer), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_RestoreCResolvedReducerImpl", TVB_FAST(PyRestoreImpl), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// Exec step.

// Slot 0 as the interface's table declares it.
PyObject *Impl_ReduceResolved(CResolvedReducerObject *self, PyObject *resolved, int skip, ReduceResolvedOpt *opt) {
  // Gives slot 0 the exact signature the interface declares. The object cast is valid because the
  // interface object is the first member of the implementation object, and a wrapper avoids
  // calling a function through a pointer of a different type.
  return ReduceResolved(reinterpret_cast<Self *>(self), resolved, skip, opt);
}

void SetUpTypes() {
  // Must run before the types are readied, since readying reads these slots and inherits whatever
  // is left unset.
  gReducerVtab.ReduceResolved = Base_ReduceResolved;
  PyTypeObject &b = CResolvedReducer_Type;
  // BASETYPE lets Python code derive from the interface. There is no GC flag because the object
  // holds only a table pointer and no references.
  b.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  b.tp_doc = "The result reducer's interface: ReduceResolved turns a resolved set into canonical entries.";
  b.tp_new = Base_new;
  b.tp_methods = kBaseMethods;

  gImplVtab.base.ReduceResolved = Impl_ReduceResolved;
  gImplVtab._Init = Init;
  gImplVtab.Clear = Clear;
  gImplVtab._IsAlwaysCanonicalKind = IsAlwaysCanonicalKind;
  gImplVtab._IsTypeHintKind = IsTypeHintKind;
  gImplVtab._AddToReducedSet = AddToReducedSet;
  gImplVtab._AddSingleToReducedSet = AddSingleToReducedSet;
  gImplVtab._ReduceGenerics = ReduceGenerics;
  gImplVtab._ReduceSpecializedList = ReduceSpecializedList;
  gImplVtab._AllSubscriptsSubset = AllSubscriptsSubset;
  gImplVtab._GetUnionChoices = GetUnionChoices;
  gImplVtab._GetClassNameOfClassOrInstance = GetClassNameOfClassOrInstance;
  gImplVtab._ReduceSpecialFormSingle = ReduceSpecialFormSingle;
  gImplVtab._ReduceTypeHintSingleResolved = ReduceTypeHintSingleResolved;
  gImplVtab._ReduceGenericSubscripts = ReduceGenericSubscripts;
  gImplVtab._ConvertSingleResolvedFromHint = ConvertSingleResolvedFromHint;
  PyTypeObject &t = CResolvedReducerImpl_Type;
  t.tp_base = &CResolvedReducer_Type;
  // BASETYPE is left out, which makes the class final: deriving from it in Python raises
  // TypeError. That is why its native slots can run directly, without looking for an override. The
  // GC flag goes with the traverse and clear functions below, as reducers can be part of reference
  // cycles.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "CResolvedReducerImpl(engine, keep_hints=False, keep_any=False): reduces resolved sets to canonical "
             "instance, class and definition entries.";
  t.tp_new = Impl_new;
  t.tp_init = Impl_init;
  t.tp_traverse = Impl_traverse;
  t.tp_clear = Impl_clear;
  t.tp_dealloc = Impl_dealloc;
  t.tp_methods = kImplMethods;
  t.tp_getset = kImplGetSets;
}

int BindKinds() {
  const namefacts::Imports &nf = gNf;
  // Copies the letters by value, so namefacts::Bind must have succeeded beforehand. The
  // initialiser is positional and every member is a char, so the order has to follow the
  // declaration of Kinds; swapping two entries would still compile and silently exchange two
  // kinds.
  gKinds = Kinds{*nf.kFunctionKind, *nf.kMethodKind,   *nf.kUnboundMethodKind, *nf.kClassKind,
                 *nf.kInstanceKind, *nf.kModuleKind,   *nf.kDefLineScopeKind,  *nf.kTypeHintKind,
                 *nf.kInferredTypeHintKind, *nf.kTypedLiteralKind};
  return 0;
}

// The modules loaded by name, in order; optional ones are parts of the engine
// that may not be installed (skipped when the module itself is missing).
struct LoadEntry {
  const char *name;
  bool optional;
};
const LoadEntry kLoadList[] = {
    {"operator", false},          {"sys", false},
    {"singleton", false},         {"vornbase.destroyable", false},
    {"vornbase.location", false}, {"vornbase.remoteclient", false},
    {"vornbase.pyutils", false},  {"tervan._quickreach", false},
    {"tervan.deducewalkers", false}, {"tervan.deduceframe", false},
    {"tervan.deducecore", false}, {"tervan.deducequirks", false},
    {"tervan.recencymap", false}, {"tervan.textkit", false},
    {"tervan.namefacts", false},  {"tervan.treeprobe", false},
    {"tervan.blockfact", false},
};


int LoadModules() {
  for (const LoadEntry &e : kLoadList) {
    // The import is made for its effect of loading the module. The reference is dropped further
    // down, as sys.modules normally keeps the module alive.
    PyObject *mod = PyImport_ImportModule(e.name);
    if (!mod) {
      if (e.optional && tvb::MissingModule(e.name)) {
        PyErr_Clear();
        continue;
      }
      return -1;
    }
    // The one module whose reference is kept: Py_XSETREF takes over the new reference and releases
    // one left from an earlier run.
    if (strcmp(e.name, "tervan.namefacts") == 0)
      Py_XSETREF(gNamefactsModule, mod);
    else
      Py_DECREF(mod);
  }
  return 0;
}

int Exec(PyObject *m) {
  const char *name = kFullName;
  // A borrowed reference: the global does not keep the module alive. The __reduce__ methods pass
  // it on when they name their restore functions.
  gModule = m;
  // 1. the common start
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  // The order of the steps matters because the imports in steps 4 and 5 can lead back to this
  // module while it is still executing. By then the module is registered, the factory published
  // and both types readied, so a module binding to it from there finds what it needs.
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  // 2. the factory, for the engine
  if (tvb::PublishFunction(m, "ResolvedReducer", tvb::FnPtr(&ResolvedReducer), ResolvedReducer_sig) < 0)
    return tvb::FailInit(name);
  // 3. the two classes
  SetUpTypes();
  // The interface is readied first because it is the implementation's tp_base.
  if (tvb::ReadyType(m, &CResolvedReducer_Type, &gReducerVtab) < 0 ||
      tvb::ReadyType(m, &CResolvedReducerImpl_Type, &gImplVtab) < 0)
    return tvb::FailInit(name);
  // 4. the classes the reducer handles, the kinds and the name functions
  if (deducecore::Bind(&gDc) < 0 || deduceframe::Bind(&gDf) < 0 || namefacts::Bind(&gNf) < 0 || BindKinds() < 0)
    return tvb::FailInit(name);
  // 5. the modules loaded by name
  if (LoadModules() < 0) return tvb::FailInit(name);
  // 6. the module functions
  if (PyModule_AddFunctions(m, kModuleMethods) < 0) return tvb::FailInit(name);
  return 0;
}

// The module uses multi-phase initialisation: the import system creates the module object from
// kDef and then runs Exec on it. A nonzero result from Exec makes the import fail.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kFullName,
                    "The result reducer: canonical instance, class and definition entries of resolved sets.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace impl

// ResolvedReducer(engine, keep_hints, keep_any): CResolvedReducerImpl(engine,
// keep_hints=bool, keep_any=bool).
PyObject *ResolvedReducer(PyObject *engine, int keep_hints, int keep_any, int) {
  // The unnamed last parameter is the skip_dispatch of the calling convention and has no effect
  // here.
  PyObject *args = PyTuple_Pack(1, engine);
  if (!args) return nullptr;
  // Any nonzero int becomes True: ResolvedReducer(engine, 5, 0) calls the class with
  // keep_hints=True and keep_any=False. The dict takes its own references to the two constants.
  PyObject *kw = Py_BuildValue("{sOsO}", "keep_hints", keep_hints ? Py_True : Py_False, "keep_any",
                               keep_any ? Py_True : Py_False);
  if (!kw) {
    Py_DECREF(args);
    return nullptr;
  }
  // Calling the type runs Impl_new and then Impl_init, so a reducer from the factory is set up the
  // same way as one constructed in Python. On failure r is null, and it is returned as it is after
  // the arguments are released.
  PyObject *r = PyObject_Call(reinterpret_cast<PyObject *>(&impl::CResolvedReducerImpl_Type), args, kw);
  Py_DECREF(args);
  Py_DECREF(kw);
  return r;
}

}  // namespace canonicalizer

// The suffix must equal the last part of the dotted module name, because the import system looks
// the function up by it. It only hands back the definition; no module content exists until Exec
// runs.
PyMODINIT_FUNC PyInit_canonicalize(void) { return PyModuleDef_Init(&canonicalizer::impl::kDef); }
