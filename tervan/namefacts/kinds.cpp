// Symbol kinds: kind questions of single infos, kind tests over compound
// infos, the sorted join, MatchingInfo and the kind filter.
#include "tervan/namefacts/nf_own.h"

namespace namefacts {

// ---------------------------------------------------------------------------
// Kind questions of a single info.

namespace {

// Answers questions about the kind letters in info bytes, both for one info and for compound infos
// that hold several. The compound tests all rest on InfoContains, which reports 1, 0 or -2 for an
// error, and the Python wrappers translate that. MatchingInfo returns a generator object that does
// no work until it is first advanced, then walks a split list one part per call. CKindFilter turns
// its constructor arguments into a 256-entry table indexed by kind byte, and pickling carries that
// table along with the arguments.
PyObject *PyGetInfoBytesKind(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes_ptr", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetInfoBytesKind", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  const char *p;
  // GetInfoBytesKind receives a bare pointer without a length, so both accepted types must supply
  // NUL-terminated storage. CPython guarantees the terminator for bytes objects.
  if (PyBytes_Check(a[0])) {
    p = PyBytes_AS_STRING(a[0]);
  } else if (PyByteArray_Check(a[0])) {
    p = PyByteArray_AS_STRING(a[0]);  // NUL-terminated, also when empty
  } else {
    return BytesExpected(a[0]);
  }
  return PyLong_FromLong((long)GetInfoBytesKind(p));
}

PyObject *PyIsDefKindWrapper(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"kind", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsDefKind", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  char k;
  if (tvb::AsChar(a[0], &k) < 0) return nullptr;
  return Bool(IsDefKind(k));
}

// Tests the argument against the three definition kinds with Python's ==, one after the other.
// Unlike IsDefKind it does not convert the argument to a char first, so an object that merely
// compares unequal gives False instead of a conversion error.
PyObject *PyByteCodeIsDefKind(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"kind", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ByteCodeIsDefKind", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  const char kinds[3] = {kFunctionKind, kMethodKind, kUnboundMethodKind};
  for (char k : kinds) {
    PyObject *ki = PyLong_FromLong((long)k);
    if (!ki) return nullptr;
    int t = CompareTruth(a[0], ki, Py_EQ);
    Py_DECREF(ki);
    // The comparison can run the argument's own __eq__, and an exception raised there ends the
    // search.
    if (t < 0) return nullptr;
    if (t) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

PyObject *PyIsIndexedArgName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsIndexedArgName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  Py_ssize_t c = textkit::OrdAt(a[0], 0);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  // 58 is the ASCII code of ':'. The second character is read just when the first one matched.
  if (c != 58) Py_RETURN_FALSE;
  c = textkit::OrdAt(a[0], 1);
  if (c == -1 && PyErr_Occurred()) return nullptr;
  // The cast through unsigned char keeps the letter in 0 to 255, the range of a byte's ordinal,
  // even where char is signed.
  return Bool(c == (Py_ssize_t)(unsigned char)kArgKind);
}

// True when sym stands at start, or when it stands directly after kTypingModuleSymbolDot at start.
// The truth values here are three-way: 1, 0, or negative with an exception set, in which case
// result stays null.
PyObject *PyIsNamedTypingSymbol(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "sym", "start", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("IsNamedTypingSymbol", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  PyObject *zero = nullptr;
  // The default start is a new reference held in zero and released at the end; a start given by
  // the caller is borrowed and must not be released.
  if (!a[2]) a[2] = zero = PyLong_FromLong(0);
  if (!a[2]) return nullptr;
  PyObject *result = nullptr;
  int t = MethodTruth(a[0], "startswith", a[1], a[2]);
  if (t > 0) {
    result = NewRef(Py_True);
  } else if (t == 0) {
    t = MethodTruth(a[0], "startswith", kTypingModuleSymbolDot, a[2]);
    if (t == 0) {
      result = NewRef(Py_False);
    } else if (t > 0) {
      // The offset is the real length of the prefix, whatever the variable's name says. With a
      // 7-byte prefix and start 2, sym is looked for at 9.
      PyObject *three = PyLong_FromSsize_t(PyBytes_GET_SIZE(kTypingModuleSymbolDot));
      PyObject *pos = three ? Add(a[2], three) : nullptr;
      Py_XDECREF(three);
      // A failed allocation or addition leaves pos null, which becomes -1 here and so a null
      // result with the exception kept.
      t = pos ? MethodTruth(a[0], "startswith", a[1], pos) : -1;
      Py_XDECREF(pos);
      if (t >= 0) result = Bool(t);
    }
  }
  Py_XDECREF(zero);
  return result;
}

}  // namespace

// IsDefKind has no row in kKindMethods, so registering it takes this entry. CPython function
// objects keep a pointer to their PyMethodDef, which is why it needs static storage.
PyMethodDef kIsDefKindWrapperDef = {"IsDefKind", NF_FASTCALL(PyIsDefKindWrapper),
                                    "Whether a kind letter is a definition kind"};

// ---------------------------------------------------------------------------
// Kind tests over compound infos.

namespace {

// `kind in ibytes`. For bytes in bytes the search is done here: the
// interpreter's bytes `in` first tries the operand as a byte value and
// formats and clears a TypeError for every bytes operand.
int KindIn(PyObject *ibytes, PyObject *kind) {
  // Exact types only: a subclass may define its own __contains__, and the general call at the end
  // respects it.
  if (PyBytes_CheckExact(ibytes) && PyBytes_CheckExact(kind)) {
    // Kinds are a few bytes long: find their first byte, then compare.
    const char *needle = PyBytes_AS_STRING(kind);
    Py_ssize_t n = PyBytes_GET_SIZE(kind);
    // An empty kind occurs everywhere, as in Python. Returning here also keeps n - 1 below from
    // wrapping round to a huge size.
    if (n == 0) return 1;
    if (PyBytes_GET_SIZE(ibytes) < n) return 0;
    const char *p = PyBytes_AS_STRING(ibytes);
    const char *last = p + PyBytes_GET_SIZE(ibytes) - n;  // the last place a match can start
    while (p <= last) {
      // The + 1 makes the search include last itself. For 5 info bytes and a 2-byte kind, last is
      // offset 3, so offsets 0 to 3 are searched and the compare reads no further than offset 4.
      p = static_cast<const char *>(memchr(p, needle[0], (size_t)(last - p) + 1));
      if (!p) return 0;
      if (memcmp(p + 1, needle + 1, (size_t)n - 1) == 0) return 1;
      // Moves on by a single byte so that no possible start is skipped. Looking for ":a" in "::a",
      // offset 0 fails on its second byte and offset 1 matches.
      ++p;
    }
    return 0;
  }
  return PySequence_Contains(ibytes, kind);
}

}  // namespace

// Returns 1 if at least one of the kinds occurs in ibytes, 0 if none does and -2 with an exception
// set on failure. A bytes object counts as one whole kind; iterating over it would give integers
// instead.
int InfoContains(PyObject *ibytes, PyObject *kinds, int) {
  if (PyBytes_Check(kinds)) {
    int r = KindIn(ibytes, kinds);
    return r < 0 ? -2 : r;
  }
  if (PyList_Check(kinds) || PyTuple_Check(kinds)) {
    // The size is read again on each round and the item is held by its own reference, because
    // KindIn can run Python code that changes a list while it is being walked.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(kinds); i++) {
      PyObject *k = PySequence_Fast_GET_ITEM(kinds, i);
      Py_INCREF(k);
      int r = KindIn(ibytes, k);
      Py_DECREF(k);
      if (r < 0) return -2;
      if (r) return 1;
    }
    return 0;
  }
  // Other iterables are consumed only up to the first match or error, so a generator passed in may
  // be left partly used.
  PyObject *it = PyObject_GetIter(kinds);
  if (!it) return -2;
  PyObject *k;
  while ((k = PyIter_Next(it))) {
    int r = KindIn(ibytes, k);
    Py_DECREF(k);
    if (r != 0) {
      Py_DECREF(it);
      return r < 0 ? -2 : 1;
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error; the pending exception tells the two
  // apart.
  return PyErr_Occurred() ? -2 : 0;
}

// Searches for four definition prefixes in one call and passes on InfoContains' 1, 0 or -2. A
// failed tuple allocation is reported as -2 too.
int InfoDefinesScope(PyObject *ibytes, int) {
  PyObject *kinds = PyTuple_Pack(4, kClassPrefix, kFunctionPrefix, kMethodPrefix, kUnboundMethodPrefix);
  if (!kinds) return -2;
  int r = InfoContains(ibytes, kinds, 0);
  Py_DECREF(kinds);
  return r;
}

// Returns a new reference in each successful case. An empty side gives back the other object
// itself without copying, so two empty inputs yield ibytes2; the sorted join runs just when both
// sides hold data.
PyObject *JoinInfoBytes(PyObject *ibytes1, PyObject *ibytes2, int) {
  Py_ssize_t n1 = PyObject_Length(ibytes1);
  if (n1 < 0) return nullptr;
  if (n1 == 0) return NewRef(ibytes2);
  Py_ssize_t n2 = PyObject_Length(ibytes2);
  if (n2 < 0) return nullptr;
  if (n2 == 0) return NewRef(ibytes1);
  return qr::JoinSortedInfoBytes(ibytes1, ibytes2);
}

namespace {

PyObject *PyInfoContains(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "kinds", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("InfoContains", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return TruthResult(InfoContains(a[0], a[1], 0));
}

PyObject *PyInfoDefinesScope(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("InfoDefinesScope", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return TruthResult(InfoDefinesScope(a[0], 0));
}

PyObject *PyInfoContainsEquiv(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("InfoContainsEquiv", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *kinds = PyTuple_Pack(4, kSetPrefix, kGetPrefix, kNonlocalPrefix, kWithinExprPrefix);
  if (!kinds) return nullptr;
  int r = InfoContains(a[0], kinds, 0);
  Py_DECREF(kinds);
  if (r < 0) return nullptr;
  // The answer is inverted: True means that none of the four prefixes above occurs in the info.
  return Bool(!r);
}

PyObject *PyJoinInfoBytes(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes1", "ibytes2", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("JoinInfoBytes", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The types are checked at the Python entry; JoinInfoBytes itself asks for no more than a length
  // before it hands two non-empty objects to the join.
  if (ArgType(a[0], &PyBytes_Type, "ibytes1") < 0 || ArgType(a[1], &PyBytes_Type, "ibytes2") < 0) return nullptr;
  return JoinInfoBytes(a[0], a[1], 0);
}

// MatchingInfo's generator: the closure record holds the arguments and the
// place in the split list; the any-prefix test has its own record.
struct MatchingInfoGen {
  PyObject_HEAD
  PyObject *equivs;
  // Kept as a tuple because startswith accepts a tuple and tests all its prefixes in one call.
  PyObject *prefixes;  // tuple
  PyObject *parts;     // list after the split, or null
  // The next part to test. It survives between calls, since each call hands out at most one part.
  Py_ssize_t index;
  // Set at the first advance, before any work, so the prefix test and the split run once.
  int started;
  // Once set, further calls return null without an exception, which CPython treats as the end of
  // the iteration.
  int finished;
};

struct MatchingInfoAny {
  PyObject_HEAD
  PyObject *equivs;
  PyObject *prefixes;
  Py_ssize_t index;
};

// Whether any prefix occurs in equivs (1/0, -1 with the exception set).
int AnyPrefixOccurs(PyObject *equivs, PyObject *prefixes) {
  // The record owns references to both arguments for as long as the containment tests, which can
  // run Python code, are going on.
  MatchingInfoAny *rec = PyObject_GC_New(MatchingInfoAny, &MatchingInfoAny_Type);
  if (!rec) return -1;
  rec->equivs = NewRef(equivs);
  rec->prefixes = NewRef(prefixes);
  rec->index = 0;
  // Tracking comes after the fields are filled, because the collector may traverse a tracked
  // object at any allocation.
  PyObject_GC_Track(rec);
  int found = 0;
  for (; rec->index < PyTuple_GET_SIZE(prefixes); rec->index++) {
    int r = PySequence_Contains(equivs, PyTuple_GET_ITEM(prefixes, rec->index));
    // Leaves the loop on a hit and on an error alike; found then carries 1 or -1.
    if (r != 0) {
      found = r;
      break;
    }
  }
  Py_DECREF(rec);
  return found;
}

// Yields the parts of equivs, split at ";", that begin with one of the prefixes. For "x1;y2;x3"
// and the prefix "x" the calls give "x1", then "x3", then the end.
PyObject *MatchingInfoNext(PyObject *self) {
  auto *g = reinterpret_cast<MatchingInfoGen *>(self);
  if (g->finished) return nullptr;
  if (!g->started) {
    g->started = 1;
    int any = AnyPrefixOccurs(g->equivs, g->prefixes);
    // 0 ends the generator quietly and -1 ends it with the exception; both return null. A positive
    // answer merely means that a prefix occurs somewhere, possibly in the middle of a part, so the
    // loop below may still yield nothing.
    if (any <= 0) {
      g->finished = 1;
      return nullptr;
    }
    PyObject *parts = CallMethod(g->equivs, "split", S(";"));
    if (!parts) {
      g->finished = 1;
      return nullptr;
    }
    // The loop uses the unchecked list macros, so any other result of split has to become a real
    // list first.
    if (!PyList_Check(parts)) {
      PyObject *l = PySequence_List(parts);
      Py_DECREF(parts);
      if (!l) {
        g->finished = 1;
        return nullptr;
      }
      parts = l;
    }
    g->parts = parts;
    g->index = 0;
  }
  while (g->index < PyList_GET_SIZE(g->parts)) {
    // The index moves on before startswith runs, and the part gets its own reference, because the
    // list's reference is borrowed. On a match that reference passes to the caller.
    PyObject *part = PyList_GET_ITEM(g->parts, g->index++);
    Py_INCREF(part);
    int t = MethodTruth(part, "startswith", g->prefixes);
    if (t < 0) {
      Py_DECREF(part);
      g->finished = 1;
      return nullptr;
    }
    if (t) return part;
    Py_DECREF(part);
  }
  g->finished = 1;
  return nullptr;
}

int MatchingInfoTraverse(PyObject *self, visitproc visit, void *arg) {
  auto *g = reinterpret_cast<MatchingInfoGen *>(self);
  Py_VISIT(g->equivs);
  Py_VISIT(g->prefixes);
  // parts is null until the first advance; Py_VISIT skips null fields.
  Py_VISIT(g->parts);
  return 0;
}
int MatchingInfoClear(PyObject *self) {
  auto *g = reinterpret_cast<MatchingInfoGen *>(self);
  Py_CLEAR(g->equivs);
  Py_CLEAR(g->prefixes);
  Py_CLEAR(g->parts);
  return 0;
}
void MatchingInfoDealloc(PyObject *self) {
  // Untracked first, so the collector cannot visit the object while its fields are being dropped.
  PyObject_GC_UnTrack(self);
  MatchingInfoClear(self);
  PyObject_GC_Del(self);
}

int MatchingAnyTraverse(PyObject *self, visitproc visit, void *arg) {
  auto *g = reinterpret_cast<MatchingInfoAny *>(self);
  Py_VISIT(g->equivs);
  Py_VISIT(g->prefixes);
  return 0;
}
int MatchingAnyClear(PyObject *self) {
  auto *g = reinterpret_cast<MatchingInfoAny *>(self);
  Py_CLEAR(g->equivs);
  Py_CLEAR(g->prefixes);
  return 0;
}
void MatchingAnyDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  MatchingAnyClear(self);
  PyObject_GC_Del(self);
}

// Implements MatchingInfo(equivs, *prefixes). The arguments are parsed by hand because the number
// of prefixes is open.
PyObject *PyMatchingInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *equivs = nullptr;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, k);
      // The keyword form of equivs is accepted only without positional arguments, since the first
      // positional one already fills it.
      if (nargs == 0 && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "equivs") == 0 &&
          !equivs) {
        // In the vectorcall layout keyword values follow the positional ones, so the value of
        // keyword k is at nargs + k.
        equivs = args[nargs + k];
        continue;
      }
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "equivs") == 0)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "MatchingInfo", key);
      else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "MatchingInfo", key);
      return nullptr;
    }
  }
  if (!equivs) {
    if (nargs < 1) {
      tvb::RaiseArgCount("MatchingInfo", false, 1, PY_SSIZE_T_MAX, nargs);
      return nullptr;
    }
    equivs = args[0];
  }
  // Skips args[0] when it served as equivs. A call with (e, p, q) gives the prefixes (p, q); a
  // call with equivs=e has nargs 0 and gives an empty tuple, for which the generator ends at its
  // first advance.
  Py_ssize_t first = equivs == (nargs ? args[0] : nullptr) ? 1 : 0;
  PyObject *prefixes = PyTuple_New(nargs - first);
  if (!prefixes) return nullptr;
  for (Py_ssize_t i = first; i < nargs; i++) PyTuple_SET_ITEM(prefixes, i - first, NewRef(args[i]));
  MatchingInfoGen *g = PyObject_GC_New(MatchingInfoGen, &MatchingInfoGen_Type);
  if (!g) {
    Py_DECREF(prefixes);
    return nullptr;
  }
  g->equivs = NewRef(equivs);
  // The new tuple's reference moves into the generator, so prefixes is not released here.
  g->prefixes = prefixes;
  g->parts = nullptr;
  g->index = 0;
  g->started = 0;
  g->finished = 0;
  PyObject_GC_Track(g);
  return reinterpret_cast<PyObject *>(g);
}

}  // namespace

