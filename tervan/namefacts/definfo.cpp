// Definition infos (CDefInfo, BuildDefInfoStr, UnpackDefInfoStr,
// SplitDefSignature) and the argument text of signatures (CArgTextInfo).
#include "tervan/namefacts/nf_own.h"

#include <initializer_list>

namespace namefacts {

namespace {

// ---------------------------------------------------------------------------
// Plain field records: CDefInfo (6 fields) and CArgTextInfo (7 fields).

template <int N>
PyObject **Fields(PyObject *self) {
  // The fields are read as a plain array of object pointers that begins right after the object
  // header. This holds only while CDefInfoObject and CArgTextInfoObject keep their pointers first,
  // without gaps, and in the order used by the constructors; a member put in front or between
  // would shift every index below.
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + sizeof(PyObject));
}

template <int N>
PyObject *RecNew(PyTypeObject *type, PyObject *, PyObject *) {
  // The constructor arguments are ignored here and picked up by tp_init.
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  PyObject **f = Fields<N>(o);
  // Slots start as None rather than null, so an object whose __init__ never ran or failed can
  // still be printed, pickled and read.
  for (int i = 0; i < N; i++) f[i] = NewRef(Py_None);
  return o;
}
template <int N>
int RecTraverse(PyObject *self, visitproc visit, void *arg) {
  PyObject **f = Fields<N>(self);
  // Py_VISIT skips null and returns early from this function when the visitor gives a nonzero
  // result.
  for (int i = 0; i < N; i++) Py_VISIT(f[i]);
  return 0;
}
template <int N>
int RecClear(PyObject *self) {
  PyObject **f = Fields<N>(self);
  // Breaking a cycle puts None in the slots instead of null, because other code may still hold the
  // object and RecState and the repr functions use the slots without a null test. Py_XSETREF
  // stores the new value before it releases the old one, so code run by that release sees a valid
  // slot.
  for (int i = 0; i < N; i++) Py_XSETREF(f[i], NewRef(Py_None));
  return 0;
}
template <int N>
void RecDealloc(PyObject *self) {
  // Untracking comes first: releasing a field can run arbitrary code and start a collection, which
  // must not traverse an object that is half torn down.
  PyObject_GC_UnTrack(self);
  PyObject **f = Fields<N>(self);
  for (int i = 0; i < N; i++) Py_CLEAR(f[i]);
  Py_TYPE(self)->tp_free(self);
}
template <int N>
PyObject *RecState(PyObject *self) {
  // The state is a tuple of exactly N values in field order, the same shape that RecSetState
  // demands, so both must change together when a field is added.
  PyObject *t = PyTuple_New(N);
  if (!t) return nullptr;
  PyObject **f = Fields<N>(self);
  for (int i = 0; i < N; i++) PyTuple_SET_ITEM(t, i, NewRef(f[i]));
  return t;
}
template <int N>
PyObject *RecSetState(PyObject *self, PyObject *state) {
  // Only a tuple of exactly N items is accepted, so nothing is stored from a state with another
  // number of fields.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != N) {
    PyErr_Format(PyExc_ValueError, "invalid state of %.200s", Py_TYPE(self)->tp_name);
    return nullptr;
  }
  PyObject **f = Fields<N>(self);
  // The items are borrowed from the tuple, hence the new references. Values go in as they stand,
  // without the check that ArgTextSet makes.
  for (int i = 0; i < N; i++) Py_XSETREF(f[i], NewRef(PyTuple_GET_ITEM(state, i)));
  Py_RETURN_NONE;
}

// CDefInfo ------------------------------------------------------------------

int DefInfoInit(PyObject *self, PyObject *args, PyObject *kwds) {
  // The first four arguments are required; arg_info_list and return_hint may be left out and then
  // become None.
  static const char *const kw[] = {"prefix", "scope_name", "signature", "decorators", "arg_info_list",
                                   "return_hint", nullptr};
  PyObject *a[6];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 4, 6, a) < 0) return -1;
  PyObject **f = Fields<6>(self);
  // An omitted argument arrives as null. The old values are replaced and released, since Python
  // code may call __init__ again on a live object.
  for (int i = 0; i < 6; i++) Py_XSETREF(f[i], NewRef(a[i] ? a[i] : Py_None));
  return 0;
}

PyObject *DefInfoRepr(PyObject *self) {
  auto *d = reinterpret_cast<CDefInfoObject *>(self);
  // The six values are printed in constructor order, so the text reads like a positional call.
  return PyUnicode_FromFormat("CDefInfo(%R, %R, %R, %R, %R, %R)", d->prefix, d->scope_name, d->signature,
                              d->decorators, d->arg_info_list, d->return_hint);
}

PyObject *DefInfoReduce(PyObject *self, PyObject *) {
  PyObject *state = RecState<6>(self);
  if (!state) return nullptr;
  // The restoring function is given by its name in the module, so renaming _RestoreCDefInfo there
  // breaks pickling. ReduceWith does not take over the state, which is released here in either
  // case.
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCDefInfo", self, state);
  Py_DECREF(state);
  return r;
}

