// Info builders (the shared CInfoBytesBuilder and the Build* functions) and
// info unpackers.
#include "tervan/namefacts/nf_own.h"

namespace namefacts {

namespace {

// Bytes constants used while building and unpacking (made on first use).
PyObject *Bc(PyObject **slot, const char *s) {
  // The slot keeps the reference for the life of the process, so callers get a borrowed object and
  // must not release it. If creation fails the slot stays null, and the next call tries again.
  if (!*slot) *slot = PyBytes_FromString(s);
  return *slot;
}
#define NF_BYTES(name, text)       \
  PyObject *name() {               \
    static PyObject *v = nullptr;  \
    return Bc(&v, text);           \
  }
// Each use expands to a function with its own static slot. Making the object inside the call, not
// in a global initialiser, keeps Python allocation out of program start-up, when the interpreter
// may not be running yet.
NF_BYTES(kBlank, " ")
NF_BYTES(kOpenParenB, "(")
NF_BYTES(kCommaB, ",")
NF_BYTES(kBarB, "|")
NF_BYTES(kZeroIndexB, "|0|")
NF_BYTES(kCondOpenB, ":I(")
NF_BYTES(kCondCloseB, ") ")
#undef NF_BYTES

// Digits of a Py_ssize_t-converted index object (new reference or null).
PyObject *DigitsOf(PyObject *index) {
  Py_ssize_t i;
  if (tvb::AsSsize(index, &i) < 0) return nullptr;
  return tk::BytesForInteger(i);
}

// prefix + digits [+ " " + text]; `text` may be null (short form).
PyObject *PrefixDigitsText(PyObject *prefix, Py_ssize_t n, PyObject *text) {
  PyObject *digits = tk::BytesForInteger(n);
  if (!digits) return nullptr;
  // Only a null `text` selects the short form, which ends at the digits with no trailing blank.
  if (!text) {
    PyObject *r = JoinBytes(prefix, digits);
    Py_DECREF(digits);
    return r;
  }
  // The blank goes in before the text is looked at: 3 and "self" give prefix + "3 self", while an
  // empty text gives prefix + "3 " with the blank left at the end.
  PyObject *head = JoinBytes(prefix, digits, kBlank());
  Py_DECREF(digits);
  if (!head) return nullptr;
  PyObject *u = tk::AsUtf8(text);
  if (!u) {
    Py_DECREF(head);
    return nullptr;
  }
  PyObject *r = Add(head, u);
  Py_DECREF(head);
  Py_DECREF(u);
  return r;
}

// ---------------------------------------------------------------------------
// CInfoBytesBuilder.

PyObject *PySetInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyFromImportInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *PyUnpackFromImport(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Runs a Python override of `name` when there is one: 1 with *result set (new
// reference, or null on error), 0 when the native body should run.
int Dispatch(PyObject *self, const char *name, void *impl, PyObject *const *args, size_t nargs,
             PyTypeObject *result_type, PyObject **result) {
  PyObject *r;
  if (!CallOverride(self, &CInfoBytesBuilder_Type, name, impl, args, nargs, &r)) return 0;
  // An override result that fails the type check is dropped, but the function still returns 1. The
  // caller then returns null with the error set and does not go on to the native body.
  if (r && tvb::CheckResultType(r, result_type, true) < 0) Py_CLEAR(r);
  *result = r;
  return 1;
}

// With skip_dispatch 0 the body first looks for a Python override. The Python wrappers below pass
// 1, because attribute lookup has already chosen this method by then. If they passed 0, an
// override calling super().SetInfo would be found again and recurse without end. The other two
// vtab bodies follow the same rule.
PyObject *SetInfoImpl(CInfoBytesBuilderObject *self, PyObject *index, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *r;
    if (Dispatch(reinterpret_cast<PyObject *>(self), "SetInfo", reinterpret_cast<void *>(PySetInfo), &index, 1,
                 &PyBytes_Type, &r))
      return r;
  }
  PyObject *digits = DigitsOf(index);
  if (!digits) return nullptr;
  PyObject *r = JoinBytes(kSetPrefix, digits);
  Py_DECREF(digits);
  return r;
}

PyObject *FromImportInfoImpl(CInfoBytesBuilderObject *self, PyObject *from_name, PyObject *import_name,
                             int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *r;
    PyObject *args[2] = {from_name, import_name};
    if (Dispatch(reinterpret_cast<PyObject *>(self), "FromImportInfo", reinterpret_cast<void *>(PyFromImportInfo),
                 args, 2, &PyBytes_Type, &r))
      return r;
  }
  // Builds prefix + from_name + " " + import_name, so "os.path" and "join" give prefix + "os.path
  // join". UnpackFromImportImpl splits at the first blank, so from_name must not contain one. Each
  // partial result is released as soon as the next sum has been tried, which leaves one reference
  // to drop on each error path.
  PyObject *f = tk::AsUtf8(from_name);
  if (!f) return nullptr;
  PyObject *acc = Add(kFromImportPrefix, f);
  Py_DECREF(f);
  if (!acc) return nullptr;
  PyObject *t = Add(acc, kBlank());
  Py_DECREF(acc);
  if (!t) return nullptr;
  PyObject *i = tk::AsUtf8(import_name);
  if (!i) {
    Py_DECREF(t);
    return nullptr;
  }
  PyObject *r = Add(t, i);
  Py_DECREF(t);
  Py_DECREF(i);
  return r;
}

PyObject *UnpackFromImportImpl(CInfoBytesBuilderObject *self, PyObject *ibytes, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *r;
    if (Dispatch(reinterpret_cast<PyObject *>(self), "UnpackFromImport",
                 reinterpret_cast<void *>(PyUnpackFromImport), &ibytes, 1, &PyTuple_Type, &r))
      return r;
  }
  // The PyBytes macros below do no checking of their own, and a native call through the vtab does
  // not pass the ArgType test in the Python wrapper, so the type is tested again here.
  if (!PyBytes_Check(ibytes)) return BytesExpected(ibytes);
  const char *p = PyBytes_AS_STRING(ibytes);
  Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  const char *blank = static_cast<const char *>(memchr(p, ' ', n));
  Py_ssize_t i = blank ? blank - p : -1;
  // Bytes of another kind, or with no blank, are an ordinary answer of (None, None) and not an
  // error, so callers can probe with this method.
  if (GetInfoBytesKind(p) != kFromImportKind || i == -1) return Py_BuildValue("(OO)", Py_None, Py_None);
  PyObject *mod = tk::AsStr(ibytes, kPrefixLen, i);
  if (!mod) return nullptr;
  PyObject *name = tk::AsStr(ibytes, i + 1, n);
  if (!name) {
    Py_DECREF(mod);
    return nullptr;
  }
  // The N format hands both references to the tuple, so neither is released here.
  return Py_BuildValue("(NN)", mod, name);
}

PyObject *BuilderNew(PyTypeObject *type, PyObject *, PyObject *) {
  // tp_alloc is given the actual type, so a subclass instance gets its own size. The vtab is set
  // here and not in BuilderInit, because a subclass can override __init__ without calling the base
  // one, and the wrappers call through self->vtab without a null test.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  reinterpret_cast<CInfoBytesBuilderObject *>(o)->vtab = &gCInfoBytesBuilderVtab;
  return o;
}

int BuilderInit(PyObject *, PyObject *args, PyObject *kwds) {
  return tvb::ParseTupleArgs("__init__", args, kwds, nullptr, 0, 0, nullptr);
}

void BuilderDealloc(PyObject *self) {
  // The type below does not set the GC flag, but a Python subclass may have it. Such an object
  // must be off the collector's list before its memory is freed; the call does nothing if it is
  // already untracked.
  if (PyType_HasFeature(Py_TYPE(self), Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  Py_TYPE(self)->tp_free(self);
}

CInfoBytesBuilderObject *AsBuilder(PyObject *self) { return reinterpret_cast<CInfoBytesBuilderObject *>(self); }

PyObject *PySetInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"index", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SetInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsBuilder(self)->vtab->SetInfo(AsBuilder(self), a[0], 1);
}

PyObject *PyFromImportInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"from_name", "import_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FromImportInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return AsBuilder(self)->vtab->FromImportInfo(AsBuilder(self), a[0], a[1], 1);
}

PyObject *PyUnpackFromImport(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("UnpackFromImport", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0) return nullptr;
  return AsBuilder(self)->vtab->UnpackFromImport(AsBuilder(self), a[0], 1);
}

// Ignores self and has no vtab slot, so an override in a subclass is seen only by callers that
// look the method up through Python. The result has the same bytes as BuildArgInfo with None as
// the name.
PyObject *PyArgInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"index", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ArgInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *digits = DigitsOf(a[0]);
  if (!digits) return nullptr;
  PyObject *r = JoinBytes(kArgPrefix, digits);
  Py_DECREF(digits);
  return r;
}

