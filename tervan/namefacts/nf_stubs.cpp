// Weak stand-ins for the scope-name and expression-text functions, so the
// module links and loads while that code is absent; the real definitions in
// this directory replace them at link time. Each stand-in raises
// NotImplementedError.
#include "tervan/namefacts/nf_internal.h"

#define NF_WEAK __attribute__((weak))

namespace namefacts {

namespace {
// Only sets the exception; the caller must still return its own failure value, or the interpreter
// would see a result together with a pending exception.
void Missing(const char *name) {
  PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", name);
}
}  // namespace

// Truth functions here fail with -2. A 0 would read as a plain "no" while the exception stayed
// pending.
NF_WEAK int IsFloat(PyObject *, int) {
  Missing("IsFloat");
  return -2;
}

NF_WEAK int IsDictLiteral(PyObject *, int) {
  Missing("IsDictLiteral");
  return -2;
}

NF_WEAK PyObject * JoinTwoScopeNames(PyObject *, PyObject *, int) {
  Missing("JoinTwoScopeNames");
  return nullptr;
}

NF_WEAK PyObject * GetSpecializedClassName(PyObject *, int) {
  Missing("GetSpecializedClassName");
  return nullptr;
}

NF_WEAK PyObject * ParentScopeName(PyObject *, int) {
  Missing("ParentScopeName");
  return nullptr;
}

NF_WEAK PyObject * LeafScopeName(PyObject *, int) {
  Missing("LeafScopeName");
  return nullptr;
}

NF_WEAK PyObject * ParentAndLeafScopeNames(PyObject *, int) {
  Missing("ParentAndLeafScopeNames");
  return nullptr;
}

NF_WEAK int IsInstanceScope(PyObject *, int) {
  Missing("IsInstanceScope");
  return -2;
}

NF_WEAK PyObject * SplitScopeNameFromSuffixes(PyObject *, int) {
  Missing("SplitScopeNameFromSuffixes");
  return nullptr;
}

NF_WEAK PyObject * SplitScopeNames(PyObject *, int) {
  Missing("SplitScopeNames");
  return nullptr;
}

NF_WEAK PyObject * AppendScopeSuffixes(PyObject *, PyObject *, PyObject *, int) {
  Missing("AppendScopeSuffixes");
  return nullptr;
}

// The parameter types must match the declaration from NF_FUNCTIONS exactly. They are part of a C++
// symbol name, so a different list would define another overload and leave the declared function
// without this fallback.
NF_WEAK PyObject * RemoveAllScopeSuffixes(PyObject *, int, RemoveAllScopeOpt *) {
  Missing("RemoveAllScopeSuffixes");
  return nullptr;
}

NF_WEAK PyObject * RemoveAllScopeIndicies(PyObject *, int, RemoveAllScopeOpt *) {
  Missing("RemoveAllScopeIndicies");
  return nullptr;
}

NF_WEAK PyObject * RemoveAllScopeNameSubscripts(PyObject *, int) {
  Missing("RemoveAllScopeNameSubscripts");
  return nullptr;
}

NF_WEAK PyObject * EnsureScopeNameIndicies(PyObject *, int) {
  Missing("EnsureScopeNameIndicies");
  return nullptr;
}

NF_WEAK PyObject * SpecializeScopeName(PyObject *, PyObject *, int) {
  Missing("SpecializeScopeName");
  return nullptr;
}

NF_WEAK int IsSingleScopeName(PyObject *, int) {
  Missing("IsSingleScopeName");
  return -2;
}

NF_WEAK int ScopeNameMatches(PyObject *, PyObject *, int) {
  Missing("ScopeNameMatches");
  return -2;
}

NF_WEAK PyObject * GetInstanceNameForClass(PyObject *, int) {
  Missing("GetInstanceNameForClass");
  return nullptr;
}

NF_WEAK PyObject * GetClassForInstanceName(PyObject *, int) {
  Missing("GetClassForInstanceName");
  return nullptr;
}

// -1 is the ordinary "not found" answer of a search, so failure needs the separate value -2.
NF_WEAK Py_ssize_t NonNestedFind(PyObject *, PyObject *, int, NonNestedFindOpt *) {
  Missing("NonNestedFind");
  return -2;
}

NF_WEAK Py_ssize_t NonNestedFindBytes(PyObject *, PyObject *, int, NonNestedFindOpt *) {
  Missing("NonNestedFindBytes");
  return -2;
}

NF_WEAK PyObject * NonNestedSplit(PyObject *, PyObject *, int, NonNestedSplitOpt *) {
  Missing("NonNestedSplit");
  return nullptr;
}

NF_WEAK PyObject * NonNestedSplitBytes(PyObject *, PyObject *, Py_ssize_t, Py_ssize_t, int, int) {
  Missing("NonNestedSplitBytes");
  return nullptr;
}

NF_WEAK PyObject * NonNestedSplitUnicode(PyObject *, PyObject *, Py_ssize_t, Py_ssize_t, int, int) {
  Missing("NonNestedSplitUnicode");
  return nullptr;
}

NF_WEAK PyObject * SplitTrailers(PyObject *, int) {
  Missing("SplitTrailers");
  return nullptr;
}

NF_WEAK PyObject * FullyScopedName(PyObject *, PyObject *, PyObject *, int) {
  Missing("FullyScopedName");
  return nullptr;
}

NF_WEAK CFullyScopedNameObject * FullyScopedForScopeName(PyObject *, PyObject *, int) {
  Missing("FullyScopedForScopeName");
  return nullptr;
}

NF_WEAK int IsSingleNameWithSuffixes(PyObject *, Py_ssize_t, int) {
  Missing("IsSingleNameWithSuffixes");
  return -2;
}

NF_WEAK int IsPrivateName(PyObject *, int) {
  Missing("IsPrivateName");
  return -2;
}

NF_WEAK int IsSemiPrivateName(PyObject *, int, IsSemiPrivateNameOpt *) {
  Missing("IsSemiPrivateName");
  return -2;
}

NF_WEAK PyObject * ObjectForStringLiteral(PyObject *, int) {
  Missing("ObjectForStringLiteral");
  return nullptr;
}

NF_WEAK int AllDotsInSlice(PyObject *, Py_ssize_t, Py_ssize_t, int) {
  Missing("AllDotsInSlice");
  return -2;
}

NF_WEAK int IsTupleLiteral(PyObject *, int) {
  Missing("IsTupleLiteral");
  return -2;
}

NF_WEAK Py_ssize_t NextMatchingTokTypeIndex(PyObject *, Py_ssize_t, int, NextMatchingTokTypeIndexOpt *) {
  Missing("NextMatchingTokTypeIndex");
  return -2;
}

// Fails with -1 and not -2, as the definition in nonnested.cpp does.
NF_WEAK Py_ssize_t _NonInlineNextNonNestedUtf8PtrIndex(const char *, Py_ssize_t, Py_ssize_t, int) {
  Missing("_NonInlineNextNonNestedUtf8PtrIndex");
  return -1;
}

NF_WEAK int IsAfterNameTok(const char *, Py_ssize_t, Py_ssize_t, int) {
  Missing("IsAfterNameTok");
  return -2;
}

NF_WEAK Py_ssize_t FindEndOfPossibleIndexSuffix(const char *, Py_ssize_t, Py_ssize_t, int) {
  Missing("FindEndOfPossibleIndexSuffix");
  return -2;
}

// Python-visible forms and body hook.
NF_WEAK PyMethodDef kScopeNameMethods[] = {{nullptr, nullptr, 0, nullptr}};
// Reports success, so that the module body carries on after the hook.
NF_WEAK int ExecScopeNames(PyObject *) { return 0; }

// The fully scoped name class, with value equality and hash over its three
// fields and a repr, until the scope-name code provides the full class.
namespace {
// Both conversions run before any field is touched, so a failed call leaves the object as it was.
// A second __init__ on the same object is fine, because Py_XSETREF stores the new value before it
// drops the old one.
int StubFsnInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "scope_name", "name", nullptr};
  PyObject *v[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, v) < 0) return -1;
  auto *o = reinterpret_cast<CFullyScopedNameObject *>(self);
  PyObject *sn = tk::AsStr(v[1]);
  if (!sn) return -1;
  PyObject *nm = tk::AsStr(v[2]);
  if (!nm) {
    Py_DECREF(sn);
    return -1;
  }
  // The parsed loc is borrowed and gets its own reference here; sn and nm are already new
  // references and are handed over to the fields.
  Py_INCREF(v[0]);
  Py_XSETREF(o->loc, v[0]);
  Py_XSETREF(o->scope_name, sn);
  Py_XSETREF(o->name, nm);
  return 0;
}
// Fields start as None, not null, so an object made by __new__ without __init__ can still be
// packed by StubFsnTuple, which does no null check.
PyObject *StubFsnNew(PyTypeObject *t, PyObject *, PyObject *) {
  PyObject *self = t->tp_alloc(t, 0);
  if (!self) return nullptr;
  auto *o = reinterpret_cast<CFullyScopedNameObject *>(self);
  Py_INCREF(Py_None); o->loc = Py_None;
  Py_INCREF(Py_None); o->scope_name = Py_None;
  Py_INCREF(Py_None); o->name = Py_None;
  return self;
}
// Frees through the object's actual type, so an instance of a Python subclass is released by the
// function that matches its allocation.
void StubFsnDealloc(PyObject *self) {
  auto *o = reinterpret_cast<CFullyScopedNameObject *>(self);
  Py_CLEAR(o->loc);
  Py_CLEAR(o->scope_name);
  Py_CLEAR(o->name);
  Py_TYPE(self)->tp_free(self);
}
PyObject *StubFsnTuple(PyObject *self) {
  auto *o = reinterpret_cast<CFullyScopedNameObject *>(self);
  return PyTuple_Pack(3, o->loc, o->scope_name, o->name);
}
// Hashes the same tuple that StubFsnCompare compares, which keeps equal objects at equal hashes.
// An unhashable loc makes this fail with -1 and the TypeError of that item.
Py_hash_t StubFsnHash(PyObject *self) {
  PyObject *t = StubFsnTuple(self);
  if (!t) return -1;
  Py_hash_t h = PyObject_Hash(t);
  Py_DECREF(t);
  return h;
}
// Only == and != are answered, and only when b is an instance of a's type. With a subclass
// instance on the left and a base instance on the right this gives NotImplemented, and Python then
// asks the other operand, where the check passes.
PyObject *StubFsnCompare(PyObject *a, PyObject *b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, Py_TYPE(a))) Py_RETURN_NOTIMPLEMENTED;
  // tb is made only if ta was, and r only if both were, so a failure at either step ends in a null
  // r with its exception set.
  PyObject *ta = StubFsnTuple(a), *tb = ta ? StubFsnTuple(b) : nullptr;
  PyObject *r = tb ? PyObject_RichCompare(ta, tb, op) : nullptr;
  Py_XDECREF(ta);
  Py_XDECREF(tb);
  return r;
}
PyMemberDef kStubFsnMembers[] = {
    {"loc", T_OBJECT, offsetof(CFullyScopedNameObject, loc), READONLY, nullptr},
    {"scope_name", T_OBJECT, offsetof(CFullyScopedNameObject, scope_name), READONLY, nullptr},
    {"name", T_OBJECT, offsetof(CFullyScopedNameObject, name), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
}  // namespace

// PyVarObject_HEAD_INIT ends in its own comma, which is why none follows it. The type pointer is
// null here, so the class has to go through PyType_Ready before use.
NF_WEAK PyTypeObject CFullyScopedName_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CFullyScopedName",
    .tp_basicsize = sizeof(CFullyScopedNameObject),
    .tp_dealloc = StubFsnDealloc,
    .tp_hash = StubFsnHash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_richcompare = StubFsnCompare,
    .tp_members = kStubFsnMembers,
    .tp_init = StubFsnInit,
    .tp_new = StubFsnNew,
};

}  // namespace namefacts
