// tervan.constfinder: the value finder (CValueFinder, CValueFinderImpl): the
// queries, the evaluation of terms, assignments and nodes, and the value
// arithmetic.
#include "tervan/constfinder/cf_internal.h"

namespace constfinder {

// Works out which literal values a name or expression can have, without running it. A query opens
// one context, one result list and one set of seen terms, then recurses: a term is parsed or
// looked up, its assigned text is parsed into a node, and a node that is neither literal, display
// nor operator chain becomes a term again. The seen set ends cycles, and a global flag tells the
// evaluator what kind of text it is reading. Calls pass through vtables filled by
// SetUpFinderTypes, which must run before an instance is created. An empty list means nothing was
// found; null means a Python exception.
PyTypeObject CValueFinder_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.constfinder.CValueFinder",
                                  sizeof(CValueFinderObject)};
PyTypeObject CValueFinderImpl_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.constfinder.CValueFinderImpl",
                                      sizeof(CValueFinderImplObject)};
// Both tables stay zeroed until SetUpFinderTypes fills them. Instances hold pointers into them,
// set in Finder_new and Impl_new, so they must live as long as the process.
CValueFinderVtab gFinderVtab;
CValueFinderImplVtab gImplVtab;

namespace {

using Node = treeprobe::CNodeObject;
using Impl = CValueFinderImplObject;
using Finder = CValueFinderObject;

// These casts check nothing. The Python entry points test argument types first, and internal
// callers rely on that or on their own PyObject_TypeCheck.
inline Node *AsNode(PyObject *o) { return reinterpret_cast<Node *>(o); }
inline Impl *AsImpl(PyObject *o) { return reinterpret_cast<Impl *>(o); }
inline Finder *AsFinder(PyObject *o) { return reinterpret_cast<Finder *>(o); }
inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }

PyObject *PyFindValues(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *PyFindValuesFromNode(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// ---------------------------------------------------------------------------
// CValueFinder: abstract entries, reaching a Python subclass's redefinition.

PyObject *Abstract(PyObject *self, const char *name, void *py_impl, int skip, PyObject *const *args, size_t n) {
  // skip is 1 when the call came in through the Python method itself. Looking for an override then
  // would find the subclass method that called up to the base and call it again without end, so
  // the search is made for native callers only.
  if (!skip) {
    PyObject *ov = tvb::FindOverride(self, &CValueFinder_Type, S(name), py_impl);
    if (ov) {
      // The arguments go without self, since the override found is already bound to it.
      PyObject *r = PyObject_Vectorcall(ov, args, n, nullptr);
      Py_DECREF(ov);
      return r;
    }
    // A null override means either that there is none or that the search failed. Only the first
    // may turn into NotImplementedError; a failure keeps its own exception.
    if (PyErr_Occurred()) return nullptr;
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

PyObject *Base_FindValues(Finder *self, PyObject *fully_scoped, PyObject *ctx, int skip) {
  PyObject *args[2] = {fully_scoped, ctx};
  return Abstract(Obj(self), "FindValues", reinterpret_cast<void *>(PyFindValues), skip, args, 2);
}

PyObject *Base_FindValuesFromNode(Finder *self, PyObject *node, PyObject *loc, PyObject *scope, PyObject *ctx,
                                  int skip) {
  PyObject *args[4] = {node, loc, scope, ctx};
  return Abstract(Obj(self), "FindValuesFromNode", reinterpret_cast<void *>(PyFindValuesFromNode), skip, args, 4);
}

PyObject *PyFindValues(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"fully_scoped", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("FindValues", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (CheckCtx(a[1]) < 0) return nullptr;
  // Dispatch goes through the vtable, so this one wrapper serves both classes: a CValueFinderImpl
  // lands in Impl_FindValues, while an abstract finder lands in Base_FindValues, where the final 1
  // makes it raise NotImplementedError.
  return FinderVtab(AsFinder(self))->FindValues(AsFinder(self), a[0], a[1], 1);
}

PyObject *PyFindValuesFromNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "loc", "scope", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("FindValuesFromNode", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  if (CheckCtx(a[3]) < 0) return nullptr;
  return FinderVtab(AsFinder(self))->FindValuesFromNode(AsFinder(self), a[0], a[1], a[2], a[3], 1);
}

// ---------------------------------------------------------------------------
// Value arithmetic.

bool IsIntegerType(PyObject *v) {
  if (PyLong_Check(v)) return true;  // bool too
  // gLongType may be null or may be the ordinary int type, which the check above has covered. Only
  // a distinct type object is worth a second test.
  return gLongType && gLongType != Obj(&PyLong_Type) && PyType_Check(gLongType) &&
         PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(gLongType));
}

// Decides what the operators may work on. Floats and dicts are not in the list, so `1.5 + 2.5`
// yields no value although 1.5 alone can be a result.
bool IsValueType(PyObject *v) {
  return IsIntegerType(v) || PyTuple_Check(v) || PyList_Check(v) || PySet_Check(v) || PyBytes_Check(v) ||
         PyUnicode_Check(v);
}

int AddValue(Impl *self, PyObject *value_list, PyObject *value) {
  // Duplicates are found by Python equality, not by type: with 1 already in the list, True and 1.0
  // count as present and are dropped. The comparison can run Python code and fail, hence the
  // negative case.
  int has = PySequence_Contains(value_list, value);
  if (has < 0) return -1;
  if (has) return 0;
  Py_ssize_t n = PyObject_Length(value_list);
  if (n < 0) return -1;
  // A full list is not an error. With the limit of 5 set in Impl_init, a sixth distinct value is
  // dropped and the caller still sees 0, so evaluation goes on.
  if (n >= self->kMaxValueCount) return 0;
  return PyList_Append(value_list, value);
}

// Returns a new reference to the marker that stands for "cannot be computed". Callers compare it
// by identity with _kNoValue, which keeps it apart from a computed None, False or 0.
PyObject *NoValue(Impl *self) { return Py_NewRef(OrNone(self->_kNoValue)); }

// Returns a new reference: the result, the marker for an operator or operand it does not handle,
// or null with an exception. `not` accepts the types of IsValueType, so `not []` gives True; `-`
// takes integers only, and -True gives -1 because bool counts as an integer.
PyObject *ApplyUnaryOperator(Impl *self, PyObject *op_str, PyObject *value) {
  if (StrIs(op_str, "not")) {
    if (!IsValueType(value)) return NoValue(self);
    int t = PyObject_Not(value);
    if (t < 0) return nullptr;
    return PyBool_FromLong(t);
  }
  if (StrIs(op_str, "-")) {
    if (!IsIntegerType(value)) return NoValue(self);
    return PyNumber_Negative(value);
  }
  return NoValue(self);
}

PyObject *ApplyBinaryOperator(Impl *self, PyObject *first, PyObject *op, PyObject *second) {
  // The types must be identical, not merely compatible. `True + 1` therefore has no value, while
  // `1 + 2` gives 3 and `'a' + 'b'` gives 'ab'. No operator but + is computed.
  if (Py_TYPE(first) != Py_TYPE(second)) return NoValue(self);
  if (!StrIs(op, "+")) return NoValue(self);
  if (!IsValueType(first)) return NoValue(self);
  return PyNumber_Add(first, second);
}

// ---------------------------------------------------------------------------
// Evaluation.

// Whether the text being evaluated is a compound text the scanner wrote (an
// expression equivalent or the text of a display): in those a string literal
// that is not plain enough is written as the placeholder '', u'' or b'', which
// stands for a string of unknown contents. Set per assignment followed and put
// back when it is done; queries start with it clear.
bool gInStoredCompoundText = false;

class StoredTextScope {
 public:
  // Saves the flag and sets it for the lifetime of the object. Scopes nest along the recursion,
  // and because the destructor restores the old value, early returns and errors put it back as
  // well.
  explicit StoredTextScope(bool on) : fSaved(gInStoredCompoundText) { gInStoredCompoundText = on; }
  ~StoredTextScope() { gInStoredCompoundText = fSaved; }
  StoredTextScope(const StoredTextScope &) = delete;
  StoredTextScope &operator=(const StoredTextScope &) = delete;

 private:
  bool fSaved;
};

// Whether a string literal's text is one of the scanner's placeholders.
bool IsPlaceholderString(PyObject *text) {
  if (!PyUnicode_Check(text)) return false;
  return PyUnicode_CompareWithASCIIString(text, "''") == 0 || PyUnicode_CompareWithASCIIString(text, "u''") == 0 ||
         PyUnicode_CompareWithASCIIString(text, "b''") == 0;
}

// Whether an assigned text may hold placeholders: an expression equivalent,
// or a typed literal of a display (a single string literal is written whole).
int MayHoldPlaceholders(char kind, PyObject *text) {
  // Returns 1, 0 or -1 on error. The result becomes the flag for evaluating this text, so it
  // depends on both the kind letter and the way the text begins.
  if (kind == *gNf.kExpressionEquivKind) return 1;
  if (kind != *gNf.kTypedLiteralKind) return 0;
  const char *d;
  Py_ssize_t n;
  if (PyBytes_Check(text)) {
    d = PyBytes_AS_STRING(text);
    n = PyBytes_GET_SIZE(text);
  } else if (PyUnicode_Check(text)) {
    // The buffer belongs to text and is valid only while text is alive, which the caller ensures
    // by releasing it after this call.
    d = PyUnicode_AsUTF8AndSize(text, &n);
    if (!d) return -1;
  } else {
    return 0;
  }
  // Leading blanks are skipped so that the first real character decides: `  [1, 2]` counts as a
  // display and gives 1, `  12` gives 0. The loop tests n first, so text made only of blanks ends
  // with n at 0 and gives 0.
  while (n > 0 && (*d == ' ' || *d == '\t')) {
    d++;
    n--;
  }
  return n > 0 && (*d == '(' || *d == '[' || *d == '{');
}

int AddValuesFromNode(Impl *self, PyObject *value_list, PyObject *node, PyObject *loc, PyObject *scope,
                      PyObject *terms_seen, PyObject *ctx);

// Adds `term` to the terms seen: 1 when newly added, 0 when already there.
int MarkSeen(PyObject *terms_seen, PyObject *term) {
  // The membership test comes first because adding to a set does not tell whether the item was
  // new. Both steps hash and compare the term, which can fail.
  int has = PySequence_Contains(terms_seen, term);
  if (has != 0) return has < 0 ? -1 : 0;
  if (PySet_Check(terms_seen)) return PySet_Add(terms_seen, term) < 0 ? -1 : 1;
  // Anything that is not a set or a subclass of it goes through its own add method. Queries made
  // here pass a real set and take the direct path above.
  PyObject *r = PyObject_CallMethodOneArg(terms_seen, S("add"), term);
  if (!r) return -1;
  Py_DECREF(r);
  return 1;
}

// The kind letter of an object handed out by the iterator: 0 for none we
// follow, -1 on error, else the letter.
int FollowedKind(PyObject *single) {
  char kind;
  // Native objects are read straight from the struct. Others go through the attribute, which may
  // be an integer or a single byte; any other type leaves v at -1 without an exception and ends as
  // 0, to be passed over.
  if (PyObject_TypeCheck(single, gNf.CSingleResolvedInfo)) {
    kind = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single)->kind;
  } else {
    PyObject *k = PyObject_GetAttr(single, S("kind"));
    if (!k) return -1;
    long v = -1;
    if (PyLong_Check(k)) {
      v = PyLong_AsLong(k);
    } else if (PyBytes_Check(k) && PyBytes_GET_SIZE(k) == 1) {
      v = static_cast<unsigned char>(PyBytes_AS_STRING(k)[0]);
    }
    Py_DECREF(k);
    // -1 is also the starting value, so only a pending exception, such as an integer too large for
    // a long, makes it an error.
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 0 || v > 255) return 0;
    kind = static_cast<char>(v);
  }
  // The cast to unsigned char keeps a letter above 127 positive, so it cannot be taken for the -1
  // of an error.
  if (kind == *gNf.kTypedLiteralKind || kind == *gNf.kPlainEquivKind || kind == *gNf.kExpressionEquivKind)
    return static_cast<unsigned char>(kind);
  return 0;
}

int AddValuesFromSingleResolved(Impl *self, PyObject *value_list, PyObject *single_r, PyObject *terms_seen,
                                PyObject *ctx);

// Takes a term one step further: text that is more than a name is parsed and evaluated, while a
// name is looked up and each of its assignments followed. Callers use AddValuesFromTerm, which
// adds the recursion guard.
int AddValuesFromTermBody(Impl *self, PyObject *value_list, PyObject *term, PyObject *terms_seen, PyObject *ctx) {
  if (term == Py_None) {
    NoneAttr("name");
    return -1;
  }
  // Marking comes before any evaluation, so that `a = b` with `b = a` ends: a is marked, then b,
  // and when a comes up again MarkSeen returns 0 and nothing is added. The set is shared by the
  // whole query, so a term is followed at most once in it.
  int fresh = MarkSeen(terms_seen, term);
  if (fresh <= 0) return fresh;
  auto *fs = reinterpret_cast<namefacts::CFullyScopedNameObject *>(term);
  int tok = quickreach::api.GetTokenType(fs->name, 0, nullptr);
  // -1 can be a token type as well as a failure, so the pending exception decides.
  if (tok == -1 && PyErr_Occurred()) return -1;
  if (tok != quickreach::kTokenId_NAME) {
    // The text is not a single name, so it is parsed and evaluated with the term's own location
    // and scope. Text that gives no node is not an error; it adds nothing.
    PyObject *node = ParseTextToNode(fs->name);
    if (!node) return -1;
    int rc = 0;
    if (node != Py_None) {
      StoredTextScope held(false);  // the caller's own text
      rc = AddValuesFromNode(self, value_list, node, fs->loc, fs->scope_name, terms_seen, ctx);
    }
    Py_DECREF(node);
    return rc;
  }
  PyObject *engine = self->_fEngine;
  if (!engine || engine == Py_None) {
    NoneAttr("LookupName");
    return -1;
  }
  auto *core = reinterpret_cast<deducecore::CDeduceCore *>(engine);
  deducecore::LookupNameOpt opt{2, ctx, 1};
  // The context is handed to both the lookup and the iterator, so one query works in a single
  // context throughout.
  PyObject *results = deducecore::CoreVtab(core)->LookupName(core, term, 0, &opt);
  if (!results) return -1;
  PyObject *it = deducecore::CoreVtab(core)->SingleIterFromLookupResults(core, results, gValueKindFilter, ctx, 0);
  Py_DECREF(results);
  if (!it) return -1;
  // The bound method is fetched once and reused for each step. It is a reference of its own,
  // released after the loop whether or not the loop failed.
  PyObject *get_next = PyObject_GetAttr(it, S("GetNext"));
  if (!get_next) {
    Py_DECREF(it);
    return -1;
  }
  int rc = 0;
  for (;;) {
    PyObject *single = PyObject_CallNoArgs(get_next);
    if (!single) {
      rc = -1;
      break;
    }
    // The end of the iteration is a special object rather than null; null from GetNext is an
    // exception. The test itself can fail, and then rc must become -1 before leaving.
    int at_end = IsIterEnd(single);
    if (at_end != 0) {
      Py_DECREF(single);
      if (at_end < 0) rc = -1;
      break;
    }
    // a step without a symbol hands out None: pass over it
    if (single != Py_None) {
      int kind = FollowedKind(single);
      // AddValuesFromSingleResolved reads the native struct without checking. An object that
      // merely carries a kind attribute is accepted up to here, but one whose kind would be
      // followed has to be the real type, or this raises TypeError.
      if (kind > 0 && !PyObject_TypeCheck(single, gNf.CSingleResolvedInfo)) {
        PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", gNf.CSingleResolvedInfo->tp_name,
                     Py_TYPE(single)->tp_name);
        kind = -1;
      }
      // kind is reused as the status here: the call returns 0 or -1, so the test below catches
      // both a failed kind lookup and a failed evaluation. A full value list does not stop the
      // loop.
      if (kind > 0) kind = AddValuesFromSingleResolved(self, value_list, single, terms_seen, ctx);
      if (kind < 0) {
        Py_DECREF(single);
        rc = -1;
        break;
      }
    }
    Py_DECREF(single);
  }
  Py_DECREF(get_next);
  // Done is called only after a clean run. After a failure an exception is pending, and calling
  // into Python with one set could hide or replace it.
  if (rc == 0) {
    PyObject *r = PyObject_CallMethodNoArgs(it, S("Done"));
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  Py_DECREF(it);
  return rc;
}

int AddValuesFromTerm(Impl *self, PyObject *value_list, PyObject *term, PyObject *terms_seen, PyObject *ctx) {
  // Chains of assignments recurse on the C stack as deep as the program's names lead. The guard
  // turns an overlong chain into a Python exception, and it must be left exactly once for each
  // successful entry.
  if (tvb::EnterDeepCall(" while following assignments")) return -1;
  int rc = AddValuesFromTermBody(self, value_list, term, terms_seen, ctx);
  Py_LeaveRecursiveCall();
  return rc;
}

int AddValuesFromSingleResolved(Impl *self, PyObject *value_list, PyObject *single_r, PyObject *terms_seen,
                                PyObject *ctx) {
  if (single_r == Py_None) {
    NoneAttr("kind");
    return -1;
  }
  // Each kind keeps its text in a different form. The branches below bring it to one owned
  // reference in text; a kind that is not followed returns 0 before anything is owned.
  auto *s = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single_r);
  PyObject *text = nullptr;
  if (s->kind == *gNf.kTypedLiteralKind) {
    PyObject *pair = gNf.UnpackLiteralInfo(s->ibytes, 0);
    if (!pair) return -1;
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      Py_DECREF(pair);
      PyErr_SetString(PyExc_ValueError, "expected 2 values to unpack");
      return -1;
    }
    // The text is the second item of the pair. It needs its own reference because the pair, which
    // holds it, is released on the next line.
    text = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
    Py_DECREF(pair);
  } else if (s->kind == *gNf.kPlainEquivKind) {
    text = s->vtab->GetPlainEquivBytes(s, 0);
    if (!text) return -1;
  } else if (s->kind == *gNf.kExpressionEquivKind) {
    if (!PyBytes_Check(s->ibytes)) {
      tvb::RaiseExpected("bytes", s->ibytes);
      return -1;
    }
    // The prefix of kPrefixLen bytes is cut off, with the offset limited to the length. For
    // instance 10 bytes with a prefix of 4 leave 6 bytes from offset 4, while 3 bytes leave an
    // empty text, which the length test below turns into no value.
    Py_ssize_t n = PyBytes_GET_SIZE(s->ibytes), k = *gNf.kPrefixLen;
    text = PyBytes_FromStringAndSize(PyBytes_AS_STRING(s->ibytes) + (k < n ? k : n), k < n ? n - k : 0);
    if (!text) return -1;
  } else {
    return 0;
  }
  Py_ssize_t len = text == Py_None ? 0 : PyObject_Length(text);
  // No text and empty text add nothing. A negative length means the object has no usable length
  // and an exception is set.
  if (len <= 0) {
    Py_DECREF(text);
    return len < 0 ? -1 : 0;
  }
  // This has to be decided while text is still held, since it is released right after parsing.
  int compound = MayHoldPlaceholders(s->kind, text);
  if (compound < 0) {
    Py_DECREF(text);
    return -1;
  }
  PyObject *node = ParseTextToNode(text);
  Py_DECREF(text);
  if (!node) return -1;
  int rc = 0;
  if (node != Py_None) {
    StoredTextScope held(compound != 0);
    // Names inside the assigned text are resolved with the location and scope of the assignment,
    // not those of the name that led here. For `x = y` in another module, y is looked up there.
    rc = AddValuesFromNode(self, value_list, node, s->loc, s->scope_name, terms_seen, ctx);
  }
  Py_DECREF(node);
  return rc;
}