PyObject *BuilderReduce(PyObject *self, PyObject *) {
  // BuilderNew stores nothing but a vtab address, which means nothing in another process. Pickling
  // therefore names a module function that makes a fresh object.
  return tvb::ReduceWith(gModule, "_RestoreCInfoBytesBuilder", self, Py_None);
}

// There is no state to put back, so whatever is passed is accepted and ignored.
PyObject *BuilderSetState(PyObject *, PyObject *) { Py_RETURN_NONE; }

PyMethodDef kBuilderTypeMethods[] = {
    {"SetInfo", NF_FASTCALL(PySetInfo), nullptr},
    {"FromImportInfo", NF_FASTCALL(PyFromImportInfo), nullptr},
    {"UnpackFromImport", NF_FASTCALL(PyUnpackFromImport), nullptr},
    {"ArgInfo", NF_FASTCALL(PyArgInfo), nullptr},
    {"__reduce__", BuilderReduce, METH_NOARGS, nullptr},
    {"__setstate__", BuilderSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The entries are matched by position, so their order must stay the same as the field order of
// CInfoBytesBuilderVtab.
CInfoBytesBuilderVtab gCInfoBytesBuilderVtab = {SetInfoImpl, FromImportInfoImpl, UnpackFromImportImpl};

// The head macro brings its own trailing comma, which is why none follows it. Its type pointer is
// null, so PyType_Ready has to run before the type is used. The BASETYPE flag permits Python
// subclasses, and those are what Dispatch serves.
PyTypeObject CInfoBytesBuilder_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CInfoBytesBuilder",
    .tp_basicsize = sizeof(CInfoBytesBuilderObject),
    .tp_dealloc = BuilderDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = kBuilderTypeMethods,
    .tp_init = BuilderInit,
    .tp_new = BuilderNew,
};

// ---------------------------------------------------------------------------
// Build* functions.

PyObject *BuildArgInfo(Py_ssize_t arg_i, PyObject *callable_name, int) {
  // None is turned into null here because PrefixDigitsText takes null, not None, as the sign for
  // the short form.
  return PrefixDigitsText(kArgPrefix, arg_i, callable_name == Py_None ? nullptr : callable_name);
}

PyObject *BuildDecoratorInfo(Py_ssize_t index, PyObject *code, int) {
  // Unlike BuildArgInfo, this does not map None: `code` goes on unchanged, and null alone gives
  // the short form.
  return PrefixDigitsText(kDecoratorPrefix, index, code);
}

PyObject *BuildLiteralInfo(PyObject *type_name, PyObject *literal, int) {
  // The usual call (an ASCII type name, no literal or an ASCII one) is written
  // in one piece: the bytes the joins below make.
  auto ascii = [](PyObject *o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o); };
  // For a compact ASCII str the stored characters are already its UTF-8 bytes, and its length is
  // the byte count, so no encoding step is needed. Subclasses of str and non-ASCII text take the
  // slower path below. Both paths must keep giving the same bytes. With "int" and "5" the result
  // is prefix + "int|0|" + suffix + " 5".
  if (ascii(type_name) && (literal == Py_None || ascii(literal)) && PyBytes_CheckExact(kTypedLiteralPrefix) &&
      PyBytes_CheckExact(kClassInstanceSuffix)) {
    const char *tp = static_cast<const char *>(PyUnicode_DATA(type_name));
    const Py_ssize_t tn = PyUnicode_GET_LENGTH(type_name);
    const bool bar = tn > 0 && memchr(tp, '|', static_cast<size_t>(tn)) != nullptr;
    // An empty literal counts as None: ln is 0 and no blank is written, which matches the len == 0
    // return in the slower path.
    const Py_ssize_t ln = literal == Py_None ? 0 : PyUnicode_GET_LENGTH(literal);
    const Py_ssize_t pn = PyBytes_GET_SIZE(kTypedLiteralPrefix), sn = PyBytes_GET_SIZE(kClassInstanceSuffix);
    // The buffer starts uninitialised, so this sum must equal exactly what the put calls write.
    // For "int" and "5" that is pn + 3 + 3 + sn + 2. A change to either side needs the same change
    // to the other.
    PyObject *r = PyBytes_FromStringAndSize(nullptr, pn + tn + (bar ? 0 : 3) + sn + (ln ? 1 + ln : 0));
    if (!r) return nullptr;
    char *out = PyBytes_AS_STRING(r);
    auto put = [&out](const void *p, Py_ssize_t n) {
      memcpy(out, p, static_cast<size_t>(n));
      out += n;
    };
    put(PyBytes_AS_STRING(kTypedLiteralPrefix), pn);
    put(tp, tn);
    if (!bar) put("|0|", 3);
    put(PyBytes_AS_STRING(kClassInstanceSuffix), sn);
    if (ln) {
      put(" ", 1);
      put(PyUnicode_DATA(literal), ln);
    }
    return r;
  }
  PyObject *t = tk::AsUtf8(type_name);
  if (!t) return nullptr;
  // PySequence_Contains can fail with -1, so has_bar has three outcomes, and the negative one has
  // to be handled before it is used as a truth value.
  int has_bar = PyBytes_CheckExact(t) ? memchr(PyBytes_AS_STRING(t), '|', static_cast<size_t>(PyBytes_GET_SIZE(t))) != nullptr
                                       : PySequence_Contains(t, kBarB());
  if (has_bar < 0) {
    Py_DECREF(t);
    return nullptr;
  }
  // A type name that already holds a bar is taken to carry its own suffix and is kept as it is;
  // otherwise "|0|" is added, so "int" becomes "int|0|".
  if (!has_bar) {
    PyObject *t2 = Add(t, kZeroIndexB());
    Py_DECREF(t);
    if (!t2) return nullptr;
    t = t2;
  }
  PyObject *head = Add(kTypedLiteralPrefix, t);
  Py_DECREF(t);
  if (!head) return nullptr;
  PyObject *inst = Add(head, kClassInstanceSuffix);
  Py_DECREF(head);
  if (!inst || literal == Py_None) return inst;
  // The length is taken from the literal before it is encoded, so an object without a length fails
  // here with its own error.
  Py_ssize_t len = PyObject_Length(literal);
  if (len < 0) {
    Py_DECREF(inst);
    return nullptr;
  }
  if (len == 0) return inst;
  PyObject *lit = tk::AsUtf8(literal);
  if (!lit) {
    Py_DECREF(inst);
    return nullptr;
  }
  PyObject *withblank = Add(inst, kBlank());
  Py_DECREF(inst);
  PyObject *r = withblank ? Add(withblank, lit) : nullptr;
  Py_XDECREF(withblank);
  Py_DECREF(lit);
  return r;
}

