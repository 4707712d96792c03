// Test-only module: binds tervan.deducecore as every native importer does
// (deducecore::Bind from the shared declarations), reads fields by layout and
// calls the classes' slots with dispatch on, as other modules call them.
#include "host/deducecore/deducecore_api.h"

namespace {

// Gives Python tests a way into the native interface of deducecore: the functions unpack Python
// arguments, check the object's type and then read its struct fields or call a slot of its class.
// The bound types are shared in gDc, which deducecore::Bind fills on first use; a non-null
// coreType marks it as filled. Errors travel the usual way, as a null result with a Python
// exception set, so each step returns at once when the one before it gave null.
deducecore::Imports gDc;

// Binds on every call, unlike the other functions. The O format adds a reference to each type, so
// gDc keeps its own.
PyObject *Bound(PyObject *, PyObject *) {
  if (deducecore::Bind(&gDc) < 0) return nullptr;
  return Py_BuildValue("(OOOO)", gDc.evaluatorType, gDc.classDetailsType, gDc.typingType, gDc.coreType);
}

// Takes the type by reference to the pointer because that pointer may still be null when the call
// is made: Bind fills gDc inside, and a copy would keep the old null. Subclasses pass the check
// too. The result is the same object under another type, with no new reference.
template <class T>
T *As(PyObject *o, PyTypeObject *&type) {
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    PyErr_Format(PyExc_TypeError, "expected %.100s, got %.100s", type->tp_name, Py_TYPE(o)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<T *>(o);
}
deducecore::CDeduceCore *Core(PyObject *o) {
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  return As<deducecore::CDeduceCore>(o, gDc.coreType);
}

// Returns a new reference, which the N format of Py_BuildValue takes over. A null field becomes
// None, since Py_BuildValue would treat a null pointer as an error.
PyObject *N(PyObject *o) {
  o = o ? o : Py_None;
  Py_INCREF(o);
  return o;
}
// -2 counts as a failure only when an exception is set; without one it is returned as an ordinary
// number.
PyObject *FlagResult(int v) {
  if (v == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

// The engine's own fields, in layout order.
PyObject *CoreFields(PyObject *, PyObject *o) {
  auto *c = Core(o);
  if (!c) return nullptr;
  // Members are reached by their position in the struct, so the declared layout has to match the
  // real object for these values to make sense.
  return Py_BuildValue("(NNNNNNNN)", N(c->_fLocCache), N(c->_fSimpleConditionEvaluator),
                       N(c->_fTypingGenericSupport), N(c->fValueFinder), N(c->fLog), N(c->fAnalysisMgr),
                       N(c->_fLiteralSupport), N(c->_fSpecialCasedTypesSupport));
}

PyObject *ClassDetailsFields(PyObject *, PyObject *o) {
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  auto *d = As<deducecore::CClassDetails>(o, gDc.classDetailsType);
  if (!d) return nullptr;
  return Py_BuildValue("(NNNNN)", N(d->fDefinedScopeName), N(d->fPrimarySingle), N(d->fBaseDetailsList),
                       N(d->fOrderedTypeVars), N(d->fPyiOrderedTypeVars));
}

// NewContext(core[, end_time, ignore_cache]) by slot 3.
PyObject *NewContext(PyObject *, PyObject *args) {
  PyObject *o;
  double end_time = -1.0;
  int ignore = 0;
  if (!PyArg_ParseTuple(args, "O|di", &o, &end_time, &ignore)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  // The leading 2 is the number of optional values that follow. Calling with the core alone passes
  // a null pointer instead, which leaves both to the slot's defaults; giving only end_time still
  // sends ignore as 0.
  deducecore::NewContextOpt opt{2, end_time, ignore};
  return deducecore::CoreVtab(c)->NewContext(c, 0, PyTuple_GET_SIZE(args) > 1 ? &opt : nullptr);
}

// Resolve(core, term, ctx) by slot 4.
PyObject *Resolve(PyObject *, PyObject *args) {
  PyObject *o, *term, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &o, &term, &ctx)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  // One optional value is given, the context. The 0 passed before the struct in the call leaves
  // dispatch on.
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(c)->Resolve(c, term, 0, &opt);
}

// GetBlockFact(core, loc, scope, ctx) by slot 5.
PyObject *GetBlockFact(PyObject *, PyObject *args) {
  PyObject *o, *loc, *scope, *ctx;
  if (!PyArg_ParseTuple(args, "OOOO", &o, &loc, &scope, &ctx)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(c)->GetBlockFact(c, loc, scope, 0, &opt);
}

// GetLocForNameInImportNamespace(core, name, loc) by slot 6.
PyObject *GetLocForName(PyObject *, PyObject *args) {
  PyObject *o, *name, *loc;
  if (!PyArg_ParseTuple(args, "OOO", &o, &name, &loc)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  // The null pointer stands for no optional arguments.
  return deducecore::CoreVtab(c)->GetLocForNameInImportNamespace(c, name, loc, 0, nullptr);
}

// ReduceResolved(core, resolved, values_only) by slot 10.
PyObject *ReduceResolved(PyObject *, PyObject *args) {
  PyObject *o, *resolved;
  int values_only = 0;
  if (!PyArg_ParseTuple(args, "OO|i", &o, &resolved, &values_only)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  // The count 1 covers values_only alone; the last two members are just fillers.
  deducecore::ReduceResolvedOpt opt{1, values_only, 0, nullptr};
  return deducecore::CoreVtab(c)->ReduceResolved(c, resolved, 0, &opt);
}

// _TypeHintForResolved(core, resolved, loc, scope, ctx) by slot 11.
PyObject *TypeHintForResolved(PyObject *, PyObject *args) {
  PyObject *o, *resolved, *loc, *scope, *ctx;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &resolved, &loc, &scope, &ctx)) return nullptr;
  auto *c = Core(o);
  if (!c) return nullptr;
  // Here the context is a required argument, so it is passed directly and no options struct is
  // needed.
  return deducecore::CoreVtab(c)->_TypeHintForResolved(c, resolved, loc, scope, ctx, 0);
}

// EvaluateSimpleCondition(evaluator, loc, scope, condition, ctx) by slot 4.
PyObject *Evaluate(PyObject *, PyObject *args) {
  PyObject *o, *loc, *scope, *cond, *ctx;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &loc, &scope, &cond, &ctx)) return nullptr;
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  auto *e = As<deducecore::CSimpleConditionEvaluator>(o, gDc.evaluatorType);
  if (!e) return nullptr;
  // This slot returns a C int and not an object, so its error has to be recognized by FlagResult.
  return FlagResult(deducecore::EvaluatorVtab(e)->EvaluateSimpleCondition(e, loc, scope, cond, ctx, 0));
}

// SpecializeSingle(details, single) by slot 0.
PyObject *SpecializeSingle(PyObject *, PyObject *args) {
  PyObject *o, *single;
  if (!PyArg_ParseTuple(args, "OO", &o, &single)) return nullptr;
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  auto *d = As<deducecore::CClassDetails>(o, gDc.classDetailsType);
  if (!d) return nullptr;
  // The slot table is read straight from the object here, without a helper such as CoreVtab.
  return d->vtab->SpecializeSingle(d, single, 0);
}

// Returns null with the exception already set, so callers only have to pass the null on.
deducecore::CTypingGenericSupport *Typing(PyObject *o) {
  if (!gDc.coreType && deducecore::Bind(&gDc) < 0) return nullptr;
  return As<deducecore::CTypingGenericSupport>(o, gDc.typingType);
}

// Typing support slots: GetClassDetailsByName (5), _HintTextForLocation (7),
// IsSpecialForm (3), IsSingleResolvedAny (10).
PyObject *GetClassDetailsByName(PyObject *, PyObject *args) {
  PyObject *o, *loc, *name, *ctx;
  if (!PyArg_ParseTuple(args, "OOOO", &o, &loc, &name, &ctx)) return nullptr;
  auto *t = Typing(o);
  return t ? deducecore::TypingVtab(t)->GetClassDetailsByName(t, loc, name, ctx, 0) : nullptr;
}
PyObject *HintTextForLocation(PyObject *, PyObject *args) {
  PyObject *o, *hint, *loc, *scope, *ctx;
  if (!PyArg_ParseTuple(args, "OOOOO", &o, &hint, &loc, &scope, &ctx)) return nullptr;
  auto *t = Typing(o);
  return t ? deducecore::TypingVtab(t)->_HintTextForLocation(t, hint, loc, scope, ctx, 0) : nullptr;
}
PyObject *IsSpecialForm(PyObject *, PyObject *args) {
  PyObject *o, *term;
  if (!PyArg_ParseTuple(args, "OO", &o, &term)) return nullptr;
  auto *t = Typing(o);
  // FlagResult runs only for a valid object; otherwise the exception from Typing is kept.
  return t ? FlagResult(deducecore::TypingVtab(t)->IsSpecialForm(t, term, 0)) : nullptr;
}
PyObject *IsSingleResolvedAny(PyObject *, PyObject *args) {
  PyObject *o, *single, *ctx;
  if (!PyArg_ParseTuple(args, "OOO", &o, &single, &ctx)) return nullptr;
  auto *t = Typing(o);
  return t ? FlagResult(deducecore::TypingVtab(t)->IsSingleResolvedAny(t, single, 0, ctx, 0)) : nullptr;
}

// The flag decides what the second parameter holds: the object itself for METH_O, a tuple for
// METH_VARARGS. The entry with a null name ends the table.
PyMethodDef methods[] = {
    {"Bound", Bound, METH_NOARGS, nullptr},
    {"CoreFields", CoreFields, METH_O, nullptr},
    {"ClassDetailsFields", ClassDetailsFields, METH_O, nullptr},
    {"NewContext", NewContext, METH_VARARGS, nullptr},
    {"Resolve", Resolve, METH_VARARGS, nullptr},
    {"GetBlockFact", GetBlockFact, METH_VARARGS, nullptr},
    {"GetLocForName", GetLocForName, METH_VARARGS, nullptr},
    {"ReduceResolved", ReduceResolved, METH_VARARGS, nullptr},
    {"TypeHintForResolved", TypeHintForResolved, METH_VARARGS, nullptr},
    {"Evaluate", Evaluate, METH_VARARGS, nullptr},
    {"SpecializeSingle", SpecializeSingle, METH_VARARGS, nullptr},
    {"GetClassDetailsByName", GetClassDetailsByName, METH_VARARGS, nullptr},
    {"HintTextForLocation", HintTextForLocation, METH_VARARGS, nullptr},
    {"IsSpecialForm", IsSpecialForm, METH_VARARGS, nullptr},
    {"IsSingleResolvedAny", IsSingleResolvedAny, METH_VARARGS, nullptr},
    {nullptr}};

// The size -1 says that the module keeps its state in globals, here gDc, and so does not support
// several interpreters.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_dcimporter", nullptr, -1, methods};

}  // namespace

// The part after PyInit_ must equal the module name, or the import fails. Binding is left to the
// first call, so a failure of Bind shows there and not on import.
PyMODINIT_FUNC PyInit__dcimporter(void) { return PyModule_Create(&def); }