PyMethodDef kDefInfoTypeMethods[] = {
    {"__reduce__", DefInfoReduce, METH_NOARGS, nullptr},
    {"__setstate__", RecSetState<6>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// READONLY stops plain attribute assignment from Python; __init__ and __setstate__ can still
// replace the values.
#define NF_MEMBER(T, f) {#f, T_OBJECT, offsetof(T, f), READONLY, nullptr}
PyMemberDef kDefInfoMembers[] = {
    NF_MEMBER(CDefInfoObject, prefix),        NF_MEMBER(CDefInfoObject, scope_name),
    NF_MEMBER(CDefInfoObject, signature),     NF_MEMBER(CDefInfoObject, decorators),
    NF_MEMBER(CDefInfoObject, arg_info_list), NF_MEMBER(CDefInfoObject, return_hint),
    {nullptr, 0, 0, 0, nullptr},
};

// CArgTextInfo --------------------------------------------------------------

// Stores the seven values after the constructor's check. 0 or -1.
int ArgTextSet(PyObject *self, PyObject *const *v) {
  // Index 4 is the default value. With assertions on, a default that starts with "*" is refused.
  // The check runs before anything is stored, so a failed call leaves the old fields in place.
  if (AssertOn() && v[4] != Py_None) {
    int t = MethodTruth(v[4], "startswith", S("*"));
    if (t < 0) return -1;
    if (t) return tvb::RaiseAssertion();
  }
  PyObject **f = Fields<7>(self);
  // Each of the seven entries must be non-null, and the caller keeps its own references.
  for (int i = 0; i < 7; i++) Py_XSETREF(f[i], NewRef(v[i]));
  return 0;
}

int ArgTextInit(PyObject *self, PyObject *args, PyObject *kwds) {
  // The third argument is called prefix_in_def here, while the attribute and the keyword of
  // _replace are called prefix. Code that passes it by keyword must use the right one for each.
  static const char *const kw[] = {"name", "pos_index", "prefix_in_def", "type_hint", "value", "pos_only",
                                   "kw_only", nullptr};
  PyObject *a[7];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 2, 7, a) < 0) return -1;
  // Only name and pos_index are required. Omitted texts become None and the two flags become
  // False, so ArgTextSet receives no null.
  PyObject *v[7] = {a[0], a[1], a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_None, a[4] ? a[4] : Py_None,
                    a[5] ? a[5] : Py_False, a[6] ? a[6] : Py_False};
  return ArgTextSet(self, v);
}

PyObject *ArgTextRepr(PyObject *self) {
  auto *d = reinterpret_cast<CArgTextInfoObject *>(self);
  return PyUnicode_FromFormat("CArgTextInfo(%R, %R, %R, %R, %R, %R, %R)", d->name, d->pos_index, d->prefix,
                              d->type_hint, d->value, d->pos_only, d->kw_only);
}

PyObject *ArgTextReplace(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "pos_index", "prefix", "type_hint", "value", "pos_only", "kw_only",
                                   nullptr};
  PyObject *a[7];
  if (tvb::ParseArgs("_replace", args, nargs, kwnames, kw, 0, 7, a) < 0) return nullptr;
  PyObject **f = Fields<7>(self);
  PyObject *v[7];
  // A field keeps its present value when its argument is omitted or is the sentinel. None counts
  // as a real value: _replace(type_hint=None) removes the hint, while _replace() gives an equal
  // copy.
  for (int i = 0; i < 7; i++) v[i] = (a[i] && a[i] != gArgTextSentinel) ? a[i] : f[i];
  // The entries of v are borrowed from the arguments or from self; the tuple takes its own
  // references and keeps them alive during the call.
  PyObject *call_args = PyTuple_New(7);
  if (!call_args) return nullptr;
  for (int i = 0; i < 7; i++) PyTuple_SET_ITEM(call_args, i, NewRef(v[i]));
  // The copy goes through the constructor, so the check on the default value applies again. The
  // class is fixed, so calling this on an instance of a subclass gives a plain CArgTextInfo.
  PyObject *r = PyObject_Call(reinterpret_cast<PyObject *>(&CArgTextInfo_Type), call_args, nullptr);
  Py_DECREF(call_args);
  return r;
}

PyObject *ArgTextReduce(PyObject *self, PyObject *) {
  PyObject *state = RecState<7>(self);
  if (!state) return nullptr;
  // Works as for CDefInfo: the seven-field state goes to __setstate__ by way of the module
  // function named here.
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCArgTextInfo", self, state);
  Py_DECREF(state);
  return r;
}

PyMethodDef kArgTextTypeMethods[] = {
    {"_replace", NF_FASTCALL(ArgTextReplace), nullptr},
    {"__reduce__", ArgTextReduce, METH_NOARGS, nullptr},
    {"__setstate__", RecSetState<7>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kArgTextMembers[] = {
    NF_MEMBER(CArgTextInfoObject, name),     NF_MEMBER(CArgTextInfoObject, pos_index),
    NF_MEMBER(CArgTextInfoObject, prefix),   NF_MEMBER(CArgTextInfoObject, type_hint),
    NF_MEMBER(CArgTextInfoObject, value),    NF_MEMBER(CArgTextInfoObject, pos_only),
    NF_MEMBER(CArgTextInfoObject, kw_only),  {nullptr, 0, 0, 0, nullptr},
};
#undef NF_MEMBER

// New CArgTextInfo through the class constructor.
PyObject *NewArgText(PyObject *name, PyObject *pos_index, PyObject *prefix, PyObject *type_hint, PyObject *value,
                     PyObject *pos_only, PyObject *kw_only) {
  // The argument list ends at the first null pointer, so a null passed for one value would
  // silently drop it and those after it. Callers must check each value beforehand and pass Py_None
  // for a missing one.
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CArgTextInfo_Type), name, pos_index, prefix,
                                      type_hint, value, pos_only, kw_only, nullptr);
}

}  // namespace

// The GC flag, tp_traverse, tp_clear and the untracking in RecDealloc belong together, because a
// field such as a decorator list can lead back to the object. The template argument 6 must match
// the number of pointer fields in CDefInfoObject in every slot.
PyTypeObject CDefInfo_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CDefInfo",
    .tp_basicsize = sizeof(CDefInfoObject),
    .tp_dealloc = RecDealloc<6>,
    .tp_repr = DefInfoRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = RecTraverse<6>,
    .tp_clear = RecClear<6>,
    .tp_methods = kDefInfoTypeMethods,
    .tp_members = kDefInfoMembers,
    .tp_init = DefInfoInit,
    .tp_new = RecNew<6>,
};

// Same layout as the type above with seven fields; each template argument must be 7. The type
// allows subclasses, whose extra data lies after these fields and leaves the offsets unchanged.
PyTypeObject CArgTextInfo_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CArgTextInfo",
    .tp_basicsize = sizeof(CArgTextInfoObject),
    .tp_dealloc = RecDealloc<7>,
    .tp_repr = ArgTextRepr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = RecTraverse<7>,
    .tp_clear = RecClear<7>,
    .tp_methods = kArgTextTypeMethods,
    .tp_members = kArgTextMembers,
    .tp_init = ArgTextInit,
    .tp_new = RecNew<7>,
};