// Evaluates `node` into a fresh scratch list: its one value (new reference),
// Py_None's address in *none when it has not exactly one, null on error.
PyObject *SingleValueOf(Impl *self, PyObject *node, PyObject *loc, PyObject *scope, PyObject *terms_seen,
                        PyObject *ctx, PyObject *scratch, bool *has_one) {
  *has_one = false;
  // scratch must be empty on entry, because the count below is taken over the whole list. On
  // success it is emptied again, so a caller can pass the same list for one operand after another.
  if (AddValuesFromNode(self, scratch, node, loc, scope, terms_seen, ctx) < 0) return nullptr;
  // Exactly one value is required: a name assigned both 1 and 2 gives n = 2 and is unusable as an
  // operand. AddValue applies its limit to this list too, so kMaxValueCount must be at least 2 for
  // such a case to be noticed.
  Py_ssize_t n = PyList_GET_SIZE(scratch);
  PyObject *v = nullptr;
  if (n == 1) {
    // The value needs its own reference before the list is cleared, which may drop the last other
    // one.
    v = Py_NewRef(PyList_GET_ITEM(scratch, 0));
    *has_one = true;
  }
  if (PyList_SetSlice(scratch, 0, n, nullptr) < 0) {
    Py_XDECREF(v);
    return nullptr;
  }
  // None is returned in both senses, as a value and as a filler. Callers must read has_one to tell
  // them apart and must release the result in either case.
  return v ? v : Py_NewRef(Py_None);
}

