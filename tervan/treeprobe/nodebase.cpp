// Node base class CNode (fields, child access, state name, representation),
// the node class record CNodeClassInfo, the type objects of every node class
// and the helpers the other files share.
#include "tervan/treeprobe/tp_methods.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace treeprobe {

// Builds the shared native base of a family of Python tree-node classes: node fields, child and
// text access, pickling and garbage collection. A native call goes through the node's method
// table, and the implementation behind it first looks for a Python override unless told to skip
// that step; the Python-visible wrappers enter the same table with the skip set. NodeNew picks the
// table from the nearest native base class, so tables must be registered before nodes are made.
// InitNodeTypes fills the type objects from one table of rows and has to run before the types are
// readied. Errors travel as a set Python exception plus a null, -1, -2 or 0 result, depending on
// the return type.
PyObject *gModule = nullptr;
PyObject *gKeywordLiteralNames = nullptr;
PyObject *gJoinTokens = nullptr;
namefacts::Imports gNf;

// Gives each listed class only an empty type object. Name, base, size and flags are filled in
// later by InitNodeTypes from the class's row in kNodeTypeRows, so a new class needs an entry in
// both places.
#define TP_DEFINE_TYPE_(name) PyTypeObject name##_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
TP_NODE_CLASSES(TP_DEFINE_TYPE_)
#undef TP_DEFINE_TYPE_

CNodeVtab gCNodeVtab;

// ---------------------------------------------------------------------------
// Errors and small helpers.

PyObject *NotSubscriptable() {
  // The wording matches the interpreter's own message for the same operation on None. The null
  // result lets a caller raise and leave in one statement, as ChildAt does.
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
  return nullptr;
}
PyObject *NoLen() {
  PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
  return nullptr;
}
PyObject *NotIterable() {
  PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
  return nullptr;
}
PyObject *NoneHasNoAttr(const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return nullptr;
}
PyObject *CannotConvert(PyObject *obj, PyTypeObject *to) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, to->tp_name);
  return nullptr;
}
PyObject *IndexOutOfRange() {
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  return nullptr;
}