// ---------------------------------------------------------------------------
// Argument text of signatures.

namespace {

PyObject *Bytes1(const char *s) { return PyBytes_FromString(s); }

// Non-nested search of bytes `what` in `text` from `start`: index, -1, or -2.
Py_ssize_t Find(PyObject *text, const char *what, Py_ssize_t start, bool bytes_search = false) {
  PyObject *w = Bytes1(what);
  if (!w) return -2;
  // The search goes forward from `start`; what lies inside brackets is passed over, so callers can
  // look for a comma, "=" or "@" of the outer level.
  NonNestedFindOpt opt{1, start, -1, 0};
  Py_ssize_t r = bytes_search ? NonNestedFindBytes(text, w, 0, &opt) : NonNestedFind(text, w, 0, &opt);
  Py_DECREF(w);
  // -1 is an ordinary "not found" as long as no exception is pending. A failure becomes -2, so
  // callers can test for it without asking PyErr_Occurred again.
  if (r < 0 && PyErr_Occurred()) return -2;
  return r;
}

// Turns the slice from start_pos to end_pos into a stripped str, or into None when it has no
// usable hint. The result is a new reference, and null means an exception is set. Blanks are
// skipped first so that the type of the first real token decides how the slice is read.
PyObject *TypeHintStrFromDefBytes(PyObject *b, Py_ssize_t start_pos, Py_ssize_t end_pos) {
  Py_ssize_t n = PyObject_Length(b);
  if (n < 0) return nullptr;
  if (!PyBytes_Check(b)) return ExpectedType("bytes", b);
  const char *p = PyBytes_AS_STRING(b);
  if (start_pos < 0) start_pos = 0;
  while (start_pos < n && (p[start_pos] == ' ' || p[start_pos] == '\t')) start_pos++;
  int tok = qr::GetTokenType(b, start_pos, 0);
  // -1 is also a possible token type, so only a pending exception makes it a failure.
  if (tok == -1 && PyErr_Occurred()) return nullptr;
  PyObject *hint;
  // For this token type the slice is handed to ObjectForStringLiteral, so that a quoted hint
  // yields its contents instead of the quotes. That may give something other than a str, which the
  // check below turns into None.
  if (tok == 3) {
    PyObject *chunk = PySequence_GetSlice(b, start_pos, end_pos);
    if (!chunk) return nullptr;
    hint = ObjectForStringLiteral(chunk, 0);
    Py_DECREF(chunk);
  } else {
    hint = tk::AsStr(b, start_pos, end_pos);
  }
  if (!hint) return nullptr;
  if (!PyUnicode_Check(hint)) {
    Py_DECREF(hint);
    Py_RETURN_NONE;
  }
  PyObject *stripped = CallMethod(hint, "strip");
  Py_DECREF(hint);
  if (!stripped) return nullptr;
  // A hint of blanks alone counts as no hint, so callers need to test only for None.
  if (PyUnicode_Check(stripped) && PyUnicode_GET_LENGTH(stripped) == 0) {
    Py_DECREF(stripped);
    Py_RETURN_NONE;
  }
  return stripped;
}

// Splits the text of one parameter into prefix, name, hint and default, moving `pos` from left to
// right. For b"x: int = 5" the name ends at 1 where the ":" stands, "=" is found at 7, the slice 2
// to 7 gives the hint "int", and the rest gives the value "5".
PyObject *TextArgInfoForDefText(PyObject *arg, Py_ssize_t pos_index, int kw_only, int pos_only, int from_pyi) {
  if (arg == Py_None) return NoneHasNoAttr("startswith");
  if (!PyBytes_Check(arg)) return ExpectedType("bytes", arg);
  const char *p = PyBytes_AS_STRING(arg);
  Py_ssize_t n = PyBytes_GET_SIZE(arg);
  PyObject *prefix = Py_None;
  Py_ssize_t start = 0;
  // The double star is tested first, since a text beginning with it would also pass the
  // single-star test below.
  if (n >= 2 && p[0] == '*' && p[1] == '*') {
    prefix = S("**");
    start = 2;
  } else if (n == 1 && (p[0] == '*' || p[0] == '/')) {
    PyObject *minus1 = PyLong_FromLong(-1);
    if (!minus1) return nullptr;
    PyObject *r = NewArgText(Py_None, minus1, S(p[0] == '*' ? "*" : "/"), Py_None, Py_None, Py_False, Py_False);
    Py_DECREF(minus1);
    return r;
  } else if (n >= 1 && p[0] == '*') {
    prefix = S("*");
    start = 1;
  }
  // The name is the single token after the stars; a hint or default is recognised by the character
  // right at its end.
  Py_ssize_t pos = qr::GetTokenEnd(arg, start, 0);
  if (pos == -1 && PyErr_Occurred()) return nullptr;
  PyObject *name = tk::AsStr(arg, start, pos);
  if (!name) return nullptr;
  // Stub files may mark a positional-only parameter by two leading underscores. For a name
  // accepted by IsPrivateName these two characters are dropped and the flag is set, so __x is
  // recorded as x.
  if (from_pyi) {
    int priv = IsPrivateName(name, 0);
    if (priv < 0) {
      Py_DECREF(name);
      return nullptr;
    }
    if (priv) {
      Py_SETREF(name, PyUnicode_Substring(name, 2, PY_SSIZE_T_MAX));
      // Py_SETREF has already released the old name, so nothing is left to free when the substring
      // fails.
      if (!name) return nullptr;
      pos_only = 1;
    }
  }
  PyObject *type_hint = NewRef(Py_None);
  if (pos >= 0 && pos < n && p[pos] == ':') {
    // The "=" is searched outside brackets, so one within a subscript or call in the hint does not
    // end it.
    Py_ssize_t eq = Find(arg, "=", pos + 1, true);
    if (eq == -2) {
      Py_DECREF(name);
      Py_DECREF(type_hint);
      return nullptr;
    }
    // Without a default the hint runs to the end of the text.
    if (eq == -1) eq = n;
    if (pos + 1 < eq) {
      Py_SETREF(type_hint, TypeHintStrFromDefBytes(arg, pos + 1, eq));
      if (!type_hint) {
        Py_DECREF(name);
        return nullptr;
      }
    }
    // `pos` now stands on the "=" or at n, which is what the test for a default below relies on.
    pos = eq;
  }
  PyObject *value = NewRef(Py_None);
  // Nothing after the "=" leaves the value as None. A written default is kept as source text, so
  // x=None gives the str "None", which differs from the None object of a parameter without
  // default.
  if (pos >= 0 && pos < n && p[pos] == '=' && n > pos + 1) {
    PyObject *v = tk::AsStr(arg, pos + 1, n);
    PyObject *sv = v ? CallMethod(v, "strip") : nullptr;
    Py_XDECREF(v);
    if (!sv) {
      Py_DECREF(name);
      Py_DECREF(type_hint);
      Py_DECREF(value);
      return nullptr;
    }
    Py_SETREF(value, sv);
  }
  // Keyword-only and starred parameters have no position and get -1. TextArgInfoListForSignature
  // reads this back to decide whether an index was used up.
  PyObject *position = PyLong_FromSsize_t(kw_only || prefix != Py_None ? -1 : pos_index);
  // NewArgText is called only with a valid position, as a null there would end its argument list.
  // Both paths then share the releases below.
  PyObject *r = position ? NewArgText(name, position, prefix, type_hint, value, pos_only ? Py_True : Py_False,
                                      kw_only ? Py_True : Py_False)
                         : nullptr;
  Py_XDECREF(position);
  Py_DECREF(name);
  Py_DECREF(type_hint);
  Py_DECREF(value);
  return r;
}

// Adds to `*open` the lambdas that `part` opens outside brackets and takes
// off those whose ':' it holds: while one is open, the commas that split the
// parameter list were the lambda's own. -1 with the exception set.
int CountOpenLambdas(PyObject *part, Py_ssize_t *open) {
  // `part` must be a bytes object; the caller checks this.
  const char *p = PyBytes_AS_STRING(part);
  Py_ssize_t n = PyBytes_GET_SIZE(part);
  // Most parts hold no lambda, and then scanning tokens is needless unless an earlier part left
  // one open.
  if (*open == 0 && !memmem(p, static_cast<size_t>(n), "lambda", 6)) return 0;
  // The depth starts at 0 in each part because the list was split only at commas outside brackets.
  Py_ssize_t depth = 0;
  for (Py_ssize_t i = 0; i < n;) {
    char c = p[i];
    // Blanks, line ends and continuation backslashes are stepped over by hand so that each token
    // read starts on real text.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\\') {
      i++;
      continue;
    }
    Py_ssize_t e = qr::GetTokenEnd(part, i, 0);
    if (e == -1 && PyErr_Occurred()) return -1;
    // The loop must move on by at least one byte even when no token end is found, or it would
    // never finish.
    if (e <= i) e = i + 1;
    if (e - i == 1 && (c == '(' || c == '[' || c == '{')) {
      depth++;
    } else if (e - i == 1 && (c == ')' || c == ']' || c == '}')) {
      // An unmatched closing bracket must not make the depth negative, or later tokens at the
      // outer level would be missed.
      if (depth > 0) depth--;
    } else if (depth == 0) {
      // Comparing a whole token keeps names such as lambda_x or text within a string from
      // counting. The ":" of a hint comes before any lambda, while the count is 0, and so takes
      // nothing off. For "key=lambda a" the count goes to 1, and " b: a" brings it back to 0.
      if (e - i == 6 && memcmp(p + i, "lambda", 6) == 0)
        (*open)++;
      else if (e - i == 1 && c == ':' && *open > 0)
        (*open)--;
    }
    i = e;
  }
  return 0;
}