// Folds the chain from left to right into one value, and gives up without an error as soon as a
// term has not exactly one value or an operator cannot be applied. For `1 + 2 + 3` running goes 1,
// 3, 6 and only 6 is added.
int AddValuesFromOperatorExpressionNode(Impl *self, PyObject *value_list, PyObject *node, PyObject *loc,
                                        PyObject *scope, PyObject *terms_seen, PyObject *ctx) {
  if (node == Py_None) {
    NoneAttr("GetTermCount");
    return -1;
  }
  Node *n = AsNode(node);
  auto *vt = reinterpret_cast<treeprobe::COperatorExpressionVtab *>(n->vtab);
  PyObject *scratch = PyList_New(0);
  if (!scratch) return -1;
  PyObject *running = NoValue(self);
  int rc = 0;
  Py_ssize_t count = vt->GetTermCount(n, 0);
  if (count < 0) {
    rc = -1;
    goto done;
  }
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *term = vt->GetTerm(n, i, 0);
    if (!term) {
      rc = -1;
      goto done;
    }
    bool one;
    PyObject *v = SingleValueOf(self, term, loc, scope, terms_seen, ctx, scratch, &one);
    Py_DECREF(term);
    if (!v) {
      rc = -1;
      goto done;
    }
    if (!one) {
      // An unknown or ambiguous term makes the whole chain unknown. rc is still 0 here, so the
      // caller goes on with nothing added.
      Py_DECREF(v);
      goto done;
    }
    if (i == 0) {
      if (count == 1) {
        // A chain with a single term is a unary expression such as `not x`, and its operator has
        // index 0.
        PyObject *op = vt->GetOperatorStr(n, 0, 0);
        if (op && op != Py_None && !PyUnicode_Check(op)) {
          tvb::RaiseExpected("str", op);
          Py_CLEAR(op);
        }
        if (!op) {
          Py_DECREF(v);
          rc = -1;
          goto done;
        }
        Py_SETREF(running, ApplyUnaryOperator(self, op, v));
        Py_DECREF(op);
        Py_DECREF(v);
      } else {
        // The reference to v passes to running, so it is not released here, unlike in the other
        // branches.
        Py_SETREF(running, v);
      }
    } else {
      // The operator between terms i - 1 and i has index i - 1, so in `a + b + c` the second + is
      // fetched when i is 2.
      PyObject *op = vt->GetOperatorStr(n, i - 1, 0);
      if (op && op != Py_None && !PyUnicode_Check(op)) {
        tvb::RaiseExpected("str", op);
        Py_CLEAR(op);
      }
      if (!op) {
        Py_DECREF(v);
        rc = -1;
        goto done;
      }
      Py_SETREF(running, ApplyBinaryOperator(self, running, op, v));
      Py_DECREF(op);
      Py_DECREF(v);
    }
    if (!running) {
      rc = -1;
      goto done;
    }
    // Compared by identity with the marker. Stopping here keeps the marker out of the next
    // operation and out of the result list.
    if (running == self->_kNoValue) goto done;
  }
  rc = AddValue(self, value_list, running);
done:
  Py_XDECREF(running);
  Py_DECREF(scratch);
  return rc;
}

// An ordinary exception of a number conversion means no value.
int NoValueOnException() {
  // KeyboardInterrupt and SystemExit do not derive from Exception and stay pending, with -1
  // returned. Anything else is cleared and treated as an expression without a value.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 0;
}

// Handles a sign or inversion placed directly before a number literal: `-5` adds -5 and `~5` adds
// -6. A node without a unary operator, with a child count other than 2, or with an operand that is
// not a number literal adds nothing.
int AddFromFactor(Impl *self, PyObject *value_list, Node *n) {
  auto *vt = reinterpret_cast<treeprobe::CFactorExprVtab *>(n->vtab);
  PyObject *op = vt->GetUnaryOperator(n, 0);
  if (!op) return -1;
  if (op == Py_None) {
    Py_DECREF(op);
    return 0;
  }
  Py_ssize_t nchild = n->vtab->GetChildCount(n, 0);
  if (PyErr_Occurred()) {
    Py_DECREF(op);
    return -1;
  }
  if (nchild != 2) {
    Py_DECREF(op);
    return 0;
  }
  // Child 0 is the operator and child 1 the operand.
  PyObject *operand = n->vtab->GetChild(n, 1, 0);
  if (!operand) {
    Py_DECREF(op);
    return -1;
  }
  if (!PyObject_TypeCheck(operand, gNumberLiteralType)) {
    Py_DECREF(operand);
    Py_DECREF(op);
    return 0;
  }
  Node *num = AsNode(operand);
  PyObject *value = reinterpret_cast<treeprobe::CNumberLiteralVtab *>(num->vtab)->GetNumericValue(num, 0);
  Py_DECREF(operand);
  if (!value) {
    Py_DECREF(op);
    return -1;
  }
  PyObject *result;
  if (StrIs(op, "-"))
    result = PyNumber_Negative(value);
  else if (StrIs(op, "~"))
    result = PyNumber_Invert(value);
  else
    result = Py_NewRef(value);
  Py_DECREF(value);
  Py_DECREF(op);
  // Negating or inverting can raise TypeError, as `~` does on a float or on None. That counts as
  // no value, whereas a failure of GetNumericValue above is passed on as an error.
  if (!result) return NoValueOnException();
  // With an operator other than - or ~ a missing numeric value comes through unchanged as None,
  // and must not be added as if the source said None.
  int rc = result == Py_None ? 0 : AddValue(self, value_list, result);
  Py_DECREF(result);
  return rc;
}

// Converts by form: float text through Python's float parser, str text through the node's own
// reading, and other text through int(). A conversion that raises an ordinary exception adds
// nothing.
int AddFromNumber(Impl *self, PyObject *value_list, Node *n) {
  int is_float = reinterpret_cast<treeprobe::CNumberLiteralVtab *>(n->vtab)->IsFloat(n, 0);
  PyObject *value = nullptr;
  if (is_float == -2 || (is_float < 0 && PyErr_Occurred())) {
    value = nullptr;
  } else if (is_float) {
    value = PyFloat_FromString(n->fText);
  } else if (PyUnicode_Check(n->fText)) {
    // The node's own reading: decimal digits, and none for the octal 0777
    // of 2.x code.
    value = reinterpret_cast<treeprobe::CNumberLiteralVtab *>(n->vtab)->GetNumericValue(n, 0);
    if (value == Py_None) {
      Py_DECREF(value);
      return 0;
    }
  } else {
    value = PyNumber_Long(n->fText);
  }
  if (!value) return NoValueOnException();
  int rc = AddValue(self, value_list, value);
  Py_DECREF(value);
  return rc;
}

// Evaluates a display all or nothing: `[1, 2]` adds the list [1, 2], but if one element has no
// value or several, the display adds nothing at all. An empty display has no elements to fail and
// gives an empty list or tuple.
int AddFromDisplay(Impl *self, PyObject *value_list, Node *n, PyObject *loc, PyObject *scope,
                   PyObject *terms_seen, PyObject *ctx) {
  auto *vt = reinterpret_cast<treeprobe::CAtomVtab *>(n->vtab);
  int count = vt->base.GetSubExprCount(n, 0);
  if (count == -2 && PyErr_Occurred()) return -1;
  PyObject *elements = PyList_New(0);
  PyObject *scratch = PyList_New(0);
  // rc starts as failure so that each plain `goto done` reports an error. The case of an unknown
  // element sets it to 0 explicitly, and success takes the result of AddValue.
  int rc = -1;
  if (!elements || !scratch) goto done;
  for (int i = 0; i < count; i++) {
    PyObject *sub = vt->base.GetSubExpr(n, i, 0);
    if (!sub) goto done;
    bool one;
    PyObject *v = SingleValueOf(self, sub, loc, scope, terms_seen, ctx, scratch, &one);
    Py_DECREF(sub);
    if (!v) goto done;
    if (!one) {
      Py_DECREF(v);
      rc = 0;
      goto done;
    }
    if (tvb::AppendNew(elements, v) < 0) goto done;
  }
  {
    PyObject *br = vt->GetInitialBracket(n, 0);
    if (!br) goto done;
    // Elements are collected in a list whichever bracket is used, and turned into a tuple only for
    // `(`. A failed conversion leaves elements null, which is tested after br has been released.
    if (StrIs(br, "(")) Py_SETREF(elements, PyList_AsTuple(elements));
    Py_DECREF(br);
    if (!elements) goto done;
    rc = AddValue(self, value_list, elements);
  }
done:
  Py_XDECREF(elements);
  Py_XDECREF(scratch);
  return rc;
}

