// The resolved-symbol record CSingleResolvedInfo: fields, construction,
// identity, kind prefix and kind tests, and its native method table.
#include "tervan/namefacts/nf_own.h"

#include <string>

namespace namefacts {

namespace {

using Self = CSingleResolvedInfoObject;

// Wraps a short tagged byte string, with its location, scope name and condition, as a Python
// record and answers questions about what the tag describes. Native callers go through the method
// table with skip = 0, which first looks for a Python override; the Python-visible wrappers pass
// skip = 1 and run the native body directly. Construction must come first, because it stores the
// bytes and derives the kind that later tests rely on. Truth slots return 1, 0 or -2 for an error,
// while object slots return a new reference or null with an exception set. Hashing, equality and
// ordering rest on the tuple of the four object fields, and pickling restores the same fields
// after checking them.
Self *AsSR(PyObject *o) { return reinterpret_cast<Self *>(o); }

// ibytes as bytes, or TypeError for a record that was never initialised.
bool HaveBytes(Self *self) {
  if (PyBytes_Check(self->ibytes)) return true;
  BytesExpected(self->ibytes);
  return false;
}

// ---------------------------------------------------------------------------
// Override dispatch: a Python subclass may redefine every slot from 2 on.

// Object-returning slot: 1 with *out set (or null on error) when overridden.
int DispatchObj(Self *self, const char *name, void *impl, PyObject *const *args, size_t nargs, PyObject **out) {
  // The type passed here marks where the native methods live, and `impl` is the Python-visible
  // wrapper of the slot. A result of 0 means the caller must go on with its own native body, and
  // `*out` is then not to be read.
  return CallOverride(reinterpret_cast<PyObject *>(self), &CSingleResolvedInfo_Type, name, impl, args, nargs, out);
}

// Truth slot: 1 with *out = 1/0/-2 when overridden.
int DispatchBool(Self *self, const char *name, void *impl, PyObject *const *args, size_t nargs, int *out) {
  return CallOverrideTruth(reinterpret_cast<PyObject *>(self), &CSingleResolvedInfo_Type, name, impl, args, nargs,
                           out);
}

// ---------------------------------------------------------------------------
// Slots 0 and 1.

PyObject *InitImpl(Self *self, PyObject *ibytes, PyObject *loc, PyObject *scope_name, PyObject *conditional) {
  // With assertions on, bad input ends in AssertionError before a field is touched. With them off,
  // the checks further down still refuse ibytes that is None or not bytes, but a loc of None is
  // accepted.
  if (AssertOn()) {
    if (!PyBytes_Check(ibytes)) return AssertFail();
    if (scope_name != Py_None && !PyUnicode_Check(scope_name) && !PyBytes_Check(scope_name)) {
      PyObject *r = PyObject_Repr(scope_name);
      if (!r) return nullptr;
      PyErr_Format(PyExc_AssertionError, "Invalid scope: %U", r);
      Py_DECREF(r);
      return nullptr;
    }
    if (loc == Py_None) return AssertFail();
  }
  if (ibytes == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
    return nullptr;
  }
  if (!PyBytes_Check(ibytes)) return ExpectedType("bytes", ibytes);
  // The kind is computed once, here, and kept beside the bytes. The kind tests and the importers
  // that read it in place depend on the two agreeing, so code that replaces ibytes must set kind
  // as well.
  self->kind = GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  Py_INCREF(ibytes);
  // Py_XSETREF stores the new value before it releases the old one, so code run by that release
  // sees a valid field. The new reference is taken first, which also covers passing in the object
  // already held.
  Py_XSETREF(self->ibytes, ibytes);
  Py_INCREF(loc);
  Py_XSETREF(self->loc, loc);
  // The scope name may arrive as text or bytes and is stored in converted form. ibytes and loc are
  // already replaced at this point, so an error here or in the conditional check leaves those new
  // values in the record; NewRecord discards such a record.
  PyObject *sn = tk::AsStr(scope_name);
  if (!sn) return nullptr;
  Py_XSETREF(self->scope_name, sn);
  // None stands for no condition. Unlike ibytes, a subclass of bytes is refused here because the
  // check is for the exact type.
  if (conditional != Py_None && !PyBytes_CheckExact(conditional)) return ExpectedType("bytes", conditional);
  Py_INCREF(conditional);
  Py_XSETREF(self->conditional, conditional);
  Py_RETURN_NONE;
}

// These four fields in this order are the record's identity for hashing and comparison. The kind
// is left out because it follows from ibytes.
PyObject *AsTupleImpl(Self *self) {
  return PyTuple_Pack(4, self->ibytes, self->loc, self->scope_name, self->conditional);
}

// ---------------------------------------------------------------------------
// Kind prefix and kind tests.

PyObject *PyPrefix(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Gives the two-byte tag of the info bytes. For example, ":dfoo" gives ":d", "foo" gives
// kPlainEquivSpec, and empty bytes give kModulePrefix when the scope is the module scope and
// kPlainEquivSpec otherwise. A lone ":" comes back as that single byte.
PyObject *PrefixImpl(Self *self, int skip) {
  if (!skip) {
    PyObject *r;
    if (DispatchObj(self, "Prefix", reinterpret_cast<void *>(PyPrefix), nullptr, 0, &r)) return r;
  }
  // A record made without initialisation holds None, and this case gets the message Python itself
  // uses for indexing None instead of the one from HaveBytes.
  if (self->ibytes == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return nullptr;
  }
  if (!HaveBytes(self)) return nullptr;
  Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  const char *p = PyBytes_AS_STRING(self->ibytes);
  if (n == 0) {
    int eq = PyObject_RichCompareBool(self->scope_name, kModuleScopeName, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) return NewRef(kModulePrefix);
  }
  // The length test has to come before p[0], since empty bytes whose scope is not the module also
  // reach this line.
  if (n == 0 || p[0] != ':') return NewRef(kPlainEquivSpec);
  return PyBytes_FromStringAndSize(p, n < 2 ? n : 2);
}

// Prefix (through the table) equals the two bytes `two`: 1/0/-2.
int PrefixIs(Self *self, const char *two) {
  // Going through the table with skip = 0 lets a subclass that redefines Prefix change every test
  // built on this helper.
  PyObject *p = self->vtab->Prefix(self, 0);
  if (!p) return -2;
  // An override may return any object. One that is not bytes counts as no match and not as an
  // error.
  if (!PyBytes_Check(p)) {
    Py_DECREF(p);
    return 0;
  }
  // The length is compared first, so memcmp reads two bytes that exist; a one-byte prefix ":"
  // therefore yields 0.
  int r = PyBytes_GET_SIZE(p) == 2 && memcmp(PyBytes_AS_STRING(p), two, 2) == 0;
  Py_DECREF(p);
  return r;
}

// ibytes starts with one of the given two-byte prefixes: 1/0/-2.
int StartsWithAny(Self *self, const char *a, const char *b = nullptr) {
  // This looks at ibytes directly, so an override of Prefix has no effect on it, and empty bytes
  // match none of the two-byte prefixes. Tests built on this helper and tests built on PrefixIs
  // can thus differ for a subclass.
  if (!HaveBytes(self)) return -2;
  return BytesStartsWith(self->ibytes, a) || (b && BytesStartsWith(self->ibytes, b));
}

PyObject *PyHasPrefix(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

PyObject *HasPrefixImpl(Self *self, PyObject *prefixes, int skip) {
  if (!skip) {
    PyObject *r;
    if (DispatchObj(self, "_HasPrefix", reinterpret_cast<void *>(PyHasPrefix), &prefixes, 1, &r)) return r;
  }
  // Handing the argument to the bytes method keeps Python's own rules: `prefixes` may be one bytes
  // value or a tuple of them, and another type raises TypeError.
  return CallMethod(self->ibytes, "startswith", prefixes);
}

// Generates the two halves of a truth slot. Name##Impl is the table entry: it tries the override
// first and then runs `body`. Py##Name is what Python calls, and it passes skip = 1 so that an
// override calling its base method does not find itself again. The wrapper is declared first
// because the Impl hands its address to the dispatcher. A body must return 1, 0 or -2.
#define NF_SR_TEST(Name, body)                                                                   \
  PyObject *Py##Name(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames); \
  int Name##Impl(Self *self, int skip) {                                                         \
    if (!skip) {                                                                                 \
      int r;                                                                                     \
      if (DispatchBool(self, #Name, reinterpret_cast<void *>(Py##Name), nullptr, 0, &r)) return r; \
    }                                                                                            \
    body                                                                                         \
  }                                                                                              \
  PyObject *Py##Name(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {   \
    if (tvb::NoArgs(#Name, nargs, kwnames) < 0) return nullptr;                                  \
    return TruthResult(AsSR(self)->vtab->Name(AsSR(self), 1));                                   \
  }

// In these bodies `if (a) return a` passes on both a match (1) and an error (-2). IsDef,
// IsInstance, IsModule and IsDecorator ask through Prefix and follow its override; IsClass and
// IsDefLineScope read the stored kind, and IsFunction and the method tests read ibytes. IsInstance
// also accepts a ":!" prefix when the last byte is a colon, so ":!x:" is an instance and ":!x" is
// not. IsClassHint and HasSubscripts are true when their getter returns something other than None.
NF_SR_TEST(IsDef, {
  int a = PrefixIs(self, ":d");
  if (a) return a;
  a = PrefixIs(self, ":m");
  if (a) return a;
  return PrefixIs(self, ":U");
})
NF_SR_TEST(IsClass, { return self->kind == kClassKind; })
NF_SR_TEST(IsMethod, { return StartsWithAny(self, ":m", ":U"); })
NF_SR_TEST(IsBoundMethod, { return StartsWithAny(self, ":m"); })
NF_SR_TEST(IsUnboundMethod, { return StartsWithAny(self, ":U"); })
NF_SR_TEST(IsFunction, { return StartsWithAny(self, ":d"); })
NF_SR_TEST(IsDefLineScope, { return self->kind == kDefLineScopeKind; })
NF_SR_TEST(IsInstance, {
  int a = PrefixIs(self, ":i");
  if (a) return a;
  a = PrefixIs(self, ":!");
  if (a <= 0) return a;
  if (!HaveBytes(self)) return -2;
  Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  return n > 0 && PyBytes_AS_STRING(self->ibytes)[n - 1] == ':';
})
NF_SR_TEST(IsModule, { return PrefixIs(self, ":M"); })
NF_SR_TEST(IsLiteral, { return StartsWithAny(self, ":t"); })
NF_SR_TEST(IsTypeHint, { return StartsWithAny(self, ":y", ":Y"); })
NF_SR_TEST(IsPlainEquiv, {
  if (!HaveBytes(self)) return -2;
  return BytesStartsWith(self->ibytes, ":!") || PyBytes_GET_SIZE(self->ibytes) == 0 ||
         PyBytes_AS_STRING(self->ibytes)[0] != ':';
})
NF_SR_TEST(IsDecorator, { return PrefixIs(self, ":@"); })
NF_SR_TEST(IsImportInfo, { return StartsWithAny(self, ":p", ":f"); })
NF_SR_TEST(IsClassHint, {
  PyObject *h = self->vtab->GetInstanceHintFromClassHint(self, 0);
  if (!h) return -2;
  int r = h != Py_None;
  Py_DECREF(h);
  return r;
})
NF_SR_TEST(HasSubscripts, {
  PyObject *h = self->vtab->GetFullyScopedSubscripts(self, 0);
  if (!h) return -2;
  int r = h != Py_None;
  Py_DECREF(h);
  return r;
})
#undef NF_SR_TEST

PyObject *PyPrefix(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Prefix", nargs, kwnames) < 0) return nullptr;
  // The 1 keeps the call in the native body. With 0, a subclass override that calls its base
  // Prefix would be dispatched back to itself without end.
  return AsSR(self)->vtab->Prefix(AsSR(self), 1);
}

PyObject *PyHasPrefix(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"prefixes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_HasPrefix", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsSR(self)->vtab->_HasPrefix(AsSR(self), a[0], 1);
}

// GetPlainEquivBytes (slot 27).
PyObject *PyGetPlainEquivBytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Strips the explicit marker where there is one: ":!abc" gives "abc", while "abc" and empty bytes
// come back as the same object. A value with another colon prefix, such as ":dfoo", gives None.
// The ":!" test must stay ahead of the general colon test, which would otherwise turn those values
// into None.
PyObject *GetPlainEquivBytesImpl(Self *self, int skip) {
  if (!skip) {
    PyObject *r;
    if (DispatchObj(self, "GetPlainEquivBytes", reinterpret_cast<void *>(PyGetPlainEquivBytes), nullptr, 0, &r))
      return r;
  }
  if (!HaveBytes(self)) return nullptr;
  const char *p = PyBytes_AS_STRING(self->ibytes);
  Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  if (BytesStartsWith(self->ibytes, ":!")) return PyBytes_FromStringAndSize(p + 2, n - 2);
  if (n > 0 && p[0] == ':') Py_RETURN_NONE;
  return NewRef(self->ibytes);
}

PyObject *PyGetPlainEquivBytes(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetPlainEquivBytes", nargs, kwnames) < 0) return nullptr;
  return AsSR(self)->vtab->GetPlainEquivBytes(AsSR(self), 1);
}



// ---------------------------------------------------------------------------
// Queries that read names, numbers and texts out of the info bytes.

// Declares the Python-visible form of a no-argument object slot and opens
// its native body with the override dispatch.
#define NF_SR_QUERY(Name)                                                                        \
  PyObject *Py##Name(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {   \
    if (tvb::NoArgs(#Name, nargs, kwnames) < 0) return nullptr;                                  \
    return AsSR(self)->vtab->Name(AsSR(self), 1);                                                \
  }                                                                                              \
  PyObject *Name##Body(Self *self);                                                              \
  PyObject *Name##Impl(Self *self, int skip) {                                                   \
    if (!skip) {                                                                                 \
      PyObject *r;                                                                               \
      if (DispatchObj(self, #Name, reinterpret_cast<void *>(Py##Name), nullptr, 0, &r)) return r; \
    }                                                                                            \
    return Name##Body(self);                                                                     \
  }

// int(text) by the interpreter's rules; None (no error) when that fails.
PyObject *IntOrNone(PyObject *text) {
  PyObject *v = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), text);
  if (v) return v;
  // Only errors derived from Exception become None. KeyboardInterrupt and SystemExit are not, so
  // they stay set and null is returned.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyErr_Clear();
  Py_RETURN_NONE;
}

// Returns what follows the two-byte prefix as new bytes. For input shorter than two bytes the
// start is clamped to the end and the length to zero, so the result is empty and the copy stays
// inside the buffer.
PyObject *Body(Self *self) {
  if (!HaveBytes(self)) return nullptr;
  Py_ssize_t n = PyBytes_GET_SIZE(self->ibytes);
  return PyBytes_FromStringAndSize(PyBytes_AS_STRING(self->ibytes) + (n < 2 ? n : 2), n < 2 ? 0 : n - 2);
}

// The type scope name of a typed literal, with index 0 added when it has none.
PyObject *LiteralClassName(Self *self) {
  // Item 0 of the tuple is borrowed, so it needs its own reference before the tuple is released.
  // From there on `name` is either returned or dropped after the call that appends the index.
  PyObject *t = UnpackLiteralInfo(self->ibytes, 0);
  if (!t) return nullptr;
  PyObject *name = NewRef(PyTuple_GET_ITEM(t, 0));
  Py_DECREF(t);
  if (!PyUnicode_Check(name)) return name;
  // The bar marks a name that already carries a scope index. Without this test, such a name would
  // get a second one.
  int has = PyUnicode_FindChar(name, '|', 0, PyUnicode_GET_LENGTH(name), 1) >= 0;
  if (has) return name;
  PyObject *zero = PyLong_FromLong(0);
  PyObject *r = zero ? CallModuleAttr("AppendScopeIndex", name, zero, nullptr) : nullptr;
  Py_XDECREF(zero);
  Py_DECREF(name);
  return r;
}

// 1 when the record is an instance or a typed literal, 0 otherwise, -2 on error.
int InstanceOrLiteral(Self *self) {
  // The instance half goes through the table and follows overrides, while the literal half
  // compares the stored kind and does not ask IsLiteral.
  int inst = self->vtab->IsInstance(self, 0);
  if (inst < 0) return -2;
  return inst || self->kind == kTypedLiteralKind;
}

// There are three sources for the class name. A typed literal has it worked out from its type, a
// plain equivalent has it derived from the info bytes, and the remaining instances hold it in
// scope_name, where CreateSingleResolvedForInstance puts it. Records that are neither instance nor
// literal give None.
NF_SR_QUERY(GetClassNameOfInstance)
PyObject *GetClassNameOfInstanceBody(Self *self) {
  int ok = InstanceOrLiteral(self);
  if (ok < 0) return nullptr;
  if (!ok) Py_RETURN_NONE;
  if (self->kind == kTypedLiteralKind) return LiteralClassName(self);
  if (self->kind == kPlainEquivKind) return GetClassForInstanceName(self->ibytes, 0);
  return NewRef(self->scope_name);
}

// Follows the same three cases as GetClassNameOfInstance. For a plain equivalent the info bytes
// are themselves the instance name and are converted whole; in the other two cases the class name
// is found first and then turned into an instance name.
NF_SR_QUERY(GetInstanceName)
PyObject *GetInstanceNameBody(Self *self) {
  int ok = InstanceOrLiteral(self);
  if (ok < 0) return nullptr;
  if (!ok) Py_RETURN_NONE;
  if (self->kind == kTypedLiteralKind) {
    PyObject *name = LiteralClassName(self);
    if (!name) return nullptr;
    PyObject *r = GetInstanceNameForClass(name, 0);
    Py_DECREF(name);
    return r;
  }
  if (self->kind == kPlainEquivKind) return tk::AsStr(self->ibytes);
  return GetInstanceNameForClass(self->scope_name, 0);
}

// Rebuilds the dotted name of an import. ":pos.path" gives "os.path", and ":fos.path join" is cut
// at the first blank and joined with a dot to "os.path.join". A from-import without a blank gives
// None, as does a record that is not import info.
NF_SR_QUERY(GetImportName)
PyObject *GetImportNameBody(Self *self) {
  if (!HaveBytes(self)) return nullptr;
  PyObject *ib = self->ibytes;
  if (BytesStartsWith(ib, ":p")) return tk::AsStr(ib, 2, PyBytes_GET_SIZE(ib));
  if (!BytesStartsWith(ib, ":f")) Py_RETURN_NONE;
  const char *p = PyBytes_AS_STRING(ib);
  Py_ssize_t n = PyBytes_GET_SIZE(ib);
  const char *blank = static_cast<const char *>(memchr(p, ' ', n));
  if (!blank || blank - p < 2) Py_RETURN_NONE;
  Py_ssize_t i = blank - p;
  // A module part made only of dots is a relative import and takes no extra dot: ":f.. name" gives
  // "..name". The flag also stays true for an empty module part, so ":f name" gives "name" without
  // a leading dot.
  bool all_dots = true;
  for (Py_ssize_t k = 2; k < i; k++)
    if (p[k] != '.') all_dots = false;
  std::string text(p + 2, (size_t)(i - 2));
  if (!all_dots) text += '.';
  text.append(p + i + 1, (size_t)(n - i - 1));
  PyObject *b = PyBytes_FromStringAndSize(text.data(), (Py_ssize_t)text.size());
  if (!b) return nullptr;
  PyObject *r = tk::AsStr(b);
  Py_DECREF(b);
  return r;
}

// Reads the name between the two-byte prefix and the argument list. For a function, ":dfoo(a)" has
// its parenthesis at index 5, so bytes 2 to 4 give "foo". Without a parenthesis, the name runs to
// the end of the bytes. Eligibility depends on the stored kind, so an override of IsDef does not
// widen it.
NF_SR_QUERY(GetDefinedScopeName)
PyObject *GetDefinedScopeNameBody(Self *self) {
  char k = self->kind;
  if (k != kFunctionKind && k != kMethodKind && k != kUnboundMethodKind && k != kClassKind && k != kDefLineScopeKind)
    Py_RETURN_NONE;
  if (!HaveBytes(self)) return nullptr;
  PyObject *open = PyBytes_FromString("(");
  if (!open) return nullptr;
  Py_ssize_t i = NonNestedFind(self->ibytes, open, 0, nullptr);
  Py_DECREF(open);
  // A negative index can mean either not found or failed, and only the pending exception tells
  // them apart. The check must come before -1 is replaced by the full length.
  if (i < 0 && PyErr_Occurred()) return nullptr;
  if (i == -1) i = PyBytes_GET_SIZE(self->ibytes);
  return tk::AsStr(self->ibytes, 2, i);
}

// Drops the prefix only when IsTypeHint agrees, so ":yint" gives "int" and a record of another
// kind gives None.
NF_SR_QUERY(GetTypeHintBytes)
PyObject *GetTypeHintBytesBody(Self *self) {
  int t = self->vtab->IsTypeHint(self, 0);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  return Body(self);
}

// The body after ":n" is read as a Python integer: ":n3" gives 3 and ":nx" gives None, the same
// answer as for a record that is not a set entry.
NF_SR_QUERY(UnpackSetInfo)
PyObject *UnpackSetInfoBody(Self *self) {
  int is_set = PrefixIs(self, ":n");
  if (is_set < 0) return nullptr;
  if (!is_set) Py_RETURN_NONE;
  PyObject *body = Body(self);
  if (!body) return nullptr;
  PyObject *r = IntOrNone(body);
  Py_DECREF(body);
  return r;
}

// Splits the body once the prefix is gone, so ":@0 deco" gives the index 0 and the code "deco". If
// the split does not yield exactly two parts, the result is (None, None). An index that is not a
// number becomes None while the code part is kept.
NF_SR_QUERY(UnpackDecoratorInfo)
PyObject *UnpackDecoratorInfoBody(Self *self) {
  int is_dec = PrefixIs(self, ":@");
  if (is_dec < 0) return nullptr;
  if (!is_dec) return Py_BuildValue("(OO)", Py_None, Py_None);
  PyObject *body = Body(self);
  PyObject *blank = body ? PyBytes_FromString(" ") : nullptr;
  // Each step runs only if the one before it succeeded, so a single null test on `parts` covers
  // all three and the two releases must accept null.
  PyObject *parts = blank ? NonNestedSplit(body, blank, 0, nullptr) : nullptr;
  Py_XDECREF(body);
  Py_XDECREF(blank);
  if (!parts) return nullptr;
  if (!PyList_Check(parts) || PyList_GET_SIZE(parts) != 2) {
    Py_DECREF(parts);
    return Py_BuildValue("(OO)", Py_None, Py_None);
  }
  PyObject *idx = IntOrNone(PyList_GET_ITEM(parts, 0));
  // "N" hands over the reference to `idx`, so it is not released here, whereas "O" takes a new
  // reference to the code part that outlives the list.
  PyObject *r = idx ? Py_BuildValue("(NO)", idx, PyList_GET_ITEM(parts, 1)) : nullptr;
  Py_DECREF(parts);
  return r;
}

// Cuts the inner text out of a Type[...] hint: the hint "Type[Foo]" gives "Foo", and a leading
// "()." is skipped first. The spelling alone decides, so a hint with another outer name gives
// None. Text behind the closing bracket is ignored.
NF_SR_QUERY(GetInstanceHintFromClassHint)
PyObject *GetInstanceHintFromClassHintBody(Self *self) {
  int t = self->vtab->IsTypeHint(self, 0);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  if (!HaveBytes(self)) return nullptr;
  PyObject *ib = self->ibytes;
  Py_ssize_t pos = kPrefixLen;
  if (BytesStartsWith(ib, "().", pos)) pos += 3;
  if (!BytesStartsWith(ib, "Type[", pos)) Py_RETURN_NONE;
  pos += 5;
  PyObject *close = PyBytes_FromString("]");
  if (!close) return nullptr;
  NonNestedFindOpt opt{2, pos, PyBytes_GET_SIZE(ib), 0};
  Py_ssize_t i = NonNestedFindBytes(ib, close, 0, &opt);
  Py_DECREF(close);
  if (i < 0 && PyErr_Occurred()) return nullptr;
  // This covers the not-found result of -1, since `pos` is past the prefix, and it keeps the
  // length passed below from being negative.
  if (i < pos) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(PyBytes_AS_STRING(ib) + pos, i - pos);
}

// Member k of SplitScopeNameFromSuffixes(text) (new reference).
PyObject *SplitPart(PyObject *text, int k) {
  // The tuple owns its members, so the chosen one gets its own reference before the tuple goes.
  // Callers here use part 0 as the name without suffixes and part 2 as the bracketed subscripts.
  PyObject *t = SplitSuffixes3(text);
  if (!t) return nullptr;
  PyObject *r = NewRef(PyTuple_GET_ITEM(t, k));
  Py_DECREF(t);
  return r;
}

// The hint text of a type hint: the inner hint of Type[...] or the whole hint.
PyObject *HintText(Self *self) {
  PyObject *inner = self->vtab->GetInstanceHintFromClassHint(self, 0);
  // Null and a found hint are both returned as they are. Only None leads on to the full hint
  // bytes, and its reference is released first.
  if (!inner || inner != Py_None) return inner;
  Py_DECREF(inner);
  return self->vtab->GetTypeHintBytes(self, 0);
}

// The name whose last part carries the subscripts: the defined scope name of
// a definition or class, the class name of an instance or literal; Py_None
// (new reference) for other kinds.
PyObject *NamedScope(Self *self) {
  // The tests and getters go through the table, so overrides take part. IsLiteral is asked only
  // when the record is not an instance, and the result may be None even for a matching record,
  // because the getters apply their own tests.
  int d = self->vtab->IsDef(self, 0);
  if (d < 0) return nullptr;
  if (d || self->kind == kClassKind) return self->vtab->GetDefinedScopeName(self, 0);
  int inst = self->vtab->IsInstance(self, 0);
  if (inst < 0) return nullptr;
  int lit = inst ? 0 : self->vtab->IsLiteral(self, 0);
  if (lit < 0) return nullptr;
  if (inst || lit) return self->vtab->GetClassNameOfInstance(self, 0);
  Py_RETURN_NONE;
}

// The items between the brackets of subscript text, split at depth-zero
// commas and stripped (a list), or None when the text is not "[...]".
PyObject *SubscriptItems(PyObject *subs) {
  // The minimum length keeps a lone "[" from being examined as both ends. For "[int, str]" the
  // result is the two items "int" and "str". None as input fails the text check and simply yields
  // None.
  if (!PyUnicode_Check(subs) || PyUnicode_GET_LENGTH(subs) < 2 || PyUnicode_READ_CHAR(subs, 0) != '[' ||
      PyUnicode_READ_CHAR(subs, PyUnicode_GET_LENGTH(subs) - 1) != ']')
    Py_RETURN_NONE;
  PyObject *comma = PyBytes_FromString(",");
  if (!comma) return nullptr;
  NonNestedSplitOpt opt{3, 1, -1, 1};
  PyObject *items = NonNestedSplit(subs, comma, 0, &opt);
  Py_DECREF(comma);
  return items;
}

// Finds the bracketed text, splits it and turns each item into a fully scoped name seen from this
// record's loc and scope_name. A type hint supplies the text itself, so "List[int]" gives one name
// for "int". For definitions, classes, instances and literals, only the subscripts of the leaf
// part of the name count.
NF_SR_QUERY(GetFullyScopedSubscripts)
PyObject *GetFullyScopedSubscriptsBody(Self *self) {
  PyObject *subs = nullptr;
  int hint = self->vtab->IsTypeHint(self, 0);
  if (hint < 0) return nullptr;
  if (hint) {
    PyObject *text = HintText(self);
    if (!text) return nullptr;
    subs = text == Py_None ? NewRef(Py_None) : SplitPart(text, 2);
    Py_DECREF(text);
  } else {
    PyObject *name = NamedScope(self);
    if (!name) return nullptr;
    if (name == Py_None) {
      // The reference held by `name` moves to `subs` here, so it must not be released in this
      // branch.
      subs = name;
    } else {
      PyObject *pl = ParentAndLeafScopeNames(name, 0);
      Py_DECREF(name);
      if (!pl) return nullptr;
      subs = PyTuple_Check(pl) && PyTuple_GET_SIZE(pl) == 2 ? SplitPart(PyTuple_GET_ITEM(pl, 1), 2) : nullptr;
      // `subs` is null both when SplitPart failed and when no pair came back. An error that is
      // already set is kept, and only the second case needs one made here.
      if (!subs && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "ParentAndLeafScopeNames did not return a pair");
      Py_DECREF(pl);
    }
  }
  if (!subs) return nullptr;
  PyObject *items = SubscriptItems(subs);
  Py_DECREF(subs);
  if (!items || items == Py_None) return items;
  if (!PyList_Check(items) || PyList_GET_SIZE(items) == 0) {
    Py_DECREF(items);
    Py_RETURN_NONE;
  }
  // The result is all or nothing. PyList_SET_ITEM takes over each name, and when one fails the
  // partly filled list is dropped, which also ends the loop through its `result &&` condition.
  PyObject *result = PyList_New(PyList_GET_SIZE(items));
  for (Py_ssize_t i = 0; result && i < PyList_GET_SIZE(items); i++) {
    PyObject *f = FullyScopedName(self->loc, self->scope_name, PyList_GET_ITEM(items, i), 0);
    if (!f) Py_CLEAR(result);
    else PyList_SET_ITEM(result, i, f);
  }
  Py_DECREF(items);
  return result;
}
#undef NF_SR_QUERY

PyObject *PySingleClassNameMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyClassNameMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Compares cls_name with the class a record defines or is an instance of. An equal name matches,
// and so does a prefix that ends right before an index or subscripts. With cls_name "List", the
// character at position 4 decides: "List[int]" and "List|0" match, "Listing" does not. Records of
// other kinds give 0.
int SingleClassNameMatchesImpl(Self *self, PyObject *cls_name, int skip) {
  if (!skip) {
    int r;
    if (DispatchBool(self, "_SingleClassNameMatches", reinterpret_cast<void *>(PySingleClassNameMatches), &cls_name,
                     1, &r))
      return r;
  }
  PyObject *name;
  int is_class = self->vtab->IsClass(self, 0);
  if (is_class < 0) return -2;
  if (is_class) {
    name = self->vtab->GetDefinedScopeName(self, 0);
  } else {
    int inst = self->vtab->IsInstance(self, 0);
    if (inst < 0) return -2;
    int lit = inst ? 0 : self->vtab->IsLiteral(self, 0);
    if (lit < 0) return -2;
    if (!inst && !lit) return 0;
    name = self->vtab->GetClassNameOfInstance(self, 0);
  }
  if (!name) return -2;
  int result = 0;
  if (name != Py_None) {
    int eq = PyObject_RichCompareBool(name, cls_name, Py_EQ);
    if (eq < 0) {
      result = -2;
    } else if (eq) {
      result = 1;
    } else {
      // Python's startswith does the test, so a cls_name of an unsuitable type raises TypeError
      // here unless it already compared equal.
      int t = MethodTruth(name, "startswith", cls_name);
      if (t < 0) {
        result = -2;
      } else if (t && PyUnicode_Check(name) && PyUnicode_Check(cls_name)) {
        Py_ssize_t at = PyUnicode_GET_LENGTH(cls_name);
        // PyUnicode_READ_CHAR does not check its index, so the position must lie inside the name
        // before it is read.
        if (at < PyUnicode_GET_LENGTH(name)) {
          Py_UCS4 c = PyUnicode_READ_CHAR(name, at);
          result = c == '|' || c == '[';
        }
      }
    }
  }
  Py_DECREF(name);
  return result;
}

// Accepts one name or a tuple of names, and the first match ends the search. An error, being
// nonzero as well, stops it too and is passed on. An empty tuple matches nothing.
int ClassNameMatchesImpl(Self *self, PyObject *cls_name, int skip) {
  if (!skip) {
    int r;
    if (DispatchBool(self, "ClassNameMatches", reinterpret_cast<void *>(PyClassNameMatches), &cls_name, 1, &r))
      return r;
  }
  if (!PyTuple_Check(cls_name)) return self->vtab->_SingleClassNameMatches(self, cls_name, 0);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls_name); i++) {
    int r = self->vtab->_SingleClassNameMatches(self, PyTuple_GET_ITEM(cls_name, i), 0);
    if (r != 0) return r;
  }
  return 0;
}

PyObject *PyClassNameMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ClassNameMatches", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return TruthResult(AsSR(self)->vtab->ClassNameMatches(AsSR(self), a[0], 1));
}
PyObject *PySingleClassNameMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_SingleClassNameMatches", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return TruthResult(AsSR(self)->vtab->_SingleClassNameMatches(AsSR(self), a[0], 1));
}

// The location cache to use: the one given, else the running manager's.
PyObject *TakeLocCache(LocCacheOpt *opt) {
  // None counts as not given. Either way the caller receives a reference that it must release.
  PyObject *lc = opt && opt->n >= 1 && opt->loc_cache != Py_None ? NewRef(opt->loc_cache) : DefaultLocCache();
  // Callers cast the result to the native cache struct and use its table, so an object of another
  // type has to be refused here. A null from the default lookup passes through with its error.
  if (lc && !PyObject_TypeCheck(lc, &CLocationCache_Type)) {
    ExpectedType("CLocationCache", lc);
    Py_CLEAR(lc);
  }
  return lc;
}

PyObject *PyGetNamedTupleName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyGetDefinitionFullyScoped(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

int DispatchLocCache(Self *self, const char *name, void *impl, LocCacheOpt *opt, PyObject **out) {
  // An override is called with one positional argument in either case, None standing in for an
  // omitted cache. The reference is borrowed for the duration of the call.
  PyObject *arg = opt && opt->n >= 1 ? opt->loc_cache : Py_None;
  return DispatchObj(self, name, impl, &arg, 1, out);
}

// Recognises NamedTuple[...] by its spelling and by its location in the typing module, then takes
// the class name from the first subscript. That item is resolved from this record's scope,
// unwrapped to a term, read as a string literal and resolved again in the scope where the term was
// found. None means not a named tuple; null means an error.
PyObject *GetNamedTupleNameImpl(Self *self, int skip, LocCacheOpt *opt) {
  if (!skip) {
    PyObject *r;
    if (DispatchLocCache(self, "GetNamedTupleName", reinterpret_cast<void *>(PyGetNamedTupleName), opt, &r))
      return r;
  }
  PyObject *lc = TakeLocCache(opt);
  if (!lc) return nullptr;
  auto *cache = reinterpret_cast<CLocationCacheObject *>(lc);
  int typing = LocCacheVtab(cache)->IsTypingLoc(cache, self->loc, 0);
  Py_DECREF(lc);
  if (typing < 0) return nullptr;
  // The location test comes first, so an unrelated class that happens to be called NamedTuple
  // gives None without its name being examined.
  if (!typing) Py_RETURN_NONE;
  PyObject *text = nullptr;
  int hint = self->vtab->IsTypeHint(self, 0);
  if (hint < 0) return nullptr;
  if (hint) {
    PyObject *b = self->vtab->GetTypeHintBytes(self, 0);
    if (!b) return nullptr;
    text = tk::AsStr(b);
    Py_DECREF(b);
  } else if (self->kind == kClassKind) {
    text = self->vtab->GetDefinedScopeName(self, 0);
  } else {
    int inst = self->vtab->IsInstance(self, 0);
    if (inst < 0) return nullptr;
    text = inst ? self->vtab->GetClassNameOfInstance(self, 0) : NewRef(Py_None);
  }
  if (!text || text == Py_None) return text;
  PyObject *split = SplitSuffixes3(text);
  Py_DECREF(text);
  if (!split) return nullptr;
  PyObject *result = nullptr;
  // The loop body runs once and serves to give the early exits one place that releases `split`.
  // Leaving it with `result` still null means that the failed call has set the exception.
  do {
    PyObject *base = PyTuple_GET_ITEM(split, 0);
    PyObject *subs = PyTuple_GET_ITEM(split, 2);
    if (!PyUnicode_Check(base) || PyUnicode_CompareWithASCIIString(base, "NamedTuple") != 0 || subs == Py_None) {
      result = NewRef(Py_None);
      break;
    }
    PyObject *items = SubscriptItems(subs);
    if (!items) break;
    if (items == Py_None || !PyList_Check(items) || PyList_GET_SIZE(items) == 0) {
      Py_DECREF(items);
      result = NewRef(Py_None);
      break;
    }
    PyObject *first = FullyScopedName(self->loc, self->scope_name, PyList_GET_ITEM(items, 0), 0);
    Py_DECREF(items);
    if (!first) break;
    PyObject *term = CallModuleAttr("UnwrapTermAndPopPrefixes", first, nullptr);
    Py_DECREF(first);
    if (!term) break;
    PyObject *loc = PyObject_GetAttrString(term, "loc");
    // Each lookup depends on the one before, so the first failure skips the rest and `result`
    // stays null. The releases below therefore accept null for the steps that did not run.
    PyObject *scope = loc ? PyObject_GetAttrString(term, "scope_name") : nullptr;
    PyObject *name = scope ? PyObject_GetAttrString(term, "name") : nullptr;
    PyObject *value = name ? ObjectForStringLiteral(name, 0) : nullptr;
    if (value) result = FullyScopedName(loc, scope, value, 0);
    Py_XDECREF(loc);
    Py_XDECREF(scope);
    Py_XDECREF(name);
    Py_XDECREF(value);
    Py_DECREF(term);
  } while (false);
  Py_DECREF(split);
  return result;
}

// Tries the answers in a fixed order: named tuple, type hint, named scope, module, then None. The
// named tuple must come first because its own class name sits in the first subscript, while the
// later steps would drop the subscripts and answer with NamedTuple itself.
PyObject *GetDefinitionFullyScopedImpl(Self *self, int skip, LocCacheOpt *opt) {
  if (!skip) {
    PyObject *r;
    if (DispatchLocCache(self, "GetDefinitionFullyScoped", reinterpret_cast<void *>(PyGetDefinitionFullyScoped),
                         opt, &r))
      return r;
  }
  PyObject *lc = TakeLocCache(opt);
  if (!lc) return nullptr;
  // Passing the cache on with n = 1 makes GetNamedTupleName, or its override, use the same cache
  // instead of looking up the default again. `with` only borrows it, so `lc` is released after the
  // call.
  LocCacheOpt with{1, lc};
  PyObject *nt = self->vtab->GetNamedTupleName(self, 0, &with);
  Py_DECREF(lc);
  if (!nt || nt != Py_None) return nt;
  Py_DECREF(nt);
  int hint = self->vtab->IsTypeHint(self, 0);
  if (hint < 0) return nullptr;
  if (hint) {
    PyObject *text = HintText(self);
    if (!text || text == Py_None) return text;
    // Only the base is resolved: a hint "List[int]" leads to where "List" is defined, and an inner
    // hint taken from Type[...] is treated the same way.
    PyObject *base = SplitPart(text, 0);
    Py_DECREF(text);
    if (!base) return nullptr;
    PyObject *r = FullyScopedName(self->loc, self->scope_name, base, 0);
    Py_DECREF(base);
    return r;
  }
  PyObject *name = NamedScope(self);
  if (!name) return nullptr;
  if (name != Py_None) {
    PyObject *pl = ParentAndLeafScopeNames(name, 0);
    Py_DECREF(name);
    if (!pl) return nullptr;
    if (!PyTuple_Check(pl) || PyTuple_GET_SIZE(pl) != 2) {
      Py_DECREF(pl);
      PyErr_SetString(PyExc_TypeError, "ParentAndLeafScopeNames did not return a pair");
      return nullptr;
    }
    // Suffixes such as scope index and subscripts are removed from the parent and the leaf
    // separately, and the leaf is then resolved within the bare parent scope. Both parts hold
    // their own references, so the pair can go before they are used.
    PyObject *p = SplitPart(PyTuple_GET_ITEM(pl, 0), 0);
    PyObject *l = p ? SplitPart(PyTuple_GET_ITEM(pl, 1), 0) : nullptr;
    Py_DECREF(pl);
    PyObject *r = l ? FullyScopedName(self->loc, p, l, 0) : nullptr;
    Py_XDECREF(p);
    Py_XDECREF(l);
    return r;
  }
  Py_DECREF(name);
  int mod = self->vtab->IsModule(self, 0);
  if (mod < 0) return nullptr;
  // A module has no enclosing name to split, so the module scope name serves as both scope and
  // name.
  if (mod) return FullyScopedName(self->loc, kModuleScopeName, kModuleScopeName, 0);
  Py_RETURN_NONE;
}
PyObject *LocCacheQuery(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        const char *fname, bool named_tuple) {
  static const char *const kw[] = {"loc_cache", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  // n = 0 records that the argument was left out. An explicit None gives n = 1 with None, which
  // TakeLocCache treats the same way.
  LocCacheOpt opt{0, Py_None};
  if (a[0]) {
    if (a[0] != Py_None && !PyObject_TypeCheck(a[0], &CLocationCache_Type))
      return ArgType(a[0], &CLocationCache_Type, "loc_cache") < 0 ? nullptr : nullptr;
    opt = {1, a[0]};
  }
  Self *s = AsSR(self);
  return named_tuple ? s->vtab->GetNamedTupleName(s, 1, &opt) : s->vtab->GetDefinitionFullyScoped(s, 1, &opt);
}
PyObject *PyGetNamedTupleName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return LocCacheQuery(self, args, nargs, kwnames, "GetNamedTupleName", true);
}
PyObject *PyGetDefinitionFullyScoped(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return LocCacheQuery(self, args, nargs, kwnames, "GetDefinitionFullyScoped", false);
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject *SRNew(PyTypeObject *type, PyObject *, PyObject *) {
  // Every object field starts as None and the kind as 0, so a record made by __new__ alone can
  // still be hashed, compared, printed and released. Setting the table here covers both the class
  // call and NewRecord.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Self *s = AsSR(o);
  s->vtab = &gCSingleResolvedInfoVtab;
  s->kind = 0;
  s->ibytes = NewRef(Py_None);
  s->loc = NewRef(Py_None);
  s->scope_name = NewRef(Py_None);
  s->conditional = NewRef(Py_None);
  return o;
}

int SRInit(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"ibytes", "loc", "scope_name", "conditional", nullptr};
  PyObject *a[4];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 4, 4, a) < 0) return -1;
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0) return -1;
  // Construction goes through the table's _Init, the same slot NewRecord uses. Its None result
  // only signals success and is dropped.
  PyObject *r = AsSR(self)->vtab->_Init(AsSR(self), a[0], a[1], a[2], a[3]);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int SRTraverse(PyObject *self, visitproc visit, void *arg) {
  // Only loc can be an object of any type and so is reported to the collector. The other fields
  // hold bytes, text or None.
  Py_VISIT(AsSR(self)->loc);
  return 0;
}
int SRClear(PyObject *self) {
  // Breaking a cycle puts None in place of loc instead of null, because the other methods take
  // references to loc and pass it on without a null test.
  Py_XSETREF(AsSR(self)->loc, NewRef(Py_None));
  return 0;
}
void SRDealloc(PyObject *self) {
  // Untracking must come before the fields are cleared, or a collection started by one of those
  // releases could visit a half-dismantled object.
  PyObject_GC_UnTrack(self);
  Self *s = AsSR(self);
  Py_CLEAR(s->ibytes);
  Py_CLEAR(s->loc);
  Py_CLEAR(s->scope_name);
  Py_CLEAR(s->conditional);
  Py_TYPE(self)->tp_free(self);
}

Py_hash_t SRHash(PyObject *self) {
  Self *s = AsSR(self);
  // While the table has the native _AsTuple, the four fields can be hashed without building a
  // tuple. The value must agree with the hash of the real tuple, since a record on this path can
  // compare equal to one on the other.
  if (s->vtab->_AsTuple == AsTupleImpl) {
    PyObject *items[4] = {s->ibytes, s->loc, s->scope_name, s->conditional};
    return TupleHashOf(items, 4);
  }
  PyObject *t = s->vtab->_AsTuple(s);
  if (!t) return -1;
  Py_hash_t h = PyObject_Hash(t);
  Py_DECREF(t);
  return h;
}

// Supports ==, != and <. Python answers a > b by trying b < a, so that works too, while <= and >=
// raise TypeError. Against an object of another type, == and < give False and != gives True.
PyObject *SRCompare(PyObject *a, PyObject *b, int op) {
  if (op != Py_EQ && op != Py_NE && op != Py_LT) Py_RETURN_NOTIMPLEMENTED;
  if (!PyObject_TypeCheck(b, &CSingleResolvedInfo_Type)) return Bool(op == Py_NE);
  Self *sa = AsSR(a), *sb = AsSR(b);
  if (op != Py_LT && sa->vtab->_AsTuple == AsTupleImpl && sb->vtab->_AsTuple == AsTupleImpl) {
    // Item by item, as the two tuples compare.
    PyObject *ia[4] = {sa->ibytes, sa->loc, sa->scope_name, sa->conditional};
    PyObject *ib[4] = {sb->ibytes, sb->loc, sb->scope_name, sb->conditional};
    // Comparing items can run Python code that initialises a record again and replaces its fields,
    // so all eight objects are held until the loop is over.
    for (int i = 0; i < 4; i++) {
      Py_INCREF(ia[i]);
      Py_INCREF(ib[i]);
    }
    int eq = 1;
    // Stops at the first unequal pair or error; -1 from the comparison is told apart from 0 below.
    for (int i = 0; eq == 1 && i < 4; i++) eq = PyObject_RichCompareBool(ia[i], ib[i], Py_EQ);
    for (int i = 0; i < 4; i++) {
      Py_DECREF(ia[i]);
      Py_DECREF(ib[i]);
    }
    if (eq < 0) return nullptr;
    return Bool(op == Py_EQ ? eq : !eq);
  }
  PyObject *ta = AsSR(a)->vtab->_AsTuple(AsSR(a));
  if (!ta) return nullptr;
  PyObject *tb = AsSR(b)->vtab->_AsTuple(AsSR(b));
  if (!tb) {
    Py_DECREF(ta);
    return nullptr;
  }
  PyObject *r;
  if (op == Py_LT) {
    // Ordering follows tuple rules: the first pair that differs decides, and those two items must
    // themselves support <. Two records that differ only in having None and bytes as conditional
    // therefore raise TypeError.
    r = PyObject_RichCompare(ta, tb, Py_LT);
  } else {
    int eq = PyObject_RichCompareBool(ta, tb, Py_EQ);
    r = eq < 0 ? nullptr : Bool(op == Py_EQ ? eq : !eq);
  }
  Py_DECREF(ta);
  Py_DECREF(tb);
  return r;
}

PyObject *SRRepr(PyObject *self) {
  Self *s = AsSR(self);
  // The name comes from the object's actual type, so a subclass prints as itself, and the
  // arguments appear in constructor order.
  return PyUnicode_FromFormat("%s(%R, %R, %R, %R)", _PyType_Name(Py_TYPE(self)), s->ibytes, s->loc, s->scope_name,
                              s->conditional);
}

// Python sees the character code as an integer, not as a one-letter string.
PyObject *SRGetKind(PyObject *self, void *) { return PyLong_FromLong((long)AsSR(self)->kind); }

PyObject *SRReduce(PyObject *self, PyObject *) {
  Self *s = AsSR(self);
  // The order and types here must match the "iOOOO" parse in SRSetState. The kind is sent along
  // although it can be derived, so that the receiving side can compare the two.
  PyObject *state = Py_BuildValue("(iOOOO)", (int)s->kind, s->ibytes, s->loc, s->scope_name, s->conditional);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCSingleResolvedInfo", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *SRSetState(PyObject *self, PyObject *state) {
  int kind;
  PyObject *ib, *loc, *sn, *cond;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "iOOOO", &kind, &ib, &loc, &sn, &cond)) {
    // PyArg_ParseTuple has already set its own error for a tuple of the wrong shape, so the
    // ValueError is needed only for a state that is not a tuple.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "invalid state of CSingleResolvedInfo");
    return nullptr;
  }
  // The kind follows from the info bytes (0 only for a record never initialised);
  // importers read it in place, so a state where the two disagree is refused.
  char expected_kind = ib == Py_None ? 0 : PyBytes_Check(ib) ? GetInfoBytesKind(PyBytes_AS_STRING(ib)) : 0;
  // The range test has to accompany the cast: a kind of 356 would shrink to 100 in a char and
  // could then pass the comparison. All checks come before the first assignment, so a refused
  // state leaves the record as it was.
  if (kind < -128 || kind > 127 || (ib != Py_None && !PyBytes_Check(ib)) || (char)kind != expected_kind ||
      (sn != Py_None && !PyUnicode_Check(sn)) || (cond != Py_None && !PyBytes_Check(cond))) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CSingleResolvedInfo");
    return nullptr;
  }
  Self *s = AsSR(self);
  s->kind = (char)kind;
  Py_XSETREF(s->ibytes, NewRef(ib));
  Py_XSETREF(s->loc, NewRef(loc));
  Py_XSETREF(s->scope_name, NewRef(sn));
  Py_XSETREF(s->conditional, NewRef(cond));
  Py_RETURN_NONE;
}