// The parts of a parameter list split at its commas, with the pieces of a
// default written as a lambda of several parameters (key=lambda a, b: a)
// joined again: a new reference to `seq` when no part holds a lambda.
PyObject *JoinLambdaParameterParts(PyObject *seq) {
  // `seq` must be a list or tuple, as the fast macros do no check. The result is a new reference
  // in either case, but may be the very same object, so callers must not change it as if it were
  // their own copy.
  Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
  bool any = false;
  for (Py_ssize_t i = 0; i < count && !any; i++) {
    PyObject *part = PySequence_Fast_GET_ITEM(seq, i);
    any = PyBytes_Check(part) &&
          memmem(PyBytes_AS_STRING(part), static_cast<size_t>(PyBytes_GET_SIZE(part)), "lambda", 6);
  }
  if (!any) return NewRef(seq);
  PyObject *joined = PyList_New(0);
  if (!joined) return nullptr;
  Py_ssize_t open = 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *part = PySequence_Fast_GET_ITEM(seq, i);
    Py_ssize_t last = PyList_GET_SIZE(joined) - 1;
    int rc;
    if (!PyBytes_Check(part)) {
      // An item that is not bytes is passed on unchanged and does not affect the count of open
      // lambdas.
      rc = PyList_Append(joined, part);
    } else if (open > 0 && last >= 0 && PyBytes_Check(PyList_GET_ITEM(joined, last))) {
      PyObject *head = PyList_GET_ITEM(joined, last);
      Py_ssize_t hn = PyBytes_GET_SIZE(head), pn = PyBytes_GET_SIZE(part);
      PyObject *text = PyBytes_FromStringAndSize(nullptr, hn + 1 + pn);
      if (text) {
        char *t = PyBytes_AS_STRING(text);
        memcpy(t, PyBytes_AS_STRING(head), static_cast<size_t>(hn));
        // The split removed the comma, so it is put back between the two pieces.
        t[hn] = ',';
        memcpy(t + hn + 1, PyBytes_AS_STRING(part), static_cast<size_t>(pn));
      }
      // PyList_SetItem takes over `text` and releases the old head, so `head` must not be used
      // after this.
      rc = text ? PyList_SetItem(joined, last, text) : -1;
    } else {
      rc = PyList_Append(joined, part);
    }
    // Only the new part is counted. Counting the joined text would see the lambda of its head a
    // second time.
    if (rc < 0 || (PyBytes_Check(part) && CountOpenLambdas(part, &open) < 0)) {
      Py_DECREF(joined);
      return nullptr;
    }
  }
  return joined;
}