// Returns 0 if the argument is acceptable and -1 with TypeError set otherwise. Instances of
// subclasses pass; None passes only when none_ok is set.
int CheckArg(PyObject *obj, PyTypeObject *type, const char *argname, bool none_ok) {
  if ((none_ok && obj == Py_None) || PyObject_TypeCheck(obj, type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// Indexes like a Python list and returns a new reference. With 3 children, -1 becomes 2, while -4
// becomes -1 and raises IndexError, as does 3. The size macro does no type check, so this relies
// on fChildren being either None or a real list.
PyObject *ChildAt(CNodeObject *n, Py_ssize_t i) {
  if (n->fChildren == Py_None) return NotSubscriptable();
  Py_ssize_t len = PyList_GET_SIZE(n->fChildren);
  if (i < 0) i += len;
  if (i < 0 || i >= len) return IndexOutOfRange();
  return NewRef(PyList_GET_ITEM(n->fChildren, i));
}

// ChildAt hands over an owned reference, so a child that fails the type check has to be released
// before null is returned.
PyObject *TypedChildAt(CNodeObject *n, Py_ssize_t i, PyTypeObject *type) {
  PyObject *c = ChildAt(n, i);
  if (c && CheckTyped(c, type) < 0) Py_CLEAR(c);
  return c;
}

// -1 marks the error, which a real length cannot be. Unlike GetChildCount, which reports 0 for a
// node without a child list, this raises TypeError.
Py_ssize_t ChildLen(CNodeObject *n) {
  if (n->fChildren == Py_None) {
    NoLen();
    return -1;
  }
  return PyList_GET_SIZE(n->fChildren);
}

// Returns a borrowed reference that lives only as long as the child keeps its text; a caller that
// hands it on must take its own reference, as GetChildTextImpl does.
PyObject *ChildTextOf(PyObject *child) {
  if (child == Py_None) return NoneHasNoAttr("fText");
  if (!IsNode(child)) return CannotConvert(child, &CNode_Type);
  return N(child)->fText;
}

// More lenient than ChildAt at the upper end: a missing list or an index past the end gives None
// rather than an error. The upper test runs before negative indexes are shifted, so with 3
// children 3 gives None, -1 reads child 2, and -4 becomes -1 and raises IndexError. The result is
// borrowed.
PyObject *ChildText(CNodeObject *n, Py_ssize_t i) {
  Py_ssize_t len = Count(n);
  if (n->fChildren == Py_None || i >= len) return Py_None;
  if (i < 0) i += len;
  if (i < 0) return IndexOutOfRange();
  return ChildTextOf(PyList_GET_ITEM(n->fChildren, i));
}

bool TextEquals(PyObject *a, PyObject *b) {
  // Identity comes first so that None equals None. After that, a pair in which either side is not
  // a string counts as different and raises nothing.
  if (a == b) return true;
  if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
  return PyUnicode_Compare(a, b) == 0;
}

namespace {
// Finds the C function behind a builtin bound method or a method descriptor. Anything else, such
// as a function written in Python, gives null and so cannot be equal to a native implementation.
void *UnderlyingCFunction(PyObject *attr) {
  if (PyCFunction_Check(attr)) return reinterpret_cast<void *>(PyCFunction_GET_FUNCTION(attr));
  if (Py_IS_TYPE(attr, &PyMethodDescr_Type)) return reinterpret_cast<void *>(
      reinterpret_cast<PyMethodDescrObject *>(attr)->d_method->ml_meth);
  return nullptr;
}
}  // namespace

// Returns 0 if the method is not overridden, in which case *out is untouched and the caller runs
// its native code. Returns 1 if the lookup or the override decided the outcome; *out is then an
// owned result, or null with an exception set. The args leave out self, because the attribute is
// looked up on the instance and comes back bound.
int CallOverride(PyObject *self, PyTypeObject *native_type, const char *name, void *impl, PyObject *const *args,
                 size_t nargs, PyObject **out) {
  // Static types cannot carry a method defined in a Python class body, so the attribute lookup is
  // spared for their instances.
  if (!PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HEAPTYPE)) return 0;
  PyObject *attr = PyObject_GetAttr(self, S(name));
  if (!attr) {
    *out = nullptr;
    return 1;
  }
  // The lookup led back to the very wrapper whose native code is asking, so there is no override.
  // Calling it anyway would only take a detour through Python to reach the same code.
  if (UnderlyingCFunction(attr) == impl) {
    Py_DECREF(attr);
    return 0;
  }
  (void)native_type;
  *out = PyObject_Vectorcall(attr, args, nargs, nullptr);
  Py_DECREF(attr);
  return 1;
}

// Consumes the reference. Yields 0 or 1 for the truth value and -2 for an error, whether the
// override itself failed (null) or its result could not be tested.
int OverrideTruth(PyObject *r) {
  if (!r) return -2;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t < 0 ? -2 : t;
}

int OverrideInt(PyObject *r) {
  if (!r) return -2;
  int v;
  int rc = tvb::AsInt(r, &v);
  Py_DECREF(r);
  return rc < 0 ? -2 : v;
}

// Takes ownership of state and lets a null state through, so callers can pass a freshly built
// tuple directly without checking whether building it failed.
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state) {
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, restore_name, self, state);
  Py_DECREF(state);
  return r;
}

// ---------------------------------------------------------------------------
// The native method table of each node class.

namespace {
std::unordered_map<PyTypeObject *, void *> &VtabMap() {
  // Built on first use, so a registration finds a constructed map no matter in which order static
  // objects are initialised.
  static std::unordered_map<PyTypeObject *, void *> m;
  return m;
}
}  // namespace

// The table is stored untyped, but NodeNew later reads it as a CNodeVtab, so a derived class's
// table has to begin with that layout. Registering a type again replaces its entry. The pointer is
// kept, not the contents, so the table must outlive the nodes that use it.
void RegisterNodeVtab(PyTypeObject *type, void *vtab) { VtabMap()[type] = vtab; }

// Walks the tp_base chain to the nearest static class with a registered table. A Python subclass
// of CPassStmt thus gets the table of CPassStmt if there is one, else that of CStmt, else that of
// CNode.
void *NodeVtabFor(PyTypeObject *type) {
  auto &m = VtabMap();
  for (PyTypeObject *t = type; t; t = t->tp_base) {
    if (PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) continue;
    auto it = m.find(t);
    if (it != m.end()) return it->second;
  }
  return &gCNodeVtab;
}

namespace {
// The class whose native method table a node of `type` gets.
PyTypeObject *VtabClass(PyTypeObject *type) {
  auto &m = VtabMap();
  for (PyTypeObject *t = type; t; t = t->tp_base)
    if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && m.count(t)) return t;
  return &CNode_Type;
}