// No tp_new is given, and a static type derived directly from object does not inherit one, so
// Python code cannot create instances; they come from PyMatchingInfo.
PyTypeObject MatchingInfoGen_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.MatchingInfo_generator",
    .tp_basicsize = sizeof(MatchingInfoGen),
    .tp_dealloc = MatchingInfoDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = MatchingInfoTraverse,
    .tp_clear = MatchingInfoClear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = MatchingInfoNext,
};

// A plain record without iteration slots; AnyPrefixOccurs creates it and drives its index itself.
PyTypeObject MatchingInfoAny_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.MatchingInfo_genexpr",
    .tp_basicsize = sizeof(MatchingInfoAny),
    .tp_dealloc = MatchingAnyDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = MatchingAnyTraverse,
    .tp_clear = MatchingAnyClear,
};

// ---------------------------------------------------------------------------
// The kind filter.

namespace {

// Gives KindMatches a function with an address that can fill the slot in gCKindFilterVtab.
int KindMatchesImpl(CKindFilterObject *self, char kind) { return KindMatches(self, kind); }

// Leaves a usable empty filter even if __init__ is not run: no kinds, no plain equiv and an
// all-zero table.
PyObject *KindFilterNew(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  auto *f = reinterpret_cast<CKindFilterObject *>(o);
  f->vtab = &gCKindFilterVtab;
  f->fValidKinds = NewRef(Py_None);
  f->fIncludesPlainEquiv = 0;
  memset(f->_fValidSecondCharArray, 0, sizeof f->_fValidSecondCharArray);
  return o;
}

// Takes the kinds as positional arguments, either two-byte specs such as b":s" or plain byte
// values, and derives the lookup table from them. The first argument alone decides which form is
// assumed.
int KindFilterInit(PyObject *self, PyObject *args, PyObject *kwds) {
  auto *f = reinterpret_cast<CKindFilterObject *>(self);
  if (kwds && PyDict_GET_SIZE(kwds)) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    PyDict_Next(kwds, &pos, &k, &v);
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", k);
    return -1;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  PyObject *kinds;
  // With no arguments the other branch keeps the empty tuple. The values 115 and 103 become b":s"
  // and b":g".
  if (n > 0 && !PyBytes_Check(PyTuple_GET_ITEM(args, 0))) {
    // Kind letters given as byte values: each becomes ":" + that byte.
    kinds = PyTuple_New(n);
    if (!kinds) return -1;
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject *k = PyTuple_GET_ITEM(args, i);
      PyObject *idx = PyNumber_Index(k);
      if (!idx) {
        Py_DECREF(kinds);
        return -1;
      }
      Py_ssize_t v = PyLong_AsSsize_t(idx);
      Py_DECREF(idx);
      if (v == -1 && PyErr_Occurred()) {
        // An integer too large for Py_ssize_t is folded into the range error below, so the caller
        // sees ValueError rather than OverflowError.
        PyErr_Clear();
        v = -1;
      }
      if (v < 0 || v > 255) {
        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
        Py_DECREF(kinds);
        return -1;
      }
      char buf[2] = {':', (char)v};
      PyObject *b = PyBytes_FromStringAndSize(buf, 2);
      if (!b) {
        Py_DECREF(kinds);
        return -1;
      }
      // The tuple takes over b. Slots not yet filled are null, which tuple deallocation tolerates,
      // so the error paths above can release a half-built tuple.
      PyTuple_SET_ITEM(kinds, i, b);
    }
  } else {
    kinds = NewRef(args);
  }
  // The field takes over the reference; from here on the local is borrowed.
  Py_XSETREF(f->fValidKinds, kinds);
  int plain = PySequence_Contains(kinds, kPlainEquivSpec);
  if (plain < 0) return -1;
  f->fIncludesPlainEquiv = plain;
  // __init__ can be called again on the same object, so entries of an earlier call must go.
  memset(f->_fValidSecondCharArray, 0, sizeof f->_fValidSecondCharArray);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kinds); i++) {
    PyObject *k = PyTuple_GET_ITEM(kinds, i);
    // The length check acts as a Python assert and is skipped when assertions are off; the range
    // check further down still guards the table.
    if (AssertOn()) {
      Py_ssize_t len = PyObject_Length(k);
      if (len < 0) return -1;
      if (len != 2) return tvb::RaiseAssertion();
    }
    // The second element of a spec is the table index: b":s" gives 115, so entry 115 is set.
    PyObject *second = PySequence_GetItem(k, 1);
    if (!second) return -1;
    PyObject *idx = PyNumber_Index(second);
    Py_DECREF(second);
    if (!idx) return -1;
    Py_ssize_t v = PyLong_AsSsize_t(idx);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v < 0 || v > 255) {  // only reachable with non-bytes elements: never outside the table
      PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      return -1;
    }
    f->_fValidSecondCharArray[v] = 1;
  }
  // The plain equiv has a kind letter of its own, which is marked in addition to the second byte
  // of its spec.
  if (f->fIncludesPlainEquiv) f->_fValidSecondCharArray[(unsigned char)kPlainEquivKind] = 1;
  return 0;
}

int KindFilterTraverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<CKindFilterObject *>(self)->fValidKinds);
  return 0;
}
int KindFilterClear(PyObject *self) {
  auto *f = reinterpret_cast<CKindFilterObject *>(self);
  // Resets to None instead of null, so code that still reaches the object after a collection reads
  // a valid value.
  Py_XSETREF(f->fValidKinds, NewRef(Py_None));
  return 0;
}
void KindFilterDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<CKindFilterObject *>(self)->fValidKinds);
  Py_TYPE(self)->tp_free(self);
}

PyObject *PyKindMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"kind", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("KindMatches", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  char k;
  if (tvb::AsChar(a[0], &k) < 0) return nullptr;
  auto *f = reinterpret_cast<CKindFilterObject *>(self);
  // Goes through the table, the same path as a native caller using the slot.
  return Bool(f->vtab->KindMatches(f, k));
}

// The state is a tuple of the kinds, the plain-equiv flag and the table as 256 bytes of 0 or 1;
// __setstate__ checks for just this shape.
PyObject *KindFilterReduce(PyObject *self, PyObject *) {
  auto *f = reinterpret_cast<CKindFilterObject *>(self);
  PyObject *table = PyBytes_FromStringAndSize(nullptr, 256);
  if (!table) return nullptr;
  for (int i = 0; i < 256; i++) PyBytes_AS_STRING(table)[i] = f->_fValidSecondCharArray[i] ? 1 : 0;
  // "N" hands the reference to table over to the tuple, while "O" adds references of its own, so
  // table needs no release afterwards.
  PyObject *state = Py_BuildValue("(OON)", f->fValidKinds, f->fIncludesPlainEquiv ? Py_True : Py_False, table);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCKindFilter", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *KindFilterSetState(PyObject *self, PyObject *state) {
  auto *f = reinterpret_cast<CKindFilterObject *>(self);
  // The size is checked up front because the copy below reads 256 bytes without further tests.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 3 || !PyBytes_Check(PyTuple_GET_ITEM(state, 2)) ||
      PyBytes_GET_SIZE(PyTuple_GET_ITEM(state, 2)) != 256) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CKindFilter");
    return nullptr;
  }
  // The truth test can fail, so it comes before the first change and an error leaves the filter as
  // it was.
  int plain = PyObject_IsTrue(PyTuple_GET_ITEM(state, 1));
  if (plain < 0) return nullptr;
  Py_XSETREF(f->fValidKinds, NewRef(PyTuple_GET_ITEM(state, 0)));
  f->fIncludesPlainEquiv = plain;
  const char *t = PyBytes_AS_STRING(PyTuple_GET_ITEM(state, 2));
  for (int i = 0; i < 256; i++) f->_fValidSecondCharArray[i] = t[i] ? 1 : 0;
  Py_RETURN_NONE;
}