// Takes signature bytes that begin with "(" and returns a new list with one entry per parameter or
// separator. The text after the matching ")" plays no part here.
PyObject *TextArgInfoListForSignature(PyObject *signature, int from_pyi, int all_pos_only) {
  Py_ssize_t n = PyObject_Length(signature);
  if (n < 0) return nullptr;
  PyObject *close_b = Bytes1(")");
  if (!close_b) return nullptr;
  NonNestedFindOpt fopt{2, 1, n, 0};
  // The search starts at 1, behind the opening bracket, so the first ")" at the outer level is the
  // one that closes the list.
  Py_ssize_t close = NonNestedFindBytes(signature, close_b, 0, &fopt);
  Py_DECREF(close_b);
  if (close < 0 && PyErr_Occurred()) return nullptr;
  // No closing bracket, or one straight after the opening one as in "()", gives an empty list
  // rather than an error.
  if (close == -1 || close == 1) return PyList_New(0);
  PyObject *comma = Bytes1(",");
  if (!comma) return nullptr;
  NonNestedSplitOpt sopt{2, 1, close, 0};
  PyObject *parts = NonNestedSplit(signature, comma, 0, &sopt);
  Py_DECREF(comma);
  if (!parts) return nullptr;
  PyObject *seq = PySequence_Fast(parts, "split result is not a sequence");
  Py_DECREF(parts);
  if (!seq) return nullptr;
  // The joined parts are computed before the old reference is released, so getting the same object
  // back is fine.
  Py_SETREF(seq, JoinLambdaParameterParts(seq));
  if (!seq) return nullptr;
  PyObject *result = PyList_New(0);
  if (!result) {
    Py_DECREF(seq);
    return nullptr;
  }
  Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
  Py_ssize_t pos_index = 0;
  int kw_only = 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *part = PySequence_Fast_GET_ITEM(seq, i);
    // Empty parts, such as the one after a trailing comma, give no entry and use no index.
    if (!PyBytes_Check(part) || PyBytes_GET_SIZE(part) == 0) continue;
    int pos_only = all_pos_only;
    // A parameter is positional-only if a lone "/" stands anywhere after it. In (a, /, b) this
    // holds for a but not for b.
    for (Py_ssize_t j = i + 1; j < count && !pos_only; j++) {
      PyObject *later = PySequence_Fast_GET_ITEM(seq, j);
      if (PyBytes_Check(later) && PyBytes_GET_SIZE(later) == 1 && PyBytes_AS_STRING(later)[0] == '/') pos_only = 1;
    }
    bool is_slash = PyBytes_GET_SIZE(part) == 1 && PyBytes_AS_STRING(part)[0] == '/';
    // The flag is set before the entry is built and stays set, so *args and what follows are
    // recorded as keyword-only; a lone "*" gets False from its own branch.
    if (!is_slash && PyBytes_AS_STRING(part)[0] == '*') kw_only = 1;
    PyObject *entry = TextArgInfoForDefText(part, pos_index, kw_only, pos_only, from_pyi);
    if (!entry || PyList_Append(result, entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(result);
      Py_DECREF(seq);
      return nullptr;
    }
    PyObject *pi = reinterpret_cast<CArgTextInfoObject *>(entry)->pos_index;
    // -1 is both the mark for "no position" and the error value of the conversion, so the pending
    // exception decides between them.
    Py_ssize_t v = PyLong_Check(pi) ? PyLong_AsSsize_t(pi) : -1;
    Py_DECREF(entry);
    if (v == -1 && PyErr_Occurred()) {
      Py_DECREF(result);
      Py_DECREF(seq);
      return nullptr;
    }
    // Only an entry with a real position advances the index. In (a, /, b) the positions are 0, -1
    // and 1, since the "/" takes none.
    if (v != -1) pos_index++;
  }
  Py_DECREF(seq);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Definition infos.

CDefInfoObject *UnpackDefInfoStr(PyObject *info_in, int, UnpackDefInfoStrOpt *opt) {
  // The count n in the options tells how many of them the caller has filled in; later ones are
  // taken as 0, as is everything when opt is null.
  int parse_args = opt && opt->n >= 1 ? opt->parse_args : 0;
  int from_pyi = opt && opt->n >= 2 ? opt->from_typeshed_pyi : 0;
  int is_builtins = opt && opt->n >= 3 ? opt->is_builtins : 0;
  if (info_in == Py_None) return reinterpret_cast<CDefInfoObject *>(NoneHasNoAttr("startswith"));
  PyObject *info = tk::AsUtf8(info_in);
  if (!info) return nullptr;
  // The steps run in a block that is left with break on failure. `result` stays null until the
  // last step, and the releases at the end serve both outcomes, so each local must be null or an
  // owned reference at every break.
  CDefInfoObject *result = nullptr;
  PyObject *scope = nullptr, *sig = nullptr, *decorators = nullptr, *arg_list = nullptr, *ret_hint = nullptr;
  do {
    const char *p = PyBytes_AS_STRING(info);
    Py_ssize_t n = PyBytes_GET_SIZE(info);
    if (AssertOn() && !(BytesStartsWith(info, ":d") || BytesStartsWith(info, ":m") || BytesStartsWith(info, ":U"))) {
      tvb::RaiseAssertion();
      break;
    }
    Py_ssize_t start = kPrefixLen;
    // A "()" directly after the prefix belongs to the scope name and is skipped, or it would be
    // taken for the signature.
    if (BytesStartsWith(info, "()", kPrefixLen)) start += 2;
    // A text shorter than the start position is treated as having no opening bracket.
    Py_ssize_t open = start <= n ? Find(info, "(", start) : -1;
    if (open == -2) break;
    Py_ssize_t close = -1;
    if (open != -1) {
      close = Find(info, ")", open + 1);
      if (close == -2) break;
    }
    // With assertions on, a text without a complete bracket pair is an error. With them off,
    // control goes on and the signature falls back to "()" below.
    if (AssertOn() && !(open > 2 && open < close)) {
      PyObject *r = PyObject_Repr(info);
      if (r) {
        PyErr_Format(PyExc_AssertionError, "No signature in: %U", r);
        Py_DECREF(r);
      }
      break;
    }
    Py_ssize_t sstart = n < 2 ? n : 2;
    // The scope name lies between the two prefix bytes and the opening bracket, or runs to the end
    // if there is none.
    scope = PyBytes_FromStringAndSize(p + sstart, (open > 2 ? open : n) - sstart);
    if (!scope) break;
    if (open <= 2 || close <= open) {
      sig = PyBytes_FromString("()");
      decorators = PyTuple_New(0);
      if (!sig || !decorators) break;
    } else {
      // The signature reaches past ")" to take in a return hint. For b":df(x)->int @deco" the
      // brackets are at 3 and 5 and "@" at 12, so it ends at 11 and is "(x)->int".
      Py_ssize_t end = close + 1;
      if (end < n) {
        Py_ssize_t at = Find(info, "@", end);
        if (at == -2) break;
        // One byte less than the "@" leaves out the blank that BuildDefInfoStr writes before each
        // decorator.
        end = at != -1 ? at - 1 : n;
      }
      if (end < open) end = open;
      sig = PyBytes_FromStringAndSize(p + open, end - open);
      if (!sig) break;
      // There is text left only if an "@" was found. Decorators are then a list, otherwise an
      // empty tuple, so callers should not count on one type.
      if (end < n) {
        decorators = PyList_New(0);
        if (!decorators) break;
        Py_ssize_t a = Find(info, "@", end);
        bool failed = a == -2;
        while (!failed && a != -1) {
          Py_ssize_t next = Find(info, "@", a + 1);
          if (next == -2) {
            failed = true;
            break;
          }
          // Each name runs from behind its "@" to the blank before the next one, or to the end of
          // the text.
          PyObject *d = tk::AsStr(info, a + 1, next != -1 ? next - 1 : n);
          if (!d || PyList_Append(decorators, d) < 0) failed = true;
          Py_XDECREF(d);
          a = next;
        }
        if (failed) break;
      } else {
        decorators = PyTuple_New(0);
        if (!decorators) break;
      }
    }
    PyObject *scope_str = tk::AsStr(scope);
    if (!scope_str) break;
    Py_SETREF(scope, scope_str);
    arg_list = NewRef(Py_None);
    ret_hint = NewRef(Py_None);
    // The signature must still be bytes here, since the parsing helpers accept nothing else; it
    // becomes a str only afterwards. Without parse_args both fields stay None, which differs from
    // the empty list of a parsed "()".
    if (parse_args && PyBytes_GET_SIZE(sig) >= 2) {
      int all_pos_only = 0;
      // For builtins, the parameters of __init__ and __new__ are all marked positional-only. The
      // leaf name is first freed of its suffixes so that the comparison sees the bare name.
      if (is_builtins) {
        PyObject *leaf = LeafScopeName(scope, 0);
        PyObject *split = leaf ? SplitScopeNameFromSuffixes(leaf, 0) : nullptr;
        Py_XDECREF(leaf);
        if (!split) break;
        // `bare` is borrowed from `split`, which may therefore be released only after the
        // comparison.
        PyObject *bare = PyTuple_Check(split) && PyTuple_GET_SIZE(split) > 0 ? PyTuple_GET_ITEM(split, 0) : Py_None;
        all_pos_only = PyUnicode_Check(bare) && (PyUnicode_CompareWithASCIIString(bare, "__init__") == 0 ||
                                                 PyUnicode_CompareWithASCIIString(bare, "__new__") == 0);
        Py_DECREF(split);
      }
      Py_SETREF(arg_list, TextArgInfoListForSignature(sig, from_pyi, all_pos_only));
      if (!arg_list) break;
      // An arrow inside brackets, as in a default or a nested hint, is not the one of the return
      // hint, so the outer level is searched.
      Py_ssize_t arrow = Find(sig, "->", 0);
      if (arrow == -2) break;
      if (arrow != -1) {
        PyObject *h = TypeHintStrFromDefBytes(sig, arrow + 2, PyBytes_GET_SIZE(sig));
        if (!h) break;
        if (PyUnicode_Check(h) && PyUnicode_GET_LENGTH(h) == 0) Py_SETREF(h, NewRef(Py_None));
        Py_SETREF(ret_hint, h);
      }
    }
    PyObject *sig_str = tk::AsStr(sig);
    if (!sig_str) break;
    Py_SETREF(sig, sig_str);
    // The prefix stays bytes, while scope name and signature are str by now.
    PyObject *prefix = PyBytes_FromStringAndSize(p, n < 2 ? n : 2);
    if (!prefix) break;
    // The object is made without running __init__, and its slots hold None until they are filled
    // just below.
    PyObject *o = RecNew<6>(&CDefInfo_Type, nullptr, nullptr);
    if (!o) {
      Py_DECREF(prefix);
      break;
    }
    PyObject *vals[6] = {prefix, scope, sig, decorators, arg_list, ret_hint};
    PyObject **f = Fields<6>(o);
    // The fields take references of their own because the locals are released at the end.
    for (int i = 0; i < 6; i++) Py_XSETREF(f[i], NewRef(vals[i]));
    Py_DECREF(prefix);
    result = reinterpret_cast<CDefInfoObject *>(o);
  } while (false);
  Py_DECREF(info);
  Py_XDECREF(scope);
  Py_XDECREF(sig);
  Py_XDECREF(decorators);
  Py_XDECREF(arg_list);
  Py_XDECREF(ret_hint);
  return result;
}

namespace {

// An omitted argument gives the default; otherwise the result is 0, 1 or negative with an
// exception set, so callers must test for negative values.
int Truth(PyObject *o, int dflt) { return o ? tvb::AsBool(o) : dflt; }

PyObject *PyUnpackDefInfoStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", "parse_args", "from_typeshed_pyi", "is_builtins", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("UnpackDefInfoStr", args, nargs, kwnames, kw, 1, 4, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "info") < 0) return nullptr;
  // The leading 3 says that all three options are filled in.
  UnpackDefInfoStrOpt opt{3, Truth(a[1], 0), Truth(a[2], 0), Truth(a[3], 0)};
  if (opt.parse_args < 0 || opt.from_typeshed_pyi < 0 || opt.is_builtins < 0) return nullptr;
  return reinterpret_cast<PyObject *>(UnpackDefInfoStr(a[0], 0, &opt));
}

PyObject *PyBuildDefInfoStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"prefix", "scope_name", "signature", "decorator_names", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("BuildDefInfoStr", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  // With assertions on, the prefix must equal one of three known ones, the signature must start
  // with "(", and the scope name must pass ModuleLeafScopeNameHasIndex. Otherwise the parts are
  // joined unchecked.
  if (AssertOn()) {
    int ok = 0;
    for (PyObject *pre : {kMethodPrefix, kUnboundMethodPrefix, kFunctionPrefix}) {
      int eq = PyObject_RichCompareBool(a[0], pre, Py_EQ);
      if (eq < 0) return nullptr;
      if (eq) {
        ok = 1;
        break;
      }
    }
    if (!ok) return AssertFail();
    // An exact str answers startswith as its own first character does.
    int t = PyUnicode_CheckExact(a[2])
                ? (PyUnicode_GET_LENGTH(a[2]) > 0 && PyUnicode_READ_CHAR(a[2], 0) == '(')
                : MethodTruth(a[2], "startswith", S("("));
    if (t < 0) return nullptr;
    if (!t) return AssertFail();
    t = ModuleLeafScopeNameHasIndex(a[1]);
    if (t < 0) return nullptr;
    if (!t) return AssertFail();
  }
  // The usual call (a bytes prefix, ASCII texts and a list or tuple of ASCII
  // decorator names) writes the info in one piece, the bytes the general
  // path below joins from its parts.
  auto ascii = [](PyObject *o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o); };
  // Exact types are required because a subclass could change how it is added or iterated, and
  // because the macros read the objects' memory directly.
  if (PyBytes_CheckExact(a[0]) && ascii(a[1]) && ascii(a[2]) && (PyList_CheckExact(a[3]) || PyTuple_CheckExact(a[3]))) {
    const Py_ssize_t nd = PySequence_Fast_GET_SIZE(a[3]);
    PyObject **names = PySequence_Fast_ITEMS(a[3]);
    // In ASCII text each character is one byte, so the lengths add up to the exact size. For
    // b":d", "m.f", "(x)" and ["d"] this is 2 + 3 + 3 + (2 + 1) = 11, the length of ":dm.f(x) @d".
    Py_ssize_t total = PyBytes_GET_SIZE(a[0]) + PyUnicode_GET_LENGTH(a[1]) + PyUnicode_GET_LENGTH(a[2]);
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < nd; i++) {
      // One name that is not plain ASCII sends the whole call to the general path; nothing has
      // been allocated yet.
      plain = ascii(names[i]);
      if (plain) total += 2 + PyUnicode_GET_LENGTH(names[i]);
    }
    if (plain) {
      PyObject *r = PyBytes_FromStringAndSize(nullptr, total);
      if (!r) return nullptr;
      char *out = PyBytes_AS_STRING(r);
      // Copies and moves the write position without a bounds check, so the pieces written must
      // match the total counted above exactly.
      auto put = [&out](const void *p, Py_ssize_t n) {
        memcpy(out, p, static_cast<size_t>(n));
        out += n;
      };
      put(PyBytes_AS_STRING(a[0]), PyBytes_GET_SIZE(a[0]));
      put(PyUnicode_DATA(a[1]), PyUnicode_GET_LENGTH(a[1]));
      put(PyUnicode_DATA(a[2]), PyUnicode_GET_LENGTH(a[2]));
      for (Py_ssize_t i = 0; i < nd; i++) {
        put(" @", 2);
        put(PyUnicode_DATA(names[i]), PyUnicode_GET_LENGTH(names[i]));
      }
      return r;
    }
  }
  // General path: the two texts are joined and encoded first, since only bytes can be added to the
  // bytes prefix.
  PyObject *text = Add(a[1], a[2]);
  if (!text) return nullptr;
  PyObject *u = tk::AsUtf8(text);
  Py_DECREF(text);
  if (!u) return nullptr;
  PyObject *result = Add(a[0], u);
  Py_DECREF(u);
  if (!result) return nullptr;
  // The decorators need a length as well as iteration, so a generator raises here.
  Py_ssize_t nd = PyObject_Length(a[3]);
  if (nd < 0) {
    Py_DECREF(result);
    return nullptr;
  }
  if (nd == 0) return result;
  PyObject *it = PyObject_GetIter(a[3]);
  if (!it) {
    Py_DECREF(result);
    return nullptr;
  }
  PyObject *at = PyBytes_FromString(" @");
  PyObject *name;
  while (at && result && (name = PyIter_Next(it))) {
    PyObject *nu = tk::AsUtf8(name);
    Py_DECREF(name);
    PyObject *chunk = nu ? Add(at, nu) : nullptr;
    Py_XDECREF(nu);
    // The longer text is built before the old one is released. A failure leaves null, which ends
    // the loop.
    Py_XSETREF(result, chunk ? Add(result, chunk) : nullptr);
    Py_XDECREF(chunk);
  }
  Py_XDECREF(at);
  Py_DECREF(it);
  // PyIter_Next gives null both at the end and on failure, so a pending exception is what tells a
  // partial result from a finished one.
  if (PyErr_Occurred()) Py_CLEAR(result);
  return result;
}