int PrintUnexpected(PyObject *node) {
  // The message is a debugging aid: with assertions off the node is passed over silently. In both
  // cases 0 is returned, so an unexpected node is no value rather than an error.
  if (!tvb::AssertionsEnabled()) return 0;
  // print is looked up in the current builtins, so a replacement installed there is used. The
  // reference is borrowed and not released.
  PyObject *print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
  if (!print) {
    PyErr_SetString(PyExc_RuntimeError, "lost builtins.print");
    return -1;
  }
  PyObject *line = PyUnicode_FromFormat("Unexpected node: %R", node);
  if (!line) return -1;
  PyObject *r = PyObject_CallOneArg(print, line);
  Py_DECREF(line);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Tries the node types in a fixed order and falls back to treating the node as a name. Evaluation
// of literals ends here; parenthesised expressions, elements and operands come back through
// AddValuesFromNode, which counts the depth.
int AddValuesFromNodeBody(Impl *self, PyObject *value_list, PyObject *node, PyObject *loc, PyObject *scope,
                          PyObject *terms_seen, PyObject *ctx) {
  if (node == Py_None) {
    NoneAttr("fText");
    return -1;
  }
  Node *n = AsNode(node);
  PyTypeObject *t = Py_TYPE(node);
  // 1. string literal
  if (PyType_IsSubtype(t, gStringLiteralType)) {
    // a placeholder in a scanner's compound text has no known value
    if (gInStoredCompoundText && IsPlaceholderString(n->fText)) return 0;
    // The source text goes through UTF-8 and literal decoding to the Python object it denotes.
    // Each intermediate is released as soon as the next exists, and a failed step is an error, not
    // a missing value.
    PyObject *utf8 = textkit::api.AsUtf8(n->fText, 0, nullptr);
    if (!utf8) return -1;
    PyObject *decoded = gNf.DecodeStringLiteral(utf8, 0);
    Py_DECREF(utf8);
    if (!decoded) return -1;
    PyObject *value = gNf.ObjectForStringLiteral(decoded, 0);
    Py_DECREF(decoded);
    if (!value) return -1;
    int rc = AddValue(self, value_list, value);
    Py_DECREF(value);
    return rc;
  }
  // 2. number literal
  if (PyType_IsSubtype(t, gNumberLiteralType)) return AddFromNumber(self, value_list, n);
  // 3. sign or inversion of a number literal
  if (PyType_IsSubtype(t, gFactorExprType)) return AddFromFactor(self, value_list, n);
  // 4. list or tuple display
  if (PyType_IsSubtype(t, gTp.CAtom)) {
    PyObject *br = reinterpret_cast<treeprobe::CAtomVtab *>(n->vtab)->GetInitialBracket(n, 0);
    if (!br) return -1;
    bool display = StrIs(br, "[") || StrIs(br, "(");
    Py_DECREF(br);
    if (display) {
      PyObject *middle = nullptr;
      int paren = 0;
      int shape = DisplayShape(node, &paren, &middle);
      if (shape < 0) return -1;
      // A comprehension has brackets but no fixed elements. It goes on to the remaining steps as
      // any other node does, and so do atoms whose bracket is neither [ nor (.
      if (shape == kShapeNone) goto not_display;
      if (shape == kShapeInner) {
        // a parenthesised expression has the value of the expression inside
        int rc = AddValuesFromNode(self, value_list, middle, loc, scope, terms_seen, ctx);
        Py_DECREF(middle);
        return rc;
      }
      if (shape == kShapeAtomElement) {
        // a list display whose one element is itself a display
        PyObject *scratch = PyList_New(0);
        if (!scratch) {
          Py_DECREF(middle);
          return -1;
        }
        bool one;
        // For `[[1, 2]]` middle is the inner display; its single value [1, 2] is wrapped below
        // into [[1, 2]]. An inner display without a value adds nothing.
        PyObject *v = SingleValueOf(self, middle, loc, scope, terms_seen, ctx, scratch, &one);
        Py_DECREF(middle);
        Py_DECREF(scratch);
        if (!v) return -1;
        int rc = 0;
        if (one) {
          PyObject *lst = PyList_New(1);
          if (!lst) {
            Py_DECREF(v);
            return -1;
          }
          // PyList_SET_ITEM takes over the reference to v, so only the new list is released on
          // this path.
          PyList_SET_ITEM(lst, 0, v);
          rc = AddValue(self, value_list, lst);
          Py_DECREF(lst);
        } else {
          Py_DECREF(v);
        }
        return rc;
      }
      return AddFromDisplay(self, value_list, n, loc, scope, terms_seen, ctx);
    }
  }
not_display:
  // 5. operator chain
  if (PyType_IsSubtype(t, gTp.COperatorExpression))
    return AddValuesFromOperatorExpressionNode(self, value_list, node, loc, scope, terms_seen, ctx);
  // 6. a dotted name, followed again
  PyObject *conv = self->base._fToText;
  if (!conv || conv == Py_None) {
    NoneAttr("TextForNode");
    return -1;
  }
  auto *c = reinterpret_cast<treeprobe::CNodeToTextConverterObject *>(conv);
  treeprobe::TextForNodeOpt opt{1, 1, 1, 0};
  PyObject *text = c->vtab->TextForNode(c, n, 0, &opt);
  if (!text) return -1;
  if (text == Py_None) {
    Py_DECREF(text);
    return PrintUnexpected(node);
  }
  PyObject *term = gNf.FullyScopedName(loc, scope, text, 0);
  Py_DECREF(text);
  if (!term) return -1;
  int rc = AddValuesFromTerm(self, value_list, term, terms_seen, ctx);
  Py_DECREF(term);
  return rc;
}

int AddValuesFromNode(Impl *self, PyObject *value_list, PyObject *node, PyObject *loc, PyObject *scope,
                      PyObject *terms_seen, PyObject *ctx) {
  // This guard is separate from the one in AddValuesFromTerm: it bounds deeply nested expressions,
  // which recurse here without following a name.
  if (tvb::EnterDeepCall(" while evaluating a parse tree")) return -1;
  int rc = AddValuesFromNodeBody(self, value_list, node, loc, scope, terms_seen, ctx);
  Py_LeaveRecursiveCall();
  return rc;
}

// ---------------------------------------------------------------------------
// Queries of the implementation.

// The query's context: ctx, or a new one from the engine (new reference).
PyObject *QueryContext(Impl *self, PyObject *ctx) {
  // Returns an owned reference in both cases, so the callers release it without asking where it
  // came from.
  if (ctx != Py_None) return Py_NewRef(ctx);
  PyObject *engine = self->_fEngine;
  if (!engine || engine == Py_None) return NoneAttr("NewContext");
  auto *core = reinterpret_cast<deducecore::CDeduceCore *>(engine);
  return deducecore::CoreVtab(core)->NewContext(core, 0, nullptr);
}

// The unused last parameter is the skip flag of the base entry. This class cannot be subclassed,
// so there is no override to look for.
PyObject *Impl_FindValues(Finder *base, PyObject *fully_scoped, PyObject *ctx, int) {
  Impl *self = reinterpret_cast<Impl *>(base);
  PyObject *qctx = QueryContext(self, ctx);
  if (!qctx) return nullptr;
  PyObject *value_list = PyList_New(0);
  PyObject *seen = PySet_New(nullptr);
  if (value_list && seen) {
    // None is let through on purpose: AddValuesFromTerm raises the attribute error for it. Any
    // other wrong type has to be stopped here, because the evaluator casts without checking.
    if (fully_scoped != Py_None && !PyObject_TypeCheck(fully_scoped, gNf.CFullyScopedName)) {
      tvb::RaiseExpected(gNf.CFullyScopedName->tp_name, fully_scoped);
      Py_CLEAR(value_list);
    } else {
      // Clears the flag for the length of the query, so that one started while another evaluation
      // has it set does not inherit it.
      StoredTextScope held(false);
      // After an error the partial list is dropped and null returned, so a caller does not mistake
      // a cut-off search for a complete one.
      if (AddValuesFromTerm(self, value_list, fully_scoped, seen, qctx) < 0) Py_CLEAR(value_list);
    }
  } else {
    Py_CLEAR(value_list);
  }
  Py_XDECREF(seen);
  Py_DECREF(qctx);
  return value_list;
}

PyObject *Impl_FindValuesFromNode(Finder *base, PyObject *node, PyObject *loc, PyObject *scope, PyObject *ctx,
                                  int) {
  Impl *self = reinterpret_cast<Impl *>(base);
  PyObject *qctx = QueryContext(self, ctx);
  if (!qctx) return nullptr;
  PyObject *value_list = PyList_New(0);
  PyObject *seen = PySet_New(nullptr);
  if (value_list && seen) {
    // The same division as in Impl_FindValues: None reaches the evaluator, which raises for it,
    // and other types are refused before the cast to a node.
    if (node != Py_None && !PyObject_TypeCheck(node, gTp.CNode)) {
      tvb::RaiseExpected(gTp.CNode->tp_name, node);
      Py_CLEAR(value_list);
    } else {
      StoredTextScope held(false);
      if (AddValuesFromNode(self, value_list, node, loc, scope, seen, qctx) < 0) Py_CLEAR(value_list);
    }
  } else {
    Py_CLEAR(value_list);
  }
  Py_XDECREF(seen);
  Py_DECREF(qctx);
  return value_list;
}

// ---------------------------------------------------------------------------
// Python forms of the implementation's own entries.

int CheckQueryState(PyObject *value_list, PyObject *terms_seen, PyObject *ctx) {
  // The evaluator uses list and set macros on these objects, so their types are settled here,
  // where values come in from Python.
  if (tvb::CheckArgType(value_list, &PyList_Type, "value_list") < 0) return -1;
  if (terms_seen && tvb::CheckArgType(terms_seen, &PySet_Type, "terms_seen") < 0) return -1;
  return CheckCtx(ctx);
}

// Maps the native convention of 0 or -1 to Python's: None on success, null with the exception
// already set on failure.
PyObject *NoneOr(int rc) {
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *PyAddValuesFromTerm(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"value_list", "term", "terms_seen", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_AddValuesFromTerm", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  // The term is later read as a native struct, so its type is checked before the vtable call. The
  // other wrappers below follow the same pattern.
  if (CheckQueryState(a[0], a[2], a[3]) < 0 || tvb::CheckArgType(a[1], gNf.CFullyScopedName, "term") < 0)
    return nullptr;
  return NoneOr(ImplVtab(AsImpl(self))->_AddValuesFromTerm(AsImpl(self), a[0], a[1], a[2], a[3]));
}

PyObject *PyAddValuesFromSingleResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"value_list", "single_r", "terms_seen", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_AddValuesFromSingleResolved", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  if (CheckQueryState(a[0], a[2], a[3]) < 0 || tvb::CheckArgType(a[1], gNf.CSingleResolvedInfo, "single_r") < 0)
    return nullptr;
  return NoneOr(ImplVtab(AsImpl(self))->_AddValuesFromSingleResolved(AsImpl(self), a[0], a[1], a[2], a[3]));
}

PyObject *PyAddValuesFromNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"value_list", "node", "loc", "scope", "terms_seen", "ctx", nullptr};
  PyObject *a[6];
  if (tvb::ParseArgs("_AddValuesFromNode", args, nargs, kwnames, kw, 6, 6, a) < 0) return nullptr;
  if (CheckQueryState(a[0], a[4], a[5]) < 0 || tvb::CheckArgType(a[1], gTp.CNode, "node") < 0) return nullptr;
  return NoneOr(ImplVtab(AsImpl(self))->_AddValuesFromNode(AsImpl(self), a[0], a[1], a[2], a[3], a[4], a[5]));
}