namespace {

PyObject *PyBuildArgInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"arg_i", "callable_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("BuildArgInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  Py_ssize_t i;
  if (tvb::AsSsize(a[0], &i) < 0) return nullptr;
  return BuildArgInfo(i, a[1], 0);
}

PyObject *PyBuildDecoratorInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"index", "code", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("BuildDecoratorInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  Py_ssize_t i;
  if (tvb::AsSsize(a[0], &i) < 0) return nullptr;
  return BuildDecoratorInfo(i, a[1], 0);
}

PyObject *PyBuildLiteralInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"type_name", "literal", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("BuildLiteralInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return BuildLiteralInfo(a[0], a[1], 0);
}

PyObject *PyBuildConditionalInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cond", "info", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("BuildConditionalInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  PyObject *c = tk::AsUtf8(a[0]);
  if (!c) return nullptr;
  // The layout is ":I(" + cond + ") " + info, so the condition "a" gives ":I(a) " followed by the
  // info. `cond` goes through AsUtf8, but `info` is joined just as it was passed.
  PyObject *acc = Add(kCondOpenB(), c);
  Py_DECREF(c);
  if (!acc) return nullptr;
  PyObject *acc2 = Add(acc, kCondCloseB());
  Py_DECREF(acc);
  if (!acc2) return nullptr;
  PyObject *r = Add(acc2, a[1]);
  Py_DECREF(acc2);
  return r;
}