// One shared pair (None, None) is made on the first call that needs it and kept from then on;
// callers get new references to it.
PyObject *gNoneNone = nullptr;

PyObject *PySplitDefSignature(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"signature", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SplitDefSignature", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (!gNoneNone && !(gNoneNone = PyTuple_Pack(2, Py_None, Py_None))) return nullptr;
  PyObject *s = tk::AsStr(a[0]);
  if (!s) return nullptr;
  // An empty text, or one that does not start with "(", is answered with the shared pair, not with
  // an exception.
  if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) == 0 || PyUnicode_READ_CHAR(s, 0) != '(') {
    Py_DECREF(s);
    return NewRef(gNoneNone);
  }
  Py_ssize_t close = Find(s, ")", 1);
  if (close == -2) {
    Py_DECREF(s);
    return nullptr;
  }
  if (close == -1) {
    Py_DECREF(s);
    return NewRef(gNoneNone);
  }
  // The first part keeps both brackets. The rest is only stripped, so "(x) -> int" gives "(x)" and
  // "-> int" with the arrow still in it.
  PyObject *args_part = PyUnicode_Substring(s, 0, close + 1);
  PyObject *rest = args_part ? PyUnicode_Substring(s, close + 1, PY_SSIZE_T_MAX) : nullptr;
  Py_DECREF(s);
  PyObject *ret = rest ? CallMethod(rest, "strip") : nullptr;
  Py_XDECREF(rest);
  if (!ret) {
    Py_XDECREF(args_part);
    return nullptr;
  }
  // Nothing after the bracket gives None: "(x)" becomes ("(x)", None).
  if (PyUnicode_GET_LENGTH(ret) == 0) Py_SETREF(ret, NewRef(Py_None));
  // The N format hands both references to the tuple, so neither is released here.
  return Py_BuildValue("(NN)", args_part, ret);
}