// A Python class deriving from two node classes whose tables differ (say
// CStmt and CExpression) would give its nodes a table that lacks slots its
// other base promises: refused when such a node is made.
int CheckVtabConflict(PyTypeObject *type) {
  // A static class has a single line of bases and cannot conflict. For Python classes the whole
  // MRO matters, because the tp_base walk in VtabClass follows just one of several bases.
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || !type->tp_mro) return 0;
  PyTypeObject *own = VtabClass(type);
  auto &m = VtabMap();
  PyObject *mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
    auto *b = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
    // Each registered native class in the MRO must be the chosen class or one of its bases. With
    // tables for both CStmt and CExpression, class X(CStmt, CExpression) gets the CStmt table, and
    // CStmt is not a subtype of CExpression, so X is refused. A plain subclass of CStmt passes,
    // since CNode is a base of CStmt.
    if (!PyType_HasFeature(b, Py_TPFLAGS_HEAPTYPE) && m.count(b) && !PyType_IsSubtype(own, b)) {
      PyErr_Format(PyExc_TypeError, "multiple bases have vtable conflict: '%.200s' and '%.200s'", own->tp_name,
                   b->tp_name);
      return -1;
    }
  }
  return 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// CNode native methods.

namespace {

// Declared ahead because the implementations below pass these wrappers' addresses to CallOverride,
// while the wrappers in turn reach the implementations through the method table.
PyObject *PyGetChildCount(PyObject *self, PyObject *);
PyObject *PyGetChildText(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyGetChild(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyGetStateName(PyObject *self, PyObject *);
PyObject *PyDoesChildTextMatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// With skip_dispatch set, the override lookup is left out. The Python wrappers need that: an
// override that calls super().GetChildCount() would otherwise be found again and recurse without
// end.
Py_ssize_t GetChildCountImpl(CNodeObject *self, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &CNode_Type, "GetChildCount", reinterpret_cast<void *>(PyGetChildCount), nullptr,
                     0, &r)) {
      // A failed override yields 0 with the exception still set, so a native caller has to check
      // PyErr_Occurred to tell it from a node without children.
      if (!r) return 0;
      Py_ssize_t v;
      int rc = tvb::AsSsize(r, &v);
      Py_DECREF(r);
      return rc < 0 ? 0 : v;
    }
  }
  return Count(self);
}

// The underscored form does no override lookup, so native code gets the stored count even for
// Python subclasses.
Py_ssize_t _GetChildCountImpl(CNodeObject *self) { return Count(self); }

PyObject *GetChildTextImpl(CNodeObject *self, Py_ssize_t child_i, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r, *arg = PyLong_FromSsize_t(child_i);
    if (!arg) return nullptr;
    int found = CallOverride(O(self), &CNode_Type, "GetChildText", reinterpret_cast<void *>(PyGetChildText), &arg,
                             1, &r);
    Py_DECREF(arg);
    if (found) return r;
  }
  // ChildText lends its result, whereas this method gives its caller an owned reference, just as
  // the override path does.
  PyObject *t = ChildText(self, child_i);
  return t ? NewRef(t) : nullptr;
}

PyObject *_GetChildTextImpl(CNodeObject *self, Py_ssize_t i) { return _GetChildText(self, i, &CNode_Type); }

PyObject *GetChildImpl(CNodeObject *self, int32_t child_i, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r, *arg = PyLong_FromLong(child_i);
    if (!arg) return nullptr;
    int found = CallOverride(O(self), &CNode_Type, "GetChild", reinterpret_cast<void *>(PyGetChild), &arg, 1, &r);
    Py_DECREF(arg);
    if (found) {
      // An override may return anything, but native callers treat the result as a node, so a wrong
      // type is turned into an error here.
      if (r && CheckTyped(r, &CNode_Type) < 0) Py_CLEAR(r);
      return r;
    }
  }
  // An index past the end gives None, and so does a missing child list. Negative indexes go on to
  // TypedChildAt, where they count from the end and raise IndexError if they reach too far: with 2
  // children, 2 gives None but -3 raises.
  if (self->fChildren == Py_None || child_i >= Count(self)) return NoneRef();
  return TypedChildAt(self, child_i, &CNode_Type);
}

PyObject *GetStateNameImpl(CNodeObject *self, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &CNode_Type, "GetStateName", reinterpret_cast<void *>(PyGetStateName), nullptr, 0,
                     &r))
      return r;
  }
  // The name in the class record wins. Only a node without a record falls back to the name of its
  // Python type, without the module part.
  if (self->fClsInfo != Py_None) return NewRef(reinterpret_cast<CNodeClassInfoObject *>(self->fClsInfo)->fName);
  return PyType_GetName(Py_TYPE(self));
}