PyObject *PyBuildClassInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", "index", "subscripts", "base_text", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("BuildClassInfo", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  PyObject *scope_name = a[0], *index = a[1], *subscripts = a[2], *base_text = a[3];
  // With assertions on, the base text must be empty or wrapped in parentheses, as in "(Base)".
  // UnpackClassInfo relies on that form: it looks for an opening parenthesis and a final ")" to
  // separate the base from the name.
  if (AssertOn() && base_text != Py_None) {
    int eq = PyObject_RichCompareBool(base_text, S(""), Py_EQ);
    if (eq < 0) return nullptr;
    if (!eq) {
      int t = MethodTruth(base_text, "startswith", S("("));
      if (t < 0) return nullptr;
      if (t) t = MethodTruth(base_text, "endswith", S(")"));
      if (t < 0) return nullptr;
      if (!t) return AssertFail();
    }
  }
  // Taking a reference of our own lets the steps below replace scope_name and release the old
  // value in the same way, whether it came from the caller or from AppendScopeSuffixes.
  Py_INCREF(scope_name);
  if (index != Py_None) {
    int t = ModuleLeafScopeNameHasIndex(scope_name);
    if (t < 0) {
      Py_DECREF(scope_name);
      return nullptr;
    }
    // Suffixes are added only when the leaf name has no index yet, so a name that already carries
    // one does not get a second.
    if (!t) {
      PyObject *s2 = AppendScopeSuffixes(scope_name, index, subscripts, 0);
      Py_DECREF(scope_name);
      if (!s2) return nullptr;
      scope_name = s2;
    }
  }
  // `text` takes over the reference held by scope_name. With no base text both names mean the same
  // object, so only one release follows.
  PyObject *text = scope_name;
  if (base_text != Py_None) {
    text = Add(scope_name, base_text);
    Py_DECREF(scope_name);
    if (!text) return nullptr;
  }
  PyObject *u = tk::AsUtf8(text);
  Py_DECREF(text);
  if (!u) return nullptr;
  PyObject *r = Add(kClassPrefix, u);
  Py_DECREF(u);
  return r;
}