PyObject *PyTextArgInfoListForSignature(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"signature", "from_pyi_file", "all_pos_only_args", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_TextArgInfoListForSignature", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  // The type is checked before the parsing code reads the signature as bytes.
  if (ArgType(a[0], &PyBytes_Type, "signature") < 0) return nullptr;
  int f = Truth(a[1], 0), p = Truth(a[2], 0);
  if (f < 0 || p < 0) return nullptr;
  return TextArgInfoListForSignature(a[0], f, p);
}

PyObject *PyTextArgInfoForDefText(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"arg_def_bytes", "pos_index", "kw_only", "pos_only", "from_typeshed_pyi", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_TextArgInfoForDefText", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "arg_def_bytes") < 0) return nullptr;
  // The position is converted to a C integer, so a value that does not fit raises here instead of
  // being cut.
  Py_ssize_t pi;
  if (tvb::AsSsize(a[1], &pi) < 0) return nullptr;
  int k = Truth(a[2], 0), po = Truth(a[3], 0), f = Truth(a[4], 0);
  if (k < 0 || po < 0 || f < 0) return nullptr;
  return TextArgInfoForDefText(a[0], pi, k, po, f);
}

PyObject *PyTypeHintStrFromDefBytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"b", "start_pos", "end_pos", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_TypeHintStrFromDefBytes", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (ArgType(a[0], &PyBytes_Type, "b") < 0) return nullptr;
  Py_ssize_t s, e;
  if (tvb::AsSsize(a[1], &s) < 0 || tvb::AsSsize(a[2], &e) < 0) return nullptr;
  // None is let through to the helper, which raises for it, because its size cannot be read here.
  // A start equal to the length is allowed; a negative one is an error here although the helper
  // itself would move it to 0.
  if (a[0] != Py_None && (s < 0 || s > PyBytes_GET_SIZE(a[0]))) {
    PyErr_SetString(PyExc_ValueError, "start_pos outside the text");
    return nullptr;
  }
  return TypeHintStrFromDefBytes(a[0], s, e);
}