// Returns 1 on the first child whose text equals the given one, 0 if there is none and -2 on
// error. Children are tested in order, so a None child raises if it comes before the match and
// goes unnoticed after it.
int DoesChildTextMatchImpl(CNodeObject *self, PyObject *text, int skip_dispatch) {
  if (!skip_dispatch && MayOverride(self)) {
    PyObject *r;
    if (CallOverride(O(self), &CNode_Type, "_DoesChildTextMatch", reinterpret_cast<void *>(PyDoesChildTextMatch),
                     &text, 1, &r))
      return OverrideTruth(r);
  }
  Py_ssize_t n = Count(self);
  // The count is read again on each pass so that the unchecked list access stays within the list's
  // present size, while n keeps the loop from following a list that grows.
  for (Py_ssize_t i = 0; i < n && i < Count(self); i++) {
    PyObject *t = ChildTextOf(PyList_GET_ITEM(self->fChildren, i));
    if (!t) return -2;
    if (TextEquals(t, text)) return 1;
  }
  return 0;
}

// Python-visible forms.

PyObject *PyGetChildCount(PyObject *self, PyObject *) {
  Py_ssize_t n = N(self)->vtab->GetChildCount(N(self), 1);
  // Zero is also a valid count, so only a pending exception marks failure.
  if (n == 0 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(n);
}

PyObject *PyGetChildText(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"child_i", nullptr};
  PyObject *a[1];
  Py_ssize_t i;
  if (tvb::ParseArgs("GetChildText", args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsSsize(a[0], &i) < 0)
    return nullptr;
  return N(self)->vtab->GetChildText(N(self), i, 1);
}

PyObject *PyGetChild(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"child_i", nullptr};
  PyObject *a[1];
  int i;
  if (tvb::ParseArgs("GetChild", args, nargs, kwnames, kw, 1, 1, a) < 0 || tvb::AsInt(a[0], &i) < 0)
    return nullptr;
  // The call still goes through the table, so a derived class's native entry is used; the 1 only
  // turns off the search for a Python override.
  return N(self)->vtab->GetChild(N(self), i, 1);
}

PyObject *PyGetStateName(PyObject *self, PyObject *) { return N(self)->vtab->GetStateName(N(self), 1); }

PyObject *PyDoesChildTextMatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_DoesChildTextMatch", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      CheckArg(a[0], &PyUnicode_Type, "text") < 0)
    return nullptr;
  return TruthResult(N(self)->vtab->_DoesChildTextMatch(N(self), a[0], 1));
}

// Type slots shared by every node class.

PyObject *NodeNew(PyTypeObject *type, PyObject *, PyObject *) {
  // Checked before allocation, so a refused class leaves nothing to undo.
  if (CheckVtabConflict(type) < 0) return nullptr;
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  CNodeObject *n = N(o);
  n->vtab = static_cast<CNodeVtab *>(NodeVtabFor(type));
  // From here on the fields hold None rather than null. Py_SETREF in NodeInit and NodeSetState
  // relies on this because it releases the old value unconditionally, and Restore relies on it
  // because it makes nodes without running __init__.
  PyObject **fields[] = {&n->fChildren, &n->fText, &n->fContext, &n->fClsInfo, &n->fNextFree};
  for (PyObject **f : fields) *f = NoneRef();
  return o;
}

int NodeInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"cls_info", nullptr};
  PyObject *a[1] = {nullptr};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 0, 1, a) < 0) return -1;
  PyObject *info = a[0] ? a[0] : Py_None;
  if (CheckArg(info, &CNodeClassInfo_Type, "cls_info") < 0) return -1;
  CNodeObject *n = N(self);
  // Calling __init__ on a used node resets it completely: text, children, context and free-list
  // link go back to None, and only the class record comes from the argument.
  Py_SETREF(n->fText, NoneRef());
  Py_SETREF(n->fChildren, NoneRef());
  Py_SETREF(n->fContext, NoneRef());
  Py_SETREF(n->fClsInfo, NewRef(info));
  Py_SETREF(n->fNextFree, NoneRef());
  return 0;
}

// fText is left out because a plain string refers to no other objects and cannot be part of a
// cycle. A node and its class record can form one: fClsInfo leads to the record, and the record's
// fFirstFree can lead back.
int NodeTraverse(PyObject *self, visitproc visit, void *arg) {
  CNodeObject *n = N(self);
  Py_VISIT(n->fChildren);
  Py_VISIT(n->fContext);
  Py_VISIT(n->fClsInfo);
  Py_VISIT(n->fNextFree);
  return 0;
}

int NodeClear(PyObject *self) {
  CNodeObject *n = N(self);
  // The fields are reset to None rather than null, so code that still reaches the node while a
  // cycle is being broken finds valid objects.
  Py_XSETREF(n->fChildren, NoneRef());
  Py_XSETREF(n->fContext, NoneRef());
  Py_XSETREF(n->fClsInfo, NoneRef());
  Py_XSETREF(n->fNextFree, NoneRef());
  return 0;
}