// Apart from the two pickling entries, each function here is also the one its Impl passes to the
// dispatcher, under the same name. Renaming a method means changing both places.
PyMethodDef kSRMethods[] = {
    {"Prefix", NF_FASTCALL(PyPrefix), nullptr},
    {"_HasPrefix", NF_FASTCALL(PyHasPrefix), nullptr},
    {"IsDef", NF_FASTCALL(PyIsDef), nullptr},
    {"IsClass", NF_FASTCALL(PyIsClass), nullptr},
    {"IsMethod", NF_FASTCALL(PyIsMethod), nullptr},
    {"IsBoundMethod", NF_FASTCALL(PyIsBoundMethod), nullptr},
    {"IsUnboundMethod", NF_FASTCALL(PyIsUnboundMethod), nullptr},
    {"IsFunction", NF_FASTCALL(PyIsFunction), nullptr},
    {"IsDefLineScope", NF_FASTCALL(PyIsDefLineScope), nullptr},
    {"IsInstance", NF_FASTCALL(PyIsInstance), nullptr},
    {"IsModule", NF_FASTCALL(PyIsModule), nullptr},
    {"IsLiteral", NF_FASTCALL(PyIsLiteral), nullptr},
    {"IsTypeHint", NF_FASTCALL(PyIsTypeHint), " Returns whether a type hint -- either explicit or inferred "},
    {"IsPlainEquiv", NF_FASTCALL(PyIsPlainEquiv), nullptr},
    {"IsDecorator", NF_FASTCALL(PyIsDecorator), nullptr},
    {"IsImportInfo", NF_FASTCALL(PyIsImportInfo), nullptr},
    {"ClassNameMatches", NF_FASTCALL(PyClassNameMatches),
     " Returns whether the cls_name matches a class, instance, typed literal. The\n    cls_name arg can be a tuple "
     "just like startswith "},
    {"_SingleClassNameMatches", NF_FASTCALL(PySingleClassNameMatches),
     " Returns whether the cls_name matches a class, instance, typed literal"},
    {"GetImportName", NF_FASTCALL(PyGetImportName),
     " Return imported name from import namespace.  Returns None if not import info "},
    {"GetClassNameOfInstance", NF_FASTCALL(PyGetClassNameOfInstance), " If an instance, return scope name of class "},
    {"GetInstanceName", NF_FASTCALL(PyGetInstanceName),
     " If an instance, return instance name. Returns None if not instance. "},
    {"GetDefinedScopeName", NF_FASTCALL(PyGetDefinedScopeName),
     " If a class or a def, return full scope name defined.  None is returned\n    if not a class or a def "},
    {"GetTypeHintBytes", NF_FASTCALL(PyGetTypeHintBytes),
     " Get type hint bytes instance if this is a type hint.  Returns\n    None if not type hint "},
    {"IsClassHint", NF_FASTCALL(PyIsClassHint), " Returns whether self is a Type[ ] expression type hint "},
    {"GetInstanceHintFromClassHint", NF_FASTCALL(PyGetInstanceHintFromClassHint),
     " Get the hint for the instance from a Type[<instance-hint>] type\n    hint.  Returns None if not a Type[...] type "
     "hint.  Note that test checks\n    for Hint in ibytes so will fail on an alias -- also does not check\n    to see "
     "it Type is in typing module. "},
    {"GetPlainEquivBytes", NF_FASTCALL(PyGetPlainEquivBytes),
     " Return the plain equiv or None if self isn't a plain equiv "},
    {"UnpackSetInfo", NF_FASTCALL(PyUnpackSetInfo),
     " Returns index from a set as a python int or None if not a set "},
    {"UnpackDecoratorInfo", NF_FASTCALL(PyUnpackDecoratorInfo),
     " Returns index, code for decorator or (None, None) if not a\n    decorator "},
    {"GetNamedTupleName", NF_FASTCALL(PyGetNamedTupleName),
     " Get CFullyScopedName for the class name of a named tuple class /\n    instance.  Returns None if not a named "
     "tuple class / instance "},
    {"GetDefinitionFullyScoped", NF_FASTCALL(PyGetDefinitionFullyScoped),
     " Get CFullyScopedName for where this class/instance/def/module is\n    defined "},
    {"HasSubscripts", NF_FASTCALL(PyHasSubscripts), nullptr},
    {"GetFullyScopedSubscripts", NF_FASTCALL(PyGetFullyScopedSubscripts), nullptr},
    {"__reduce__", SRReduce, METH_NOARGS, nullptr},
    {"__setstate__", SRSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only access keeps Python code from changing ibytes apart from the kind, or from altering
// the hash of a record already used as a key.
PyMemberDef kSRMembers[] = {
    {"ibytes", T_OBJECT, offsetof(Self, ibytes), READONLY, nullptr},
    {"loc", T_OBJECT, offsetof(Self, loc), READONLY, nullptr},
    {"scope_name", T_OBJECT, offsetof(Self, scope_name), READONLY, nullptr},
    {"conditional", T_OBJECT, offsetof(Self, conditional), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kSRGetSet[] = {
    {"kind", SRGetKind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// New record without the class call (fields None, then _Init).
Self *NewRecord(PyObject *ibytes, PyObject *loc, PyObject *scope_name, PyObject *conditional) {
  // This skips the argument parsing of SRInit, so a caller gets just the checks made by _Init. If
  // those fail, the record is released along with whatever fields were already set.
  PyObject *o = SRNew(&CSingleResolvedInfo_Type, nullptr, nullptr);
  if (!o) return nullptr;
  PyObject *r = AsSR(o)->vtab->_Init(AsSR(o), ibytes, loc, scope_name, conditional);
  if (!r) {
    Py_DECREF(o);
    return nullptr;
  }
  Py_DECREF(r);
  return AsSR(o);
}

}  // namespace

// The entries are positional and must follow the order of the fields in the table's declaration.
// Many truth slots share one signature, so exchanging IsDefImpl and IsClassImpl, for instance,
// would compile and silently swap their answers.
CSingleResolvedInfoVtab gCSingleResolvedInfoVtab = {
    InitImpl,
    AsTupleImpl,
    PrefixImpl,
    HasPrefixImpl,
    IsDefImpl,
    IsClassImpl,
    IsMethodImpl,
    IsBoundMethodImpl,
    IsUnboundMethodImpl,
    IsFunctionImpl,
    IsDefLineScopeImpl,
    IsInstanceImpl,
    IsModuleImpl,
    IsLiteralImpl,
    IsTypeHintImpl,
    IsPlainEquivImpl,
    IsDecoratorImpl,
    IsImportInfoImpl,
    ClassNameMatchesImpl,
    SingleClassNameMatchesImpl,
    GetImportNameImpl,
    GetClassNameOfInstanceImpl,
    GetInstanceNameImpl,
    GetDefinedScopeNameImpl,
    GetTypeHintBytesImpl,
    IsClassHintImpl,
    GetInstanceHintFromClassHintImpl,
    GetPlainEquivBytesImpl,
    UnpackSetInfoImpl,
    UnpackDecoratorInfoImpl,
    GetNamedTupleNameImpl,
    GetDefinitionFullyScopedImpl,
    HasSubscriptsImpl,
    GetFullyScopedSubscriptsImpl,
};
// Catches an entry added to or removed from the struct, but not a change in their order.
static_assert(sizeof(CSingleResolvedInfoVtab) == 34 * sizeof(void *));

PyTypeObject CSingleResolvedInfo_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CSingleResolvedInfo",
    .tp_basicsize = sizeof(CSingleResolvedInfoObject),
    .tp_dealloc = SRDealloc,
    .tp_repr = SRRepr,
    .tp_hash = SRHash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = SRTraverse,
    .tp_clear = SRClear,
    .tp_richcompare = SRCompare,
    .tp_methods = kSRMethods,
    .tp_members = kSRMembers,
    .tp_getset = kSRGetSet,
    .tp_init = SRInit,
    .tp_new = SRNew,
};

// ---------------------------------------------------------------------------
// Factories.

CSingleResolvedInfoObject *SingleResolvedInfo(PyObject *ibytes, PyObject *loc, PyObject *scope_name,
                                              PyObject *conditional, int) {
  return NewRecord(ibytes, loc, scope_name, conditional);
}

// The class name goes in as scope_name, which is where GetClassNameOfInstance reads it back. With
// assertions on, the module scope and names that already denote an instance are refused. The
// record is made by calling the class, so SRInit's argument checks run as well.
PyObject *CreateSingleResolvedForInstance(PyObject *loc, PyObject *cls_name, int) {
  if (AssertOn()) {
    int ne = PyObject_RichCompareBool(cls_name, kModuleScopeName, Py_NE);
    if (ne < 0) return nullptr;
    if (!ne) return AssertFail();
    int inst = IsInstanceScope(cls_name, 0);
    if (inst < 0) return nullptr;
    if (inst) return AssertFail();
  }
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CSingleResolvedInfo_Type), kInstancePrefix, loc,
                                      cls_name, Py_None, nullptr);
}

// Puts the class name itself into the info bytes after the class prefix and stores the enclosing
// scope as scope_name. This differs from an instance record, where scope_name is the class.
PyObject *CreateSingleResolvedForClass(PyObject *loc, PyObject *cls_name, int) {
  PyObject *u = tk::AsUtf8(cls_name);
  if (!u) return nullptr;
  PyObject *ib = Add(kClassPrefix, u);
  Py_DECREF(u);
  if (!ib) return nullptr;
  PyObject *parent = ParentScopeName(cls_name, 0);
  if (!parent) {
    Py_DECREF(ib);
    return nullptr;
  }
  Self *r = NewRecord(ib, loc, parent, Py_None);
  Py_DECREF(ib);
  Py_DECREF(parent);
  return reinterpret_cast<PyObject *>(r);
}

namespace {

PyObject *PySingleResolvedInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "loc", "scope_name", "conditional", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("SingleResolvedInfo", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  // The direct route does not pass through SRInit, so the argument types are checked here, with
  // conditional included.
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0 || ArgType(a[3], &PyBytes_Type, "conditional") < 0) return nullptr;
  return reinterpret_cast<PyObject *>(SingleResolvedInfo(a[0], a[1], a[2], a[3], 0));
}

PyObject *PyCreateForInstance(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "cls_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("CreateSingleResolvedForInstance", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return CreateSingleResolvedForInstance(a[0], a[1], 0);
}

PyObject *PyCreateForClass(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "cls_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("CreateSingleResolvedForClass", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return CreateSingleResolvedForClass(a[0], a[1], 0);
}

}  // namespace

PyMethodDef kResolvedMethods[] = {
    {"CreateSingleResolvedForInstance", NF_FASTCALL(PyCreateForInstance),
     " Create CSingleResolvedInfo for an instance of the named class.  The\n  cls_name argument is the name of the "
     "class and not of an instance "},
    {"CreateSingleResolvedForClass", NF_FASTCALL(PyCreateForClass),
     " Create CSingleResolvedInfo for the named class. "},
    {"SingleResolvedInfo", NF_FASTCALL(PySingleResolvedInfo),
     " Create a SingleResolvedInfo a bit faster than the ususal __init__ "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