// The flag is stored as a C int; the getter presents it as a bool, without a setter.
PyObject *KindFilterGetIncludes(PyObject *self, void *) {
  return Bool(reinterpret_cast<CKindFilterObject *>(self)->fIncludesPlainEquiv);
}

PyMethodDef kKindFilterMethods[] = {
    {"KindMatches", NF_FASTCALL(PyKindMatches), nullptr},
    {"__reduce__", KindFilterReduce, METH_NOARGS, nullptr},
    {"__setstate__", KindFilterSetState, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kKindFilterMembers[] = {
    {"fValidKinds", T_OBJECT, offsetof(CKindFilterObject, fValidKinds), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kKindFilterGetSet[] = {
    {"fIncludesPlainEquiv", KindFilterGetIncludes, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

CKindFilterVtab gCKindFilterVtab = {KindMatchesImpl};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyTypeObject CKindFilter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "tervan.namefacts.CKindFilter",
    .tp_basicsize = sizeof(CKindFilterObject),
    .tp_dealloc = KindFilterDealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = " Filter object passed to CSingleResolvedIter to specify the types of info to return ",
    .tp_traverse = KindFilterTraverse,
    .tp_clear = KindFilterClear,
    .tp_methods = kKindFilterMethods,
    .tp_members = kKindFilterMembers,
    .tp_getset = kKindFilterGetSet,
    .tp_init = KindFilterInit,
    .tp_new = KindFilterNew,
};

PyMethodDef kKindMethods[] = {
    {"GetInfoBytesKind", NF_FASTCALL(PyGetInfoBytesKind), nullptr},
    {"IsNamedTypingSymbol", NF_FASTCALL(PyIsNamedTypingSymbol), nullptr},
    {"_ByteCodeIsDefKind", NF_FASTCALL(PyByteCodeIsDefKind), nullptr},
    {"IsIndexedArgName", NF_FASTCALL(PyIsIndexedArgName), nullptr},
    {"InfoContainsEquiv", NF_FASTCALL(PyInfoContainsEquiv), nullptr},
    {"InfoContains", NF_FASTCALL(PyInfoContains), nullptr},
    {"MatchingInfo", NF_FASTCALL(PyMatchingInfo), nullptr},
    {"InfoDefinesScope", NF_FASTCALL(PyInfoDefinesScope), nullptr},
    {"JoinInfoBytes", NF_FASTCALL(PyJoinInfoBytes), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