// Free lists and trees can be long chains of nodes: the trashcan keeps their
// release off the C stack.
void NodeDealloc(PyObject *self) {
  // Untracking comes first: the collector must not traverse a node whose fields are being released
  // or whose release the trashcan has put off.
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, NodeDealloc)
  CNodeObject *n = N(self);
  Py_CLEAR(n->fChildren);
  Py_CLEAR(n->fText);
  Py_CLEAR(n->fContext);
  Py_CLEAR(n->fClsInfo);
  Py_CLEAR(n->fNextFree);
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

PyObject *NodeRepr(PyObject *self) {
  // Override lookup is left on here, so a GetStateName written in Python shows up in the repr. A
  // CPassStmt without a class record prints as "<class 'tervan.treeprobe.CPassStmt'>: CPassStmt".
  PyObject *name = N(self)->vtab->GetStateName(N(self), 0);
  if (!name) return nullptr;
  PyObject *r = PyUnicode_FromFormat("%R: %S", reinterpret_cast<PyObject *>(Py_TYPE(self)), name);
  Py_DECREF(name);
  return r;
}

PyObject *NodeReduce(PyObject *self, PyObject *) {
  // Pickling a tree nests one level deeper for each generation of children, so the stack is
  // checked at every node saved.
  if (StackCheck(" while saving a tree")) return nullptr;
  CNodeObject *n = N(self);
  // The order of the five values is a contract with NodeSetState, which picks them out by
  // position.
  return Reduce(self, "_RestoreCNode",
                PyTuple_Pack(5, n->fChildren, n->fText, n->fContext, n->fClsInfo, n->fNextFree));
}

// Everything is validated before the first field is stored, so a rejected state leaves the node as
// it was. The list and string checks matter because the size and item macros used elsewhere do not
// check types. The context, item 2, may be any object.
PyObject *NodeSetState(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 5) {
    PyErr_SetString(PyExc_ValueError, "invalid state of a node");
    return nullptr;
  }
  PyObject *ch = PyTuple_GET_ITEM(state, 0), *text = PyTuple_GET_ITEM(state, 1);
  PyObject *info = PyTuple_GET_ITEM(state, 3), *next = PyTuple_GET_ITEM(state, 4);
  if ((ch != Py_None && !PyList_Check(ch)) || (text != Py_None && !PyUnicode_Check(text)) ||
      CheckTyped(info, &CNodeClassInfo_Type) < 0 || CheckTyped(next, &CNode_Type) < 0) {
    // The list and string tests fail without setting an exception, whereas CheckTyped may have set
    // its own; the general message fills in only where there is none yet.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "invalid state of a node");
    return nullptr;
  }
  CNodeObject *n = N(self);
  Py_SETREF(n->fChildren, NewRef(ch));
  Py_SETREF(n->fText, NewRef(text));
  Py_SETREF(n->fContext, NewRef(PyTuple_GET_ITEM(state, 2)));
  Py_SETREF(n->fClsInfo, NewRef(info));
  Py_SETREF(n->fNextFree, NewRef(next));
  Py_RETURN_NONE;
}

// Read-only, so Python code cannot replace a field with an object of a type the native code does
// not expect.
PyMemberDef kNodeMembers[] = {
    {"fChildren", T_OBJECT, offsetof(CNodeObject, fChildren), READONLY, nullptr},
    {"fText", T_OBJECT, offsetof(CNodeObject, fText), READONLY, nullptr},
    {"fContext", T_OBJECT, offsetof(CNodeObject, fContext), READONLY, nullptr},
    {"fClsInfo", T_OBJECT, offsetof(CNodeObject, fClsInfo), READONLY, nullptr},
    {"fNextFree", T_OBJECT, offsetof(CNodeObject, fNextFree), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kNodeMethods[] = {
    {"GetChildCount", PyGetChildCount, METH_NOARGS, " Get number of children; returns 0 if fChildren is None "},
    {"GetChildText", TP_FASTCALL(PyGetChildText), nullptr},
    {"GetChild", TP_FASTCALL(PyGetChild), nullptr},
    {"GetStateName", PyGetStateName, METH_NOARGS, nullptr},
    {"_DoesChildTextMatch", TP_FASTCALL(PyDoesChildTextMatch), nullptr},
    {"__reduce__", NodeReduce, METH_NOARGS, nullptr},
    {"__setstate__", NodeSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// CNodeClassInfo.

PyObject *InfoNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(o);
  // Valid placeholders are needed even before __init__, since Restore goes straight from tp_new to
  // __setstate__.
  r->fCls = NoneRef();
  r->fNodeType = 0;
  r->fName = NoneRef();
  r->fFirstFree = NoneRef();
  return o;
}

int InfoInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"cls", "nodetype", "name", nullptr};
  PyObject *a[3];
  int nodetype;
  // All three arguments are required, and they are checked before any field changes. The name may
  // be None. A successful call also empties the free list by resetting fFirstFree.
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0 || tvb::AsInt(a[1], &nodetype) < 0) return -1;
  if (a[2] != Py_None && !PyUnicode_Check(a[2])) {
    tvb::RaiseExpected("unicode", a[2]);
    return -1;
  }
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  Py_SETREF(r->fCls, NewRef(a[0]));
  r->fNodeType = nodetype;
  Py_SETREF(r->fName, NewRef(a[2]));
  Py_SETREF(r->fFirstFree, NoneRef());
  return 0;
}