// The texts of a parameter or argument list split at its commas (str or
// bytes), with the pieces of a lambda of several parameters joined again;
// a new list of the same text type.
PyObject *PyJoinLambdaPieces(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"pieces", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_JoinLambdaPieces", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &PyList_Type, "pieces") < 0) return nullptr;
  if (a[0] == Py_None) return NoneHasNoLen();
  PyObject *texts = PyList_New(0);
  if (!texts) return nullptr;
  // A single str among the pieces makes the whole result str; only a list without any gives bytes
  // back.
  bool as_str = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a[0]); i++) {
    PyObject *piece = PyList_GET_ITEM(a[0], i);
    as_str = as_str || PyUnicode_Check(piece);
    // The pieces are brought to UTF-8 bytes because JoinLambdaParameterParts joins only bytes.
    // Anything that is neither str nor bytes raises.
    PyObject *b = PyUnicode_Check(piece) || PyBytes_Check(piece) ? tk::AsUtf8(piece) : ExpectedType("str", piece);
    if (!b || tvb::AppendNew(texts, b) < 0) {
      Py_DECREF(texts);
      return nullptr;
    }
  }
  // `joined` may be the `texts` list itself, but with a reference of its own, so releasing `texts`
  // is right in both cases. The caller's list is never returned or changed.
  PyObject *joined = JoinLambdaParameterParts(texts);
  Py_DECREF(texts);
  if (!joined || !as_str) return joined;
  PyObject *out = PyList_New(0);
  for (Py_ssize_t i = 0; out && i < PyList_GET_SIZE(joined); i++) {
    // A failure clears `out`, which ends the loop and returns null with the exception set.
    if (tvb::AppendNew(out, tk::AsStr(PyList_GET_ITEM(joined, i))) < 0) Py_CLEAR(out);
  }
  Py_DECREF(joined);
  return out;
}

}  // namespace

// The underscored entries expose single parsing steps, so that each can be called from Python
// without going through UnpackDefInfoStr. The row of nulls ends the table and must stay last.
PyMethodDef kDefInfoMethods[] = {
    {"BuildDefInfoStr", NF_FASTCALL(PyBuildDefInfoStr), nullptr},
    {"UnpackDefInfoStr", NF_FASTCALL(PyUnpackDefInfoStr), nullptr},
    {"_TextArgInfoListForSignature", NF_FASTCALL(PyTextArgInfoListForSignature), nullptr},
    {"_TextArgInfoForDefText", NF_FASTCALL(PyTextArgInfoForDefText), nullptr},
    {"_TypeHintStrFromDefBytes", NF_FASTCALL(PyTypeHintStrFromDefBytes), nullptr},
    {"SplitDefSignature", NF_FASTCALL(PySplitDefSignature), nullptr},
    {"_JoinLambdaPieces", NF_FASTCALL(PyJoinLambdaPieces), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