PyObject *PyAddValuesFromOperatorExpressionNode(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                PyObject *kwnames) {
  static const char *const kw[] = {"value_list", "node", "loc", "scope", "terms_seen", "ctx", nullptr};
  PyObject *a[6];
  if (tvb::ParseArgs("_AddValuesFromOperatorExpressionNode", args, nargs, kwnames, kw, 6, 6, a) < 0)
    return nullptr;
  if (CheckQueryState(a[0], a[4], a[5]) < 0 || tvb::CheckArgType(a[1], gTp.COperatorExpression, "node") < 0)
    return nullptr;
  return NoneOr(ImplVtab(AsImpl(self))
                    ->_AddValuesFromOperatorExpressionNode(AsImpl(self), a[0], a[1], a[2], a[3], a[4], a[5]));
}

PyObject *PyAddValue(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"value_list", "value", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddValue", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PyList_Type, "value_list") < 0) return nullptr;
  return NoneOr(ImplVtab(AsImpl(self))->_AddValue(AsImpl(self), a[0], a[1]));
}

PyObject *PyApplyUnaryOperator(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"op_str", "value", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_ApplyUnaryOperator", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PyUnicode_Type, "op_str") < 0) return nullptr;
  return ImplVtab(AsImpl(self))->_ApplyUnaryOperator(AsImpl(self), a[0], a[1]);
}

PyObject *PyApplyBinaryOperator(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"first_value", "op_bytes", "second_value", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ApplyBinaryOperator", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // Despite its name the argument must be a str, as the operator is compared as text.
  if (tvb::CheckArgType(a[1], &PyUnicode_Type, "op_bytes") < 0) return nullptr;
  return ImplVtab(AsImpl(self))->_ApplyBinaryOperator(AsImpl(self), a[0], a[1], a[2]);
}

// ---------------------------------------------------------------------------
// Allocation, construction, collection, pickling.

PyObject *Finder_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  // The base allocates first; the vtable pointer is then replaced by this class's. The fields
  // start as None rather than null, so an object made without __init__ can still be read from
  // Python.
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Finder *f = AsFinder(o);
  f->base.vtab = &gFinderVtab.base;
  Py_XSETREF(f->_fToText, Py_NewRef(Py_None));
  return o;
}

PyObject *Impl_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = Finder_new(type, args, kwds);
  if (!o) return nullptr;
  Impl *s = AsImpl(o);
  // Must come after Finder_new, which has just installed the abstract table. From here on calls
  // reach the Impl_ functions.
  s->base.base.vtab = &gImplVtab.base.base;
  Py_XSETREF(s->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(s->_kNoValue, Py_NewRef(Py_None));
  // With a limit of 0 AddValue appends nothing, so the object yields no values until __init__ or
  // the restore function sets a limit.
  s->kMaxValueCount = 0;
  return o;
}

int Impl_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("CValueFinderImpl", args, kwds, kw, 1, 1, a) < 0) return -1;
  if (CheckEngine(a[0]) < 0) return -1;
  if (destroyable::InitBase(&gD, self, nullptr) < 0) return -1;
  Impl *s = AsImpl(self);
  Py_SETREF(s->_fEngine, Py_NewRef(a[0]));
  s->kMaxValueCount = 5;
  // A bare object() compares equal only to itself, so no evaluated value can be confused with it.
  // Each finder gets its own.
  PyObject *marker = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
  if (!marker) return -1;
  Py_SETREF(s->_kNoValue, marker);
  PyObject *tp = PyImport_ImportModule("tervan.treeprobe");
  if (!tp) return -1;
  PyObject *cls = PyObject_GetAttrString(tp, "CNodeToTextConverterImpl");
  Py_DECREF(tp);
  if (!cls) return -1;
  PyObject *kwargs = Py_BuildValue("{sOsOsO}", "include_arg_text", Py_False, "include_bracket_text", Py_False,
                                   "include_string_contents", Py_False);
  // Either allocation may have failed; the call is made only with both present, and the null
  // result then covers all three failures in one test.
  PyObject *empty = PyTuple_New(0);
  PyObject *conv = kwargs && empty ? PyObject_Call(cls, empty, kwargs) : nullptr;
  Py_XDECREF(kwargs);
  Py_XDECREF(empty);
  Py_DECREF(cls);
  if (!conv) return -1;
  // The converter is later used through its native vtable, so a class of another type under that
  // name is refused here. None is accepted and leads to an error when a name has to be converted.
  if (conv != Py_None && !PyObject_TypeCheck(conv, gTp.CNodeToTextConverter)) {
    tvb::RaiseExpected(gTp.CNodeToTextConverter->tp_name, conv);
    Py_DECREF(conv);
    return -1;
  }
  Py_SETREF(s->base._fToText, conv);
  return 0;
}