// fName is a string or None and cannot close a cycle, so it is not visited. fFirstFree is, because
// a node on that list can refer back to this record.
int InfoTraverse(PyObject *self, visitproc visit, void *arg) {
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  Py_VISIT(r->fCls);
  Py_VISIT(r->fFirstFree);
  return 0;
}

int InfoClear(PyObject *self) {
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  Py_XSETREF(r->fCls, NoneRef());
  Py_XSETREF(r->fFirstFree, NoneRef());
  return 0;
}

void InfoDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  Py_CLEAR(r->fCls);
  Py_CLEAR(r->fName);
  Py_CLEAR(r->fFirstFree);
  Py_TYPE(self)->tp_free(self);
}

PyObject *InfoReduce(PyObject *self, PyObject *) {
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  // Four values in the order that InfoSetState unpacks: class, node type as a C int, name, first
  // free node.
  return Reduce(self, "_RestoreCNodeClassInfo", Py_BuildValue("(OiOO)", r->fCls, r->fNodeType, r->fName,
                                                              r->fFirstFree));
}

PyObject *InfoSetState(PyObject *self, PyObject *state) {
  PyObject *cls, *name, *first;
  int nodetype;
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4) {
    PyErr_SetString(PyExc_ValueError, "invalid state of a node class record");
    return nullptr;
  }
  cls = PyTuple_GET_ITEM(state, 0);
  name = PyTuple_GET_ITEM(state, 2);
  first = PyTuple_GET_ITEM(state, 3);
  // All checks precede the stores below, so a bad state leaves the record unchanged.
  if (tvb::AsInt(PyTuple_GET_ITEM(state, 1), &nodetype) < 0 || CheckTyped(first, &CNode_Type) < 0) return nullptr;
  if (name != Py_None && !PyUnicode_Check(name)) {
    tvb::RaiseExpected("unicode", name);
    return nullptr;
  }
  auto *r = reinterpret_cast<CNodeClassInfoObject *>(self);
  Py_SETREF(r->fCls, NewRef(cls));
  r->fNodeType = nodetype;
  Py_SETREF(r->fName, NewRef(name));
  Py_SETREF(r->fFirstFree, NewRef(first));
  Py_RETURN_NONE;
}