PyObject *PyBuildTypingExprForInferredTypeHint(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames) {
  static const char *const kw[] = {"name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("BuildTypingExprForInferredTypeHint", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return Add(kTypingModuleSymbolDot, a[0]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Unpackers.

PyObject *UnpackClassInfo(PyObject *ibytes, int) {
  if (AssertOn()) {
    int t = MethodTruth(ibytes, "startswith", kClassPrefix);
    if (t < 0) return nullptr;
    if (!t) return AssertFail();
  }
  NonNestedFindOpt opt{1, kPrefixLen, -1, 0};
  Py_ssize_t i = NonNestedFindBytes(ibytes, kOpenParenB(), 0, &opt);
  // A result of -2, or a negative one with an exception set, is a failure. A plain -1 means there
  // is no such parenthesis, and the work goes on.
  if (i == -2 || (i < 0 && PyErr_Occurred())) return nullptr;
  if (!PyBytes_Check(ibytes)) return ExpectedType("bytes", ibytes);
  const char *p = PyBytes_AS_STRING(ibytes);
  Py_ssize_t n = PyBytes_GET_SIZE(ibytes);
  // Input shorter than the prefix moves the start back to its end, so the name part is empty and
  // the slice size cannot go negative.
  Py_ssize_t start = n < kPrefixLen ? n : kPrefixLen;
  PyObject *base;
  PyObject *name_part;
  // A base is split off only when the bytes also end in ")". After the prefix, "Foo(Base)" gives
  // the name "Foo" and the base "(Base)", parentheses kept, so BuildClassInfo can join them again.
  // "Foo(Base" stays whole as the name, with an empty base.
  if (i != -1 && n > 0 && p[n - 1] == ')' && i >= start) {
    name_part = PyBytes_FromStringAndSize(p + start, i - start);
    base = name_part ? tk::AsStr(ibytes, i) : nullptr;
  } else {
    name_part = PyBytes_FromStringAndSize(p + start, n - start);
    base = name_part ? NewRef(S("")) : nullptr;
  }
  if (!base) {
    Py_XDECREF(name_part);
    return nullptr;
  }
  PyObject *split = SplitSuffixes3(name_part);
  Py_DECREF(name_part);
  if (!split) {
    Py_DECREF(base);
    return nullptr;
  }
  // The O items are borrowed from `split` and gain a reference of their own, while N hands `base`
  // over. That is why only `split` is released afterwards.
  PyObject *r = Py_BuildValue("(OOON)", PyTuple_GET_ITEM(split, 0), PyTuple_GET_ITEM(split, 1),
                              PyTuple_GET_ITEM(split, 2), base);
  Py_DECREF(split);
  return r;
}

PyObject *ScopeNameDefinedByInfo(PyObject *ibytes, int) {
  if (!PyBytes_Check(ibytes)) return BytesExpected(ibytes);
  char kind = GetInfoBytesKind(PyBytes_AS_STRING(ibytes));
  if (kind == kClassKind) {
    PyObject *t = UnpackClassInfo(ibytes, 0);
    if (!t) return nullptr;
    // Puts the name back together from its three pieces and leaves out the fourth, the base text,
    // so "Foo(Base)" after the prefix yields "Foo".
    PyObject *r = AppendScopeSuffixes(PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1), PyTuple_GET_ITEM(t, 2), 0);
    Py_DECREF(t);
    return r;
  }
  if (IsDefKind(kind)) {
    CDefInfoObject *d = UnpackDefInfoStr(ibytes, 0, nullptr);
    if (!d) return nullptr;
    // The field belongs to `d`, so a new reference must be taken before `d` is released.
    PyObject *r = NewRef(d->scope_name);
    Py_DECREF(d);
    return r;
  }
  Py_RETURN_NONE;
}

PyObject *UnpackLiteralInfo(PyObject *info, int) {
  if (!PyBytes_Check(info)) {
    // A non-bytes object is asked for startswith first, so one without that method reports its own
    // error. The answer itself is not used, and the type error follows.
    PyObject *r = CallMethod(info, "startswith", kTypedLiteralPrefix);
    if (!r) return nullptr;
    Py_DECREF(r);
    return ExpectedType("bytes", info);
  }
  if (!BytesStartsWith(info, ":t")) return Py_BuildValue("(OO)", Py_None, Py_None);
  const char *p = PyBytes_AS_STRING(info);
  Py_ssize_t n = PyBytes_GET_SIZE(info);
  const char *blank = static_cast<const char *>(memchr(p, ' ', n));
  PyObject *type_name, *literal;
  if (!blank) {
    type_name = tk::AsStr(info, 2, -1);
    literal = NewRef(Py_None);
  } else {
    Py_ssize_t i = blank - p;
    // The slice skips two prefix bytes and stops one byte before the blank, dropping the suffix
    // byte. With x standing for that byte, ":tint|0|x 5" has its blank at 9, so bytes 2 to 7 give
    // "int|0|" and the literal is "5". Only the first blank splits, so later ones stay in the
    // literal.
    type_name = tk::AsStr(info, 2, i - 1);
    literal = type_name ? tk::AsStr(info, i + 1, n) : nullptr;
  }
  if (!type_name || !literal) {
    Py_XDECREF(type_name);
    Py_XDECREF(literal);
    return nullptr;
  }
  // The whole text has to match: "string" becomes "str", but "string|0|" is left alone.
  if (PyUnicode_Check(type_name) && PyUnicode_CompareWithASCIIString(type_name, "string") == 0)
    Py_SETREF(type_name, NewRef(S("str")));
  return Py_BuildValue("(NN)", type_name, literal);
}

namespace {

PyObject *PyUnpackClassInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("UnpackClassInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0) return nullptr;
  return UnpackClassInfo(a[0], 0);
}

PyObject *PyScopeNameDefinedByInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ScopeNameDefinedByInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "ibytes") < 0) return nullptr;
  return ScopeNameDefinedByInfo(a[0], 0);
}