PyObject *ValueFinderImpl(PyObject *engine) {
  PyObject *args = PyTuple_Pack(1, engine);
  if (!args) return nullptr;
  PyObject *r = PyObject_Call(Obj(&CValueFinderImpl_Type), args, nullptr);
  Py_DECREF(args);
  return r;
}

int Finder_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(AsFinder(self)->_fToText);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}
int Finder_clear(PyObject *self) {
  // The field is set to None rather than null, because the object can still be reached while the
  // collector breaks a cycle. Deallocation can use Py_CLEAR, since nobody holds the object by
  // then.
  Py_XSETREF(AsFinder(self)->_fToText, Py_NewRef(Py_None));
  return destroyable::ClearBase(&gD, self);
}
void Finder_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(AsFinder(self)->_fToText);
  destroyable::DeallocBase(&gD, self);
}

// The engine may in turn refer back to this finder, so both owned fields have to be reported or
// such a cycle would not be collected. The converter is reported by Finder_traverse.
int Impl_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(AsImpl(self)->_fEngine);
  Py_VISIT(AsImpl(self)->_kNoValue);
  return Finder_traverse(self, visit, arg);
}
int Impl_clear(PyObject *self) {
  Py_XSETREF(AsImpl(self)->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(AsImpl(self)->_kNoValue, Py_NewRef(Py_None));
  return Finder_clear(self);
}
void Impl_dealloc(PyObject *self) {
  // Untracking comes first, so the collector cannot visit a half-cleared object. The converter is
  // cleared here as well because this goes directly to DeallocBase, not through Finder_dealloc.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(AsImpl(self)->_fEngine);
  Py_CLEAR(AsImpl(self)->_kNoValue);
  Py_CLEAR(AsFinder(self)->_fToText);
  destroyable::DeallocBase(&gD, self);
}

// State: (fAlwaysDestroyOnMainThread, fDestroyed, _fToText) and, for the
// implementation, (_fEngine, kMaxValueCount, _kNoValue) after it.
PyObject *Finder_reduce(PyObject *self, PyObject *) {
  Finder *f = AsFinder(self);
  PyObject *state;
  // The layout of the tuple is a contract with PyRestoreCValueFinder, which reads it by index: 2
  // the converter, 3 the engine, 4 the limit, 5 the marker. A field added here has to be added
  // there, with its size check.
  if (PyObject_TypeCheck(self, &CValueFinderImpl_Type)) {
    Impl *s = AsImpl(self);
    state = Py_BuildValue("(iiOOnO)", f->base.fAlwaysDestroyOnMainThread, f->base.fDestroyed, OrNone(f->_fToText),
                          OrNone(s->_fEngine), s->kMaxValueCount, OrNone(s->_kNoValue));
  } else {
    state = Py_BuildValue("(iiO)", f->base.fAlwaysDestroyOnMainThread, f->base.fDestroyed, OrNone(f->_fToText));
  }
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCValueFinder", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *Get_fToText(PyObject *self, void *) { return Py_NewRef(OrNone(AsFinder(self)->_fToText)); }
PyObject *Get_fEngine(PyObject *self, void *) { return Py_NewRef(OrNone(AsImpl(self)->_fEngine)); }
PyObject *Get_kNoValue(PyObject *self, void *) { return Py_NewRef(OrNone(AsImpl(self)->_kNoValue)); }
PyObject *Get_kMaxValueCount(PyObject *self, void *) { return PyLong_FromSsize_t(AsImpl(self)->kMaxValueCount); }

PyMethodDef kFinderMethods[] = {
    {"FindValues", TVB_FAST(PyFindValues), METH_FASTCALL | METH_KEYWORDS,
     "FindValues(fully_scoped, ctx) -> list of the literal values a name, attribute chain or expression can have."},
    {"FindValuesFromNode", TVB_FAST(PyFindValuesFromNode), METH_FASTCALL | METH_KEYWORDS,
     "FindValuesFromNode(node, loc, scope, ctx) -> list of the literal values of an expression's parse node."},
    {"__reduce__", Finder_reduce, METH_NOARGS, nullptr},
    {nullptr}};

PyMethodDef kImplMethods[] = {
    {"FindValues", TVB_FAST(PyFindValues), METH_FASTCALL | METH_KEYWORDS,
     "FindValues(fully_scoped, ctx) -> list of the literal values a name, attribute chain or expression can have."},
    {"FindValuesFromNode", TVB_FAST(PyFindValuesFromNode), METH_FASTCALL | METH_KEYWORDS,
     "FindValuesFromNode(node, loc, scope, ctx) -> list of the literal values of an expression's parse node."},
    {"_AddValuesFromTerm", TVB_FAST(PyAddValuesFromTerm), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_AddValuesFromSingleResolved", TVB_FAST(PyAddValuesFromSingleResolved), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"_AddValuesFromNode", TVB_FAST(PyAddValuesFromNode), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_AddValuesFromOperatorExpressionNode", TVB_FAST(PyAddValuesFromOperatorExpressionNode),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_AddValue", TVB_FAST(PyAddValue), METH_FASTCALL | METH_KEYWORDS,
     "_AddValue(value_list, value): appends value unless it is there or the list is full."},
    {"_ApplyUnaryOperator", TVB_FAST(PyApplyUnaryOperator), METH_FASTCALL | METH_KEYWORDS,
     "_ApplyUnaryOperator(op_str, value) -> the value, or _kNoValue."},
    {"_ApplyBinaryOperator", TVB_FAST(PyApplyBinaryOperator), METH_FASTCALL | METH_KEYWORDS,
     "_ApplyBinaryOperator(first_value, op_bytes, second_value) -> the value, or _kNoValue."},
    {nullptr}};

PyGetSetDef kFinderGetSet[] = {{"_fToText", Get_fToText, nullptr, nullptr, nullptr}, {nullptr}};
PyGetSetDef kImplGetSet[] = {{"_fEngine", Get_fEngine, nullptr, nullptr, nullptr},
                             {"kMaxValueCount", Get_kMaxValueCount, nullptr, nullptr, nullptr},
                             {"_kNoValue", Get_kNoValue, nullptr, nullptr, nullptr},
                             {nullptr}};

// Native slots of the implementation's own entries.
int Slot_AddValuesFromTerm(Impl *s, PyObject *l, PyObject *t, PyObject *seen, PyObject *ctx) {
  // Native callers through the vtable and calls inside this class share the same guarded function.
  return AddValuesFromTerm(s, l, t, seen, ctx);
}
int Slot_AddValuesFromSingleResolved(Impl *s, PyObject *l, PyObject *r, PyObject *seen, PyObject *ctx) {
  // AddValuesFromSingleResolved has no guard of its own, since inside the class it is reached
  // through AddValuesFromTerm. A call through the vtable can start here, so the depth is counted
  // in this slot.
  if (tvb::EnterDeepCall(" while following assignments")) return -1;
  int rc = AddValuesFromSingleResolved(s, l, r, seen, ctx);
  Py_LeaveRecursiveCall();
  return rc;
}

}  // namespace

// Classifies a bracketed atom and returns a shape or -1 with an exception. For kShapeInner and
// kShapeAtomElement *middle receives a new reference the caller must release; otherwise it stays
// null.
int DisplayShape(PyObject *node, int *paren, PyObject **middle) {
  *middle = nullptr;
  *paren = 0;
  auto *n = reinterpret_cast<treeprobe::CNodeObject *>(node);
  auto *vt = reinterpret_cast<treeprobe::CAtomVtab *>(n->vtab);
  PyObject *br = vt->GetInitialBracket(n, 0);
  if (!br) return -1;
  *paren = StrIs(br, "(");
  bool square = StrIs(br, "[");
  Py_DECREF(br);
  if (!*paren && !square) return kShapeNone;
  // Anything but bracket, one child, bracket is treated as elements. `()` and `[]` have two
  // children and come out here as displays with no elements.
  if (treeprobe::_GetChildCount(n) != 3) return kShapeElements;
  int lit = vt->IsLiteral(n, 0);
  if (lit < 0) return -1;
  if (!lit) return kShapeNone;  // a comprehension
  PyObject *mid = n->vtab->GetChild(n, 1, 0);
  if (!mid) return -1;
  // An atom in the middle means different things by bracket: `([1])` is just [1] in parentheses,
  // while `[[1]]` is a list holding [1].
  if (PyObject_TypeCheck(mid, gTp.CAtom)) {
    *middle = mid;
    return *paren ? kShapeInner : kShapeAtomElement;
  }
  if (*paren) {
    // With parentheses around something else, the count of subexpressions separates the cases:
    // `(1, 2)` has elements and is a tuple, while a count of 0 means the middle is one expression
    // in parentheses. Square brackets need no such test.
    int count = vt->base.GetSubExprCount(n, 0);
    if (count == -2 && PyErr_Occurred()) {
      Py_DECREF(mid);
      return -1;
    }
    if (count == 0) {
      *middle = mid;
      return kShapeInner;
    }
  }
  Py_DECREF(mid);
  return kShapeElements;
}

PyObject *ValueFinder(PyObject *engine, int) { return ValueFinderImpl(engine); }

PyObject *PyRestoreCValueFinder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCValueFinder", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), &CValueFinder_Type)) {
    tvb::RaiseExpected("a CValueFinder class", a[0]);
    return nullptr;
  }
  auto *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  // The class decides the expected state: 6 items for the implementation, 3 for the abstract
  // finder. Sizes and types are checked before an object is created, so bad input leaves nothing
  // to undo.
  bool impl = PyType_IsSubtype(cls, &CValueFinderImpl_Type);
  PyObject *st = a[1];
  if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != (impl ? 6 : 3) || !PyLong_Check(PyTuple_GET_ITEM(st, 0)) ||
      !PyLong_Check(PyTuple_GET_ITEM(st, 1)) || (impl && !PyLong_Check(PyTuple_GET_ITEM(st, 4)))) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CValueFinder");
    return nullptr;
  }
  PyObject *conv = PyTuple_GET_ITEM(st, 2);
  if (conv != Py_None && !PyObject_TypeCheck(conv, gTp.CNodeToTextConverter)) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CValueFinder");
    return nullptr;
  }
  if (impl && CheckEngine(PyTuple_GET_ITEM(st, 3)) < 0) return nullptr;
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  // Only tp_new runs, not __init__: the engine, limit and converter come from the state instead of
  // being built afresh. The base therefore has to be initialised separately below.
  PyObject *o = cls->tp_new(cls, empty, nullptr);
  Py_DECREF(empty);
  if (!o) return nullptr;
  PyObject *no_signals = PyTuple_New(0);
  int rc = no_signals ? destroyable::InitBase(&gD, o, no_signals) : -1;
  Py_XDECREF(no_signals);
  if (rc < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  Finder *f = AsFinder(o);
  // Set after InitBase, so the saved flags are what remains in the object.
  f->base.fAlwaysDestroyOnMainThread = PyObject_IsTrue(PyTuple_GET_ITEM(st, 0));
  f->base.fDestroyed = PyObject_IsTrue(PyTuple_GET_ITEM(st, 1));
  Py_XSETREF(f->_fToText, Py_NewRef(conv));
  if (impl) {
    Impl *s = AsImpl(o);
    Py_XSETREF(s->_fEngine, Py_NewRef(PyTuple_GET_ITEM(st, 3)));
    s->kMaxValueCount = PyLong_AsSsize_t(PyTuple_GET_ITEM(st, 4));
    // The marker is restored along with the rest, so the identity tests and NoValue go on using
    // one object within this finder.
    Py_XSETREF(s->_kNoValue, Py_NewRef(PyTuple_GET_ITEM(st, 5)));
    // -1 is a possible stored number as well as the failure result, so the pending exception, such
    // as an overflow, decides.
    if (s->kMaxValueCount == -1 && PyErr_Occurred()) {
      Py_DECREF(o);
      return nullptr;
    }
  }
  return o;
}