PyMethodDef kInfoMethods[] = {
    {"__reduce__", InfoReduce, METH_NOARGS, nullptr},
    {"__setstate__", InfoSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Unpickling: _RestoreXxx(cls, state) makes cls.__new__(cls) and hands the
// state to its __setstate__.

PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *base) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The class must descend from the expected base: its tp_new is called directly below, and an
  // unrelated class would produce an object with another layout.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), base)) {
    PyErr_Format(PyExc_TypeError, "%s: %.200R is not a subclass of %.200s", fname, a[0], base->tp_name);
    return nullptr;
  }
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  // Creates the object without running __init__; the fields hold the defaults from tp_new until
  // __setstate__ replaces them.
  PyObject *self = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!self) return nullptr;
  // Looked up by name, so a Python subclass can supply its own __setstate__. Its return value is
  // dropped.
  PyObject *r = PyObject_CallMethodOneArg(self, S("__setstate__"), a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

// For CNode this produces PyRestoreCNode, which reports errors as "_RestoreCNode" and accepts
// subclasses of CNode_Type. The generated names have to agree with kNodeBaseFunctions and with the
// strings passed to Reduce.
#define TP_RESTORE_FN_(cls)                                                                    \
  PyObject *PyRestore##cls(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kw) { \
    return Restore(args, nargs, kw, "_Restore" #cls, &cls##_Type);                             \
  }
TP_RESTORE_FN_(CNode)
TP_RESTORE_FN_(CNodeClassInfo)
TP_RESTORE_FN_(CNodeFactory)
TP_RESTORE_FN_(CArgInfo)
TP_RESTORE_FN_(CAsName)
TP_RESTORE_FN_(CNodeToTextConverter)
#undef TP_RESTORE_FN_

// ---------------------------------------------------------------------------
// The node classes: name, base, whether closed to subclassing.

struct NodeTypeRow {
  PyTypeObject *type;
  const char *name;
  PyTypeObject *base;
  bool closed;
};

// A base's row stands before the rows that derive from it, and no closed class serves as a base;
// keep both true when adding rows.
const NodeTypeRow kNodeTypeRows[] = {
    {&CNode_Type, "CNode", nullptr, false},
    {&CExpression_Type, "CExpression", &CNode_Type, false},
    {&CStmt_Type, "CStmt", &CNode_Type, false},
    {&CAtom_Type, "CAtom", &CExpression_Type, false},
    {&COperatorExpression_Type, "COperatorExpression", &CExpression_Type, false},
    {&CIfElseExpression_Type, "CIfElseExpression", &CExpression_Type, false},
    {&CStarExpression_Type, "CStarExpression", &CExpression_Type, false},
    {&CTestListStarExpr_Type, "CTestListStarExpr", &CExpression_Type, false},
    {&CNamedExpr_Type, "CNamedExpr", &CExpression_Type, true},
    {&CFactorExpr_Type, "CFactorExpr", &CExpression_Type, false},
    {&CPower_Type, "CPower", &CExpression_Type, true},
    {&CAtomExpr_Type, "CAtomExpr", &CExpression_Type, false},
    {&CTrailer_Type, "CTrailer", &CNode_Type, false},
    {&CLambdaExpr_Type, "CLambdaExpr", &CExpression_Type, false},
    {&CYieldExpr_Type, "CYieldExpr", &CExpression_Type, false},
    {&CYieldArg_Type, "CYieldArg", &CNode_Type, false},
    {&CDottedName_Type, "CDottedName", &CExpression_Type, false},
    {&CNameLiteral_Type, "CNameLiteral", &CExpression_Type, false},
    {&CKeywordLiteral_Type, "CKeywordLiteral", &CExpression_Type, false},
    {&CStringLiteral_Type, "CStringLiteral", &CExpression_Type, false},
    {&CNumberLiteral_Type, "CNumberLiteral", &CExpression_Type, false},
    {&CTestExpr_Type, "CTestExpr", &CExpression_Type, false},
    {&CBinaryOp_Type, "CBinaryOp", &CNode_Type, false},
    {&CListmakerNode_Type, "CListmakerNode", &CNode_Type, false},
    {&CCompForNode_Type, "CCompForNode", &CNode_Type, false},
    {&CParametersNode_Type, "CParametersNode", &CNode_Type, false},
    {&CDefiningArglistNode_Type, "CDefiningArglistNode", &CNode_Type, false},
    {&CFunctionParameterDef_Type, "CFunctionParameterDef", &CNode_Type, true},
    {&CUsedArglistNode_Type, "CUsedArglistNode", &CNode_Type, false},
    {&CSingleUsedArgumentNode_Type, "CSingleUsedArgumentNode", &CNode_Type, true},
    {&CExprStmt_Type, "CExprStmt", &CStmt_Type, false},
    {&CAnnotatedAssignNode_Type, "CAnnotatedAssignNode", &CNode_Type, false},
    {&CPassStmt_Type, "CPassStmt", &CStmt_Type, false},
    {&CReturnStmt_Type, "CReturnStmt", &CStmt_Type, false},
    {&CDelStmt_Type, "CDelStmt", &CStmt_Type, true},
    {&CGlobalStmt_Type, "CGlobalStmt", &CStmt_Type, false},
    {&CNonlocalStmt_Type, "CNonlocalStmt", &CStmt_Type, false},
    {&CIfStmt_Type, "CIfStmt", &CStmt_Type, true},
    {&CForStmt_Type, "CForStmt", &CStmt_Type, false},
    {&CWithStmt_Type, "CWithStmt", &CStmt_Type, false},
    {&CWithItem_Type, "CWithItem", &CNode_Type, false},
    {&CExceptClause_Type, "CExceptClause", &CNode_Type, false},
    {&CFuncdefStmt_Type, "CFuncdefStmt", &CStmt_Type, true},
    {&CClassdefStmt_Type, "CClassdefStmt", &CStmt_Type, true},
    {&CSingleDecorator_Type, "CSingleDecorator", &CNode_Type, false},
    {&CMultipleDecorators_Type, "CMultipleDecorators", &CNode_Type, false},
    {&CImportNamesStmt_Type, "CImportNamesStmt", &CNode_Type, false},
    {&CFromImportStmt_Type, "CFromImportStmt", &CNode_Type, false},
    {&CMatchStmt_Type, "CMatchStmt", &CStmt_Type, true},
    {&CCaseStmt_Type, "CCaseStmt", &CStmt_Type, true},
    {&CPatternNode_Type, "CPatternNode", &CNode_Type, false},
    {&CSequencePatternNode_Type, "CSequencePatternNode", &CPatternNode_Type, false},
    {&CMappingPatternNode_Type, "CMappingPatternNode", &CPatternNode_Type, false},
    {&CClassPatternNode_Type, "CClassPatternNode", &CPatternNode_Type, true},
    {&CClassArgumentPatternNode_Type, "CClassArgumentPatternNode", &CPatternNode_Type, true},
    {&CWithTypeParameters_Type, "CWithTypeParameters", &CStmt_Type, false},
    {&CTypeParameter_Type, "CTypeParameter", &CNode_Type, false},
};

// Full names of the type objects ("tervan.treeprobe." + name), kept for the process.
const char *FullName(const char *name) {
  // tp_name stores only the pointer, so the text must stay in place. Elements of an unordered_map
  // do not move when it grows, which keeps earlier pointers valid while further names are added.
  // "CAtom" becomes "tervan.treeprobe.CAtom", and Python takes the module and the class name from
  // the two parts.
  static std::unordered_map<std::string, std::string> names;
  auto &s = names[name];
  if (s.empty()) s = std::string("tervan.treeprobe.") + name;
  return s.c_str();
}

}  // namespace