PyObject *PyUnpackLiteralInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("UnpackLiteralInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "info") < 0) return nullptr;
  return UnpackLiteralInfo(a[0], 0);
}

PyObject *PyUnpackArgInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("UnpackArgInfo", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *s = tk::AsStr(a[0]);
  if (!s) return nullptr;
  if (AssertOn()) {
    int t = ModuleAttrTruth("IsIndexedArgName", s);
    if (t <= 0) {
      Py_DECREF(s);
      // A negative answer already has its exception set and is passed on; zero means the name was
      // refused, and the assertion error is raised here.
      return t < 0 ? nullptr : AssertFail();
    }
  }
  if (s == Py_None) {
    Py_DECREF(s);
    return NoneHasNoAttr("find");
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // The search starts after two prefix characters. If they are followed by "0 self", the blank is
  // at 3, the digits are "0" and the name is "self", giving (0, "self"). With no blank the digits
  // run to the end and the name is None. PyUnicode_FindChar uses -2 for an error and -1 for not
  // found.
  Py_ssize_t i = n > 2 ? PyUnicode_FindChar(s, ' ', 2, n, 1) : -1;
  if (i == -2) {
    Py_DECREF(s);
    return nullptr;
  }
  PyObject *digits = PyUnicode_Substring(s, n < 2 ? n : 2, i == -1 ? n : i);
  PyObject *name = nullptr;
  if (digits && i != -1) name = PyUnicode_Substring(s, i + 1, n);
  Py_DECREF(s);
  if (!digits || (i != -1 && !name)) {
    Py_XDECREF(digits);
    return nullptr;
  }
  PyObject *idx = CallModuleAttr("AsInt", digits, nullptr);
  Py_DECREF(digits);
  if (!idx) {
    Py_XDECREF(name);
    return nullptr;
  }
  return Py_BuildValue("(NN)", idx, name ? name : NewRef(Py_None));
}

PyObject *PyGetLogicalIndexFromInfoBytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetLogicalIndexFromInfoBytes", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // startswith accepts a tuple, so one call tests all three prefixes.
  PyObject *prefixes = PyTuple_Pack(3, kSetPrefix, kGetPrefix, kSetTypeHintPrefix);
  if (!prefixes) return nullptr;
  int t = MethodTruth(a[0], "startswith", prefixes);
  Py_DECREF(prefixes);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  PyObject *rest = PySequence_GetSlice(a[0], kPrefixLen, PY_SSIZE_T_MAX);
  if (!rest) return nullptr;
  // int() reads the bytes after the prefix directly, so b"12" gives 12. Any further text, as in
  // b"3 x", makes it fail, and the answer is then None.
  PyObject *v = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), rest);
  Py_DECREF(rest);
  if (!v) {
    // Ordinary errors from int() mean there is no index and are cleared. Those outside Exception,
    // such as KeyboardInterrupt, must still reach the caller.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return v;
}