void SetUpFinderTypes() {
  // gD must be set up before this runs, as its table is copied and its type becomes the base.
  // Tables are copied by value, so the order matters: a slot set in gFinderVtab after the next
  // copy would be missing from gImplVtab.
  gFinderVtab.base = *gD.vtab;
  gFinderVtab.FindValues = Base_FindValues;
  gFinderVtab.FindValuesFromNode = Base_FindValuesFromNode;

  gImplVtab.base = gFinderVtab;
  // The two abstract entries copied from the base are replaced here; without this a
  // CValueFinderImpl would raise NotImplementedError.
  gImplVtab.base.FindValues = Impl_FindValues;
  gImplVtab.base.FindValuesFromNode = Impl_FindValuesFromNode;
  gImplVtab._AddValuesFromTerm = Slot_AddValuesFromTerm;
  gImplVtab._AddValuesFromSingleResolved = Slot_AddValuesFromSingleResolved;
  gImplVtab._AddValuesFromNode = AddValuesFromNode;
  gImplVtab._AddValuesFromOperatorExpressionNode = AddValuesFromOperatorExpressionNode;
  gImplVtab._AddValue = AddValue;
  gImplVtab._ApplyUnaryOperator = ApplyUnaryOperator;
  gImplVtab._ApplyBinaryOperator = ApplyBinaryOperator;

  PyTypeObject &b = CValueFinder_Type;
  b.tp_base = gD.type;
  // BASETYPE lets Python code subclass the abstract finder, which is what Abstract serves. The
  // implementation type leaves it out, and Impl_FindValues relies on that when it ignores the skip
  // flag.
  b.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  b.tp_doc = "CValueFinder: the value finder's interface (FindValues, FindValuesFromNode).";
  b.tp_new = Finder_new;
  // A type that adds object fields needs its own traverse and clear; the base's functions know
  // nothing of _fToText.
  b.tp_traverse = Finder_traverse;
  b.tp_clear = Finder_clear;
  b.tp_dealloc = Finder_dealloc;
  b.tp_methods = kFinderMethods;
  b.tp_getset = kFinderGetSet;

  PyTypeObject &t = CValueFinderImpl_Type;
  t.tp_base = &CValueFinder_Type;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;  // final
  t.tp_doc = "CValueFinderImpl(engine): finds the literal values (at most kMaxValueCount) of names and expressions.";
  t.tp_new = Impl_new;
  t.tp_init = Impl_init;
  t.tp_traverse = Impl_traverse;
  t.tp_clear = Impl_clear;
  t.tp_dealloc = Impl_dealloc;
  t.tp_methods = kImplMethods;
  t.tp_getset = kImplGetSet;
}

}  // namespace constfinder