PyMethodDef kNodeBaseFunctions[] = {
    {"_RestoreCNode", TP_FASTCALL(PyRestoreCNode), nullptr},
    {"_RestoreCNodeClassInfo", TP_FASTCALL(PyRestoreCNodeClassInfo), nullptr},
    {"_RestoreCNodeFactory", TP_FASTCALL(PyRestoreCNodeFactory), nullptr},
    {"_RestoreCArgInfo", TP_FASTCALL(PyRestoreCArgInfo), nullptr},
    {"_RestoreCAsName", TP_FASTCALL(PyRestoreCAsName), nullptr},
    {"_RestoreCNodeToTextConverter", TP_FASTCALL(PyRestoreCNodeToTextConverter), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject CNodeClassInfo_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.treeprobe.CNodeClassInfo",
    .tp_basicsize = sizeof(CNodeClassInfoObject),
    .tp_dealloc = InfoDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = InfoTraverse,
    .tp_clear = InfoClear,
    .tp_methods = kInfoMethods,
    .tp_init = InfoInit,
    .tp_new = InfoNew,
};

int InitNodeTypes() {
  // The entries are positional and must follow the field order of CNodeVtab.
  gCNodeVtab = CNodeVtab{GetChildCountImpl, _GetChildCountImpl, GetChildTextImpl, _GetChildTextImpl,
                         GetChildImpl,      GetStateNameImpl,   DoesChildTextMatchImpl};
  for (const NodeTypeRow &r : kNodeTypeRows) {
    PyTypeObject *t = r.type;
    t->tp_name = FullName(r.name);
    // Every row gets the same instance size, so Python's own layout check does not stop a class
    // with two node bases; CheckVtabConflict is there for that case.
    t->tp_basicsize = sizeof(CNodeObject);
    t->tp_base = r.base;
    // Only the root sets the GC flag. When a type is readied, Python copies the flag together with
    // tp_traverse and tp_clear from the base, but only if the type has none of the three itself;
    // setting the flag alone on a derived class would leave it without a traverse function. This
    // is a plain assignment, so flags set earlier on a type are lost.
    t->tp_flags = Py_TPFLAGS_DEFAULT | (r.closed ? 0 : Py_TPFLAGS_BASETYPE) | (r.base ? 0 : Py_TPFLAGS_HAVE_GC);
    // The slots go to CNode alone, and the other classes inherit them when they are readied,
    // unless they have been given their own.
    if (t == &CNode_Type) {
      t->tp_dealloc = NodeDealloc;
      t->tp_traverse = NodeTraverse;
      t->tp_clear = NodeClear;
      t->tp_repr = NodeRepr;
      t->tp_members = kNodeMembers;
      t->tp_methods = kNodeMethods;
      t->tp_init = NodeInit;
      t->tp_new = NodeNew;
    }
  }
  RegisterNodeVtab(&CNode_Type, &gCNodeVtab);
  return 0;
}

}  // namespace treeprobe