PyObject *PyGetFirstArgList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetFirstArgList", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *ibytes = a[0];
  if (ibytes != Py_None && !PyBytes_Check(ibytes)) return ExpectedType("bytes", ibytes);
  Py_ssize_t i = NonNestedFindBytes(ibytes, kOpenParenB(), 0, nullptr);
  if (i == -2 || (i < 0 && PyErr_Occurred())) return nullptr;
  // With no opening parenthesis outside nesting there can be no argument list, so SplitTrailers is
  // not called.
  if (i == -1) Py_RETURN_NONE;
  PyObject *parts = SplitTrailers(ibytes, 0);
  if (!parts) return nullptr;
  if (parts == Py_None) return parts;
  PyObject *seq = PySequence_Fast(parts, "SplitTrailers did not return a sequence");
  Py_DECREF(parts);
  if (!seq) return nullptr;
  PyObject *result = nullptr;
  bool found = false;
  // Part 0 is not looked at, so a parenthesis counts only when it opens a later part. The loop
  // stops at the first such part.
  for (Py_ssize_t k = 1; k < PySequence_Fast_GET_SIZE(seq) && !found; k++) {
    PyObject *t = tk::AsUtf8(PySequence_Fast_GET_ITEM(seq, k));
    if (!t) {
      Py_DECREF(seq);
      return nullptr;
    }
    if (PyBytes_Check(t) && PyBytes_GET_SIZE(t) > 0 && PyBytes_AS_STRING(t)[0] == '(') {
      const char *p = PyBytes_AS_STRING(t);
      Py_ssize_t n = PyBytes_GET_SIZE(t);
      Py_ssize_t end = n;
      // Finds the last ")" so that the split covers only what lies between the parentheses: for
      // "(a,b)" end is 4 and the text split is "a,b". If there is none, end stays at the full
      // length.
      for (Py_ssize_t j = n - 1; j >= 0; j--)
        if (p[j] == ')') {
          end = j;
          break;
        }
      NonNestedSplitOpt opt{2, 1, end, 0};
      result = NonNestedSplit(t, kCommaB(), 0, &opt);
      // Set even when the split fails, so that a null result is returned as an error and is not
      // turned into None.
      found = true;
    }
    Py_DECREF(t);
  }
  Py_DECREF(seq);
  if (!found) Py_RETURN_NONE;
  return result;
}

PyObject *PySplitImportModFromAttrib(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"dotted_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SplitImportModFromAttrib", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *name = a[0];
  PyObject *r = CallMethod(name, "rfind", S("."));
  if (!r) return nullptr;
  Py_ssize_t i = PyLong_AsSsize_t(r);
  Py_DECREF(r);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (i == -1) return Py_BuildValue("(OO)", name, Py_None);
  // Tells a name whose dots are all leading from an ordinary one. "a.b.c" has its last dot at 3
  // and gives ("a.b", ".c"). For "..x" everything up to the last dot is dots, so the module keeps
  // them all and the result is ("..", ".x"). The attribute part starts with its dot in both cases;
  // a name with no dot has already returned (name, None).
  int all = AllDotsInSlice(name, 0, i + 1, 0);
  if (all < 0) return nullptr;
  PyObject *mod = PySequence_GetSlice(name, 0, all ? i + 1 : i);
  if (!mod) return nullptr;
  PyObject *attr = PySequence_GetSlice(name, i, PY_SSIZE_T_MAX);
  if (!attr) {
    Py_DECREF(mod);
    return nullptr;
  }
  return Py_BuildValue("(NN)", mod, attr);
}

PyObject *PyUnpackTypingExprFromInferredTypeHint(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                                 PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("UnpackTypingExprFromInferredTypeHint", args, nargs, kwnames, kw, 1, 1, a) < 0)
    return nullptr;
  int t = MethodTruth(a[0], "startswith", kTypingModuleSymbolDot);
  if (t < 0) return nullptr;
  if (!t) Py_RETURN_NONE;
  // Undoes BuildTypingExprForInferredTypeHint by cutting off exactly the prefix it added; the
  // length comes from the constant, so the two stay in step.
  return PySequence_GetSlice(a[0], PyBytes_GET_SIZE(kTypingModuleSymbolDot), PY_SSIZE_T_MAX);
}

}  // namespace

// Python reads this table up to the all-null entry, so new functions must go above it.
PyMethodDef kBuilderMethods[] = {
    {"BuildLiteralInfo", NF_FASTCALL(PyBuildLiteralInfo), nullptr},
    {"BuildTypingExprForInferredTypeHint", NF_FASTCALL(PyBuildTypingExprForInferredTypeHint), nullptr},
    {"BuildClassInfo", NF_FASTCALL(PyBuildClassInfo), nullptr},
    {"BuildArgInfo", NF_FASTCALL(PyBuildArgInfo), nullptr},
    {"BuildDecoratorInfo", NF_FASTCALL(PyBuildDecoratorInfo), nullptr},
    {"BuildConditionalInfo", NF_FASTCALL(PyBuildConditionalInfo), nullptr},
    {"UnpackLiteralInfo", NF_FASTCALL(PyUnpackLiteralInfo), nullptr},
    {"UnpackTypingExprFromInferredTypeHint", NF_FASTCALL(PyUnpackTypingExprFromInferredTypeHint), nullptr},
    {"UnpackClassInfo", NF_FASTCALL(PyUnpackClassInfo), nullptr},
    {"UnpackArgInfo", NF_FASTCALL(PyUnpackArgInfo), nullptr},
    {"ScopeNameDefinedByInfo", NF_FASTCALL(PyScopeNameDefinedByInfo), nullptr},
    {"GetFirstArgList", NF_FASTCALL(PyGetFirstArgList), nullptr},
    {"GetLogicalIndexFromInfoBytes", NF_FASTCALL(PyGetLogicalIndexFromInfoBytes), nullptr},
    {"SplitImportModFromAttrib", NF_FASTCALL(PySplitImportModFromAttrib), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
