// Module tervan.deducewalkers: the module's values and exec step, the
// info-bytes iterator and the single-resolved iterator.
#include "tervan/deducewalkers/dw_internal.h"

#include <cstring>

namespace deducewalkers {
namespace dw {

// Walks a compound info-bytes string one info at a time and turns the infos into resolved symbols.
// Ib_AdvanceToNext finds where an info ends, while Ib_ProcessSingleInfoBytesStart reads its
// prefixes into a location and a scope. Sr_GetNext draws such triples from an inner iterator, or
// from one made for each lookup result in turn, and passes them to the engine. Two marker objects
// stand for "not started" and "exhausted" and are compared by identity. Finished iterators go into
// capped lists from which the factories take them again. Exec publishes, readies the types, binds
// and runs Body, in that order.
PyObject *gModule = nullptr;
PyObject *gExhausted = nullptr;
// Sits in _fCurrentTriple between Ib_Init and the first advance. It is a plain object and not a
// tuple, so CurrentMember answers None for it and Ib_GetCurrentKind answers 0.
PyObject *gNotStarted = nullptr;
// Cleared iterators waiting for reuse. KeepUnused adds at the end and TakeUnused removes from the
// end, so the one put back last goes out first.
PyObject *gUnusedInfoBytesIters = nullptr;
PyObject *gUnusedSingleResolvedIters = nullptr;
PyObject *gUnusedBlockFactIters = nullptr;
PyObject *gFromImportKindFilter = nullptr;
PyObject *gGetKindFilter = nullptr;

// These records are filled in by Exec. Static initialisers run earlier, so the field tables below
// store the addresses of their type members, not the values.
namefacts::Imports gNf;
blockfact::Imports gBf;
deduceframe::Imports gDf;
deducecore::Imports gDc;

CInfoBytesIter_vtab gIbVtab;
CSingleResolvedIter_vtab gSrVtab;

// Only the name and the size are set here. SetUpTypes fills in flags and slots, and must do so
// before Ready is called on the type.
PyTypeObject InfoBytesIterType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducewalkers.CInfoBytesIter",
                                  sizeof(CInfoBytesIter)};
PyTypeObject SingleResolvedIterType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.deducewalkers.CSingleResolvedIter",
                                       sizeof(CSingleResolvedIter)};

// The null result lets a function that returns an object write "return NoneAttr(...)", as
// Sr_GetNext does. Callers with references to release ignore the result and go to their cleanup.
PyObject *NoneAttr(const char *name) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", name);
  return nullptr;
}

// None passes, so a caller that goes on to read fields of the object has to test for None itself,
// as the uses of _fEngine below do.
int ArgType(PyObject *obj, PyTypeObject *type, const char *argname) {
  if (obj == Py_None || PyObject_TypeCheck(obj, type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// Same rule as ArgType for values that come back from a call or a field: 0 does not mean that obj
// is an instance of the type, since None gives 0 too.
int ResultType(PyObject *obj, PyTypeObject *type) {
  if (obj == Py_None || PyObject_TypeCheck(obj, type)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// The engine is cast without a check here, so it must have passed ArgType before, as it has in
// Ib_Init. The result is borrowed from the engine and lasts no longer than the engine keeps that
// cache.
namefacts::CLocationCacheObject *LocCacheOf(PyObject *engine, const char *what) {
  if (engine == Py_None) {
    NoneAttr("_fLocCache");
    return nullptr;
  }
  PyObject *lc = reinterpret_cast<deducecore::CDeduceCore *>(engine)->_fLocCache;
  // With the cache missing, the error names the method the caller was about to call on it, for
  // example GetBuiltinLoc. With the engine missing, it names the field _fLocCache.
  if (!lc || lc == Py_None) {
    NoneAttr(what);
    return nullptr;
  }
  if (!PyObject_TypeCheck(lc, gNf.CLocationCache)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", gNf.CLocationCache->tp_name, Py_TYPE(lc)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<namefacts::CLocationCacheObject *>(lc);
}

int KeepUnused(PyObject *list, PyObject *it) {
  // The list takes its own reference. With 99 entries the iterator is added as the 100th; with 100
  // nothing is stored, and the iterator goes away when its last holder lets go.
  if (PyList_GET_SIZE(list) < kMaxUnusedIters) return PyList_Append(list, it);
  return 0;
}

namespace {

constexpr const char kFullName[] = "tervan.deducewalkers";

inline void SetObj(PyObject **slot, PyObject *v) {
  // The new value is increfed before the old one is released, so storing the object a slot already
  // holds does not free it. The slot may be null, as it is right after tp_alloc, but v may not.
  Py_INCREF(v);
  Py_XSETREF(*slot, v);
}

// Takes the last iterator off a list of unused ones (new reference), or null
// without an exception when the list is empty.
PyObject *TakeUnused(PyObject *list, PyTypeObject *type) {
  // Null has two meanings here: an empty list without an exception, or a failure with one. Callers
  // tell them apart with PyErr_Occurred.
  Py_ssize_t n = PyList_GET_SIZE(list);
  if (n == 0) return nullptr;
  // The extra reference is taken before the list entry is deleted, because the list may hold the
  // last one.
  PyObject *it = Py_NewRef(PyList_GET_ITEM(list, n - 1));
  if (PyList_SetSlice(list, n - 1, n, nullptr) < 0) {
    Py_DECREF(it);
    return nullptr;
  }
  if (!Py_IS_TYPE(it, type)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", type->tp_name, Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// Removes and returns the first item of a list (new reference).
PyObject *PopFront(PyObject *list) {
  // The list must not be empty, since item 0 is read without a size check. Both callers test the
  // size first.
  PyObject *item = Py_NewRef(PyList_GET_ITEM(list, 0));
  if (PyList_SetSlice(list, 0, 1, nullptr) < 0) {
    Py_DECREF(item);
    return nullptr;
  }
  return item;
}

// ===========================================================================
// Field tables: read-only attributes and pickling.

struct Field {
  const char *name;
  // Byte offset from the start of the object. GetField and SetState read and write through it, so
  // kind has to match the C type of the member.
  size_t offset;
  char kind;              // 'o' object, 'i' flag, 'n' Py_ssize_t
  // The address of a type pointer rather than the pointer itself. Imported types are bound in
  // Exec, after these tables are initialised, so the pointer is read at the time of the check.
  PyTypeObject **check;   // object fields: None or an instance of *check (null: any)
};

// The closure is the Field entry that FillGetSets put into the attribute. A null object slot, as
// left by tp_clear, reads as None.
PyObject *GetField(PyObject *self, void *closure) {
  const Field *f = static_cast<const Field *>(closure);
  char *p = reinterpret_cast<char *>(self) + f->offset;
  switch (f->kind) {
    case 'i':
      return PyBool_FromLong(*reinterpret_cast<int *>(p));
    case 'n':
      return PyLong_FromSsize_t(*reinterpret_cast<Py_ssize_t *>(p));
    default: {
      PyObject *v = *reinterpret_cast<PyObject **>(p);
      return Py_NewRef(v ? v : Py_None);
    }
  }
}

// The entries point into fields, so both arrays must outlive the type; here both are static. Room
// for n + 1 entries is needed because the last one is the terminator.
void FillGetSets(const Field *fields, size_t n, PyGetSetDef *out) {
  for (size_t i = 0; i < n; i++)
    out[i] = PyGetSetDef{fields[i].name, GetField, nullptr, nullptr, const_cast<Field *>(&fields[i])};
  out[n] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
}

// Builds the state tuple in table order. SetState reads it by position, so reordering a field
// table changes the meaning of states already pickled.
PyObject *StateOf(PyObject *self, const Field *fields, size_t n) {
  PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!t) return nullptr;
  for (size_t i = 0; i < n; i++) {
    PyObject *v = GetField(self, const_cast<Field *>(&fields[i]));
    if (!v) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), v);
  }
  return t;
}

// Checks a whole state tuple first, then stores it.
int SetState(PyObject *self, PyObject *state, const Field *fields, size_t n, const char *cls) {
  // The length must match the table exactly: 8 entries for CInfoBytesIter and 7 for
  // CSingleResolvedIter.
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != static_cast<Py_ssize_t>(n)) {
    PyErr_Format(PyExc_TypeError, "bad %s state", cls);
    return -1;
  }
  // Holds the converted flags and integers between the two passes, indexed by field position. A
  // table passed here must therefore have at most 32 entries.
  long ints[32];
  for (size_t i = 0; i < n; i++) {
    PyObject *v = PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i));
    const Field &f = fields[i];
    if (f.kind == 'i') {
      int b = tvb::AsBool(v);
      if (b < 0) return -1;
      ints[i] = b;
    } else if (f.kind == 'n') {
      Py_ssize_t x;
      if (tvb::AsSsize(v, &x) < 0) return -1;
      // The integer field of the tables here is _fNextPosition, an offset into the bytes, so a
      // negative value is refused. A value past the end is accepted and makes Ib_AdvanceToNext
      // report the end.
      if (x < 0) {
        PyErr_Format(PyExc_ValueError, "bad %s state: negative %s", cls, f.name);
        return -1;
      }
      ints[i] = static_cast<long>(x);
    } else if (f.check && v != Py_None && !PyObject_TypeCheck(v, *f.check)) {
      PyErr_Format(PyExc_TypeError, "bad %s state: %s must be %.200s or None, not %.200s", cls, f.name,
                   (*f.check)->tp_name, Py_TYPE(v)->tp_name);
      return -1;
    }
  }
  // Nothing in this second pass reports an error, so a state refused above leaves the object as it
  // was.
  for (size_t i = 0; i < n; i++) {
    PyObject *v = PyTuple_GET_ITEM(state, static_cast<Py_ssize_t>(i));
    char *p = reinterpret_cast<char *>(self) + fields[i].offset;
    if (fields[i].kind == 'i')
      *reinterpret_cast<int *>(p) = static_cast<int>(ints[i]);
    else if (fields[i].kind == 'n')
      *reinterpret_cast<Py_ssize_t *>(p) = static_cast<Py_ssize_t>(ints[i]);
    else
      SetObj(reinterpret_cast<PyObject **>(p), v);
  }
  return 0;
}

// Named pointers to the built-in types, needed because Field::check wants the address of a pointer
// and &PyBytes_Type is not itself a variable.
PyTypeObject *gBytesType = &PyBytes_Type;
PyTypeObject *gStrType = &PyUnicode_Type;
PyTypeObject *gListType = &PyList_Type;
PyTypeObject *gIbTypePtr = &InfoBytesIterType;

// ===========================================================================
// CInfoBytesIter

inline CInfoBytesIter *IB(PyObject *o) { return reinterpret_cast<CInfoBytesIter *>(o); }
inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }

#define IB_F(name, kind, check) Field{#name, offsetof(CInfoBytesIter, name), kind, check}
// Table order is the order of the pickled state. _fCurrentTriple has no type check because it may
// hold a tuple, None or a marker object.
Field kIbFields[] = {
    IB_F(_fCompoundInfoBytes, 'o', &gBytesType), IB_F(_fDefaultLoc, 'o', nullptr),
    IB_F(_fDefaultScope, 'o', &gStrType),        IB_F(_fEngine, 'o', &gDc.coreType),
    IB_F(_fCtx, 'o', &gDf.CInferContext),        IB_F(_fPrefixFilter, 'o', &gNf.CKindFilter),
    IB_F(_fNextPosition, 'n', nullptr),          IB_F(_fCurrentTriple, 'o', nullptr),
};
#undef IB_F
constexpr size_t kIbFieldCount = sizeof(kIbFields) / sizeof(kIbFields[0]);
// One entry more than there are fields, for the terminator written by FillGetSets.
PyGetSetDef kIbGetSets[kIbFieldCount + 1];

// Puts a freshly allocated object into a state its methods can work with. Here _fCurrentTriple
// becomes None and not the "not started" marker, which Ib_Init sets.
void IbAllNone(CInfoBytesIter *s) {
  PyObject **f[] = {&s->_fCompoundInfoBytes, &s->_fDefaultLoc, &s->_fDefaultScope, &s->_fEngine,
                    &s->_fCtx, &s->_fPrefixFilter, &s->_fCurrentTriple};
  for (PyObject **p : f) SetObj(p, Py_None);
  s->_fNextPosition = 0;
}

// Checks every argument before storing the first one, so a refused call leaves the iterator
// unchanged. compound may be None, which makes the first advance report the end; a subclass of
// bytes is refused. Ib_Done uses this method with None throughout to drop the held references.
PyObject *Ib_Init(CInfoBytesIter *self, PyObject *compound, PyObject *dloc, PyObject *dscope, PyObject *engine,
                  PyObject *ctx, PyObject *filter, int) {
  if (compound != Py_None && !PyBytes_CheckExact(compound)) {
    PyErr_Format(PyExc_TypeError, "Argument 'compound_ibytes' has incorrect type (expected bytes, got %.200s)",
                 Py_TYPE(compound)->tp_name);
    return nullptr;
  }
  if (dscope != Py_None && !PyUnicode_Check(dscope)) {
    PyErr_Format(PyExc_TypeError, "Argument 'default_scope' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(dscope)->tp_name);
    return nullptr;
  }
  if (ArgType(engine, gDc.coreType, "engine") < 0 || ArgType(ctx, gDf.CInferContext, "ctx") < 0 ||
      ArgType(filter, gNf.CKindFilter, "prefix_filter") < 0)
    return nullptr;
  SetObj(&self->_fCompoundInfoBytes, compound);
  SetObj(&self->_fDefaultLoc, dloc);
  SetObj(&self->_fDefaultScope, dscope);
  SetObj(&self->_fEngine, engine);
  SetObj(&self->_fCtx, ctx);
  SetObj(&self->_fPrefixFilter, filter);
  self->_fNextPosition = 0;
  SetObj(&self->_fCurrentTriple, gNotStarted);
  Py_RETURN_NONE;
}

// After this call the caller must stop using the iterator, since a factory may hand the same
// object to someone else. The fields are released before it is stored, so a waiting iterator keeps
// no engine or context alive.
PyObject *Ib_Done(CInfoBytesIter *self, int) {
  PyObject *r = Ib_Init(self, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  if (KeepUnused(gUnusedInfoBytesIters, Obj(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The markers and None are not 3-tuples, so before the first advance and after the end the answer
// is None without an exception.
PyObject *CurrentMember(CInfoBytesIter *self, Py_ssize_t i) {
  PyObject *t = self->_fCurrentTriple;
  if (t && PyTuple_CheckExact(t) && PyTuple_GET_SIZE(t) == 3) return Py_NewRef(PyTuple_GET_ITEM(t, i));
  Py_RETURN_NONE;
}
PyObject *Ib_GetCurrentLocation(CInfoBytesIter *self, int) { return CurrentMember(self, 0); }
PyObject *Ib_GetCurrentScope(CInfoBytesIter *self, int) { return CurrentMember(self, 1); }
PyObject *Ib_GetCurrentInfoBytes(CInfoBytesIter *self, int) { return CurrentMember(self, 2); }

// Returns 0, with no exception, when there is no current triple. Otherwise the kind is the byte
// after a leading ':', so a body that starts with ":x" gives 'x'. A body without that form, such
// as "abc" or a lone ":", counts as the plain equivalent kind.
char Ib_GetCurrentKind(CInfoBytesIter *self, int) {
  PyObject *t = self->_fCurrentTriple;
  if (!t || !PyTuple_CheckExact(t) || PyTuple_GET_SIZE(t) != 3) return 0;
  PyObject *ib = PyTuple_GET_ITEM(t, 2);
  if (PyBytes_Check(ib) && PyBytes_GET_SIZE(ib) >= 2) {
    const char *b = PyBytes_AS_STRING(ib);
    if (b[0] == ':' && b[1] != 0) return b[1];
  }
  return *gNf.kPlainEquivKind;
}

Py_ssize_t Ib_FindStringLiteralEnd(CInfoBytesIter *self, Py_ssize_t pos, int) {
  PyObject *cb = self->_fCompoundInfoBytes;
  if (!cb || !PyBytes_Check(cb)) {
    PyErr_SetString(PyExc_TypeError, "the iterator holds no info bytes");
    return -2;
  }
  Py_ssize_t r = quickreach::api.GetTokenEnd(cb, pos, 0, 0);
  // A negative answer without an exception is passed on as it is. Ib_AdvanceToNext then goes on
  // just behind the quote.
  if (r < 0 && PyErr_Occurred()) return -2;
  return r;
}

// Copies data[start, end), decodes it with DecodeUrl, turns the result into a str and passes that
// to CreateFromUrl. Returns a new reference; a failure at any step ends the chain with null.
PyObject *Ib_GetLocFromBytes(CInfoBytesIter *self, Py_ssize_t start, Py_ssize_t end, int) {
  PyObject *cb = self->_fCompoundInfoBytes;
  if (!cb || !PyBytes_Check(cb)) {
    PyErr_SetString(PyExc_TypeError, "the iterator holds no info bytes");
    return nullptr;
  }
  Py_ssize_t n = PyBytes_GET_SIZE(cb);
  // Guards the pointer arithmetic below. start == end is allowed and gives an empty url, though
  // Ib_ProcessSingleInfoBytesStart does not call this for an empty one.
  if (start < 0 || end < start || end > n) {
    PyErr_SetString(PyExc_IndexError, "url range outside the info bytes");
    return nullptr;
  }
  PyObject *enc = PyBytes_FromStringAndSize(PyBytes_AS_STRING(cb) + start, end - start);
  if (!enc) return nullptr;
  // The modules are looked up as attributes of this module at each call, under the names Body
  // gives them, so nothing here works before Body has imported them.
  PyObject *nf = PyObject_GetAttr(gModule, S("namefacts"));
  PyObject *url = nf ? PyObject_CallMethodOneArg(nf, S("DecodeUrl"), enc) : nullptr;
  Py_XDECREF(nf);
  Py_DECREF(enc);
  if (!url) return nullptr;
  PyObject *text = textkit::api.AsStr(url, 0, nullptr);
  Py_DECREF(url);
  if (!text) return nullptr;
  PyObject *locmod = PyObject_GetAttr(gModule, S("location"));
  PyObject *loc = locmod ? PyObject_CallMethodOneArg(locmod, S("CreateFromUrl"), text) : nullptr;
  Py_XDECREF(locmod);
  Py_DECREF(text);
  return loc;
}

// Offset of the first byte c in data[start, n), -1 when none; start outside
// the data raises ValueError "Invalid start" (-2).
Py_ssize_t FindByteFrom(const char *data, Py_ssize_t n, char c, Py_ssize_t start) {
  // start == n raises as well. A url or scope prefix whose two bytes are the last in the data
  // therefore raises an error, while one with text but no closing space is dropped quietly.
  if (start < 0 || start >= n) {
    PyErr_SetString(PyExc_ValueError, "Invalid start");
    return -2;
  }
  const void *p = memchr(data + start, c, static_cast<size_t>(n - start));
  return p ? static_cast<const char *>(p) - data : -1;
}

// Reads the prefixes of the info at _fNextPosition and moves that position to the first byte of
// the body. Returns a (location, scope) pair, None when the info is to be skipped, or null on
// error. On None the position may still stand at a prefix; the caller's scan for ';' then starts
// there.
PyObject *Ib_ProcessSingleInfoBytesStart(CInfoBytesIter *self, int) {
  PyObject *cb = self->_fCompoundInfoBytes;
  if (!cb || !PyBytes_Check(cb)) {
    PyErr_SetString(PyExc_TypeError, "the iterator holds no info bytes");
    return nullptr;
  }
  // data points into cb. The own reference keeps it valid even if a call below leads to the field
  // being replaced.
  Py_INCREF(cb);
  PyObject *result = nullptr;
  const char *data = PyBytes_AS_STRING(cb);
  const Py_ssize_t n = PyBytes_GET_SIZE(cb);
  Py_ssize_t pos = self->_fNextPosition;
  // Offsets into data, -1 while the prefix has not been seen. A prefix seen again overwrites its
  // offsets, so the last one counts.
  Py_ssize_t url_s = -1, url_e = -1, scope_s = -1, scope_e = -1, cond_s = -1, cond_e = -1, bmark = -1, tmark = -1;
  char kind;
  const char kUrl = *gNf.kSpecificUrlKind, kScope = *gNf.kSpecificScopeKind, kCond = *gNf.kConditionalKind,
             kB = *gNf.kBuiltinModuleKind, kT = *gNf.kTypingModuleKind;
  const Py_ssize_t plen = *gNf.kPrefixLen;
  PyObject *loc = nullptr, *scope = nullptr, *filter = self->_fPrefixFilter;
  // Declared without an initialiser because the gotos below jump forward past this point, and C++
  // does not allow a jump over an initialisation in the same scope.
  Py_ssize_t last_marker;
  // The position must be the start of an info: 0, or directly behind a ';'. Since the loop below
  // moves the position past prefixes, a second call without the caller's scan in between breaks
  // this rule.
  if (Asserts() && pos != 0 && !(pos <= n && data[pos - 1] == ';')) {
    tvb::RaiseAssertion();
    goto done;
  }
  if (pos < 0 || pos >= n) {
    PyErr_SetString(PyExc_ValueError, "Invalid start");
    goto done;
  }
  for (;;) {
    // b1 reads as 0 when ':' is the last byte, which avoids reading beyond the data.
    char b0 = data[pos], b1 = pos + 1 < n ? data[pos + 1] : 0;
    if (b0 != ':') {
      kind = *gNf.kPlainEquivKind;
      break;
    }
    Py_ssize_t t = pos + 2, next;
    if (b1 == kUrl || b1 == kScope) {
      Py_ssize_t e = FindByteFrom(data, n, ' ', t);
      if (e == -2) goto done;
      // Only the range is noted. The text is decoded further down, after the kind filter has had
      // its say.
      if (b1 == kUrl) {
        url_s = t;
        url_e = e;
      } else {
        scope_s = t;
        scope_e = e;
      }
      // No closing space up to the end of the data: the info is skipped without an exception.
      if (e < 0) {
        result = Py_NewRef(Py_None);
        goto done;
      }
      next = e + 1;
    } else if (b1 == kCond) {
      cond_s = t;
      namefacts::NonNestedFindOpt opt{1, t, -1, 0};
      PyObject *space = PyBytes_FromStringAndSize(" ", 1);
      if (!space) goto done;
      Py_ssize_t e = gNf.NonNestedFindBytes(cb, space, 0, &opt);
      Py_DECREF(space);
      // An error needs both -2 and a set exception. A negative result without one falls through to
      // e < 0 and skips the info.
      if (e == -2 && PyErr_Occurred()) goto done;
      cond_e = e;
      if (e < 0) {
        result = Py_NewRef(Py_None);
        goto done;
      }
      next = e + 1;
    } else if (b1 == kB) {
      // The offset of the marker itself is kept, not of text behind it, because its place relative
      // to the url and scope decides which of them wins.
      bmark = pos;
      next = pos + plen;
    } else if (b1 == kT) {
      tmark = pos;
      next = pos + plen;
    } else {
      // Another byte after ':' belongs to the body and gives its kind. pos stays on the ':', so
      // the body handed out still starts with it.
      kind = b1;
      break;
    }
    // Prefixes that reach the end leave no body: with n = 10 and the closing space at 9, next is
    // 10 and the info is skipped.
    if (next >= n) {
      result = Py_NewRef(Py_None);
      goto done;
    }
    pos = next;
    // Written after each complete prefix, so the caller finds the start of the body here.
    self->_fNextPosition = pos;
  }
  // Kind filter first: dropped kinds cost no lookups.
  if (filter && filter != Py_None) {
    auto *kf = reinterpret_cast<namefacts::CKindFilterObject *>(filter);
    if (!kf->vtab->KindMatches(kf, kind)) {
      result = Py_NewRef(Py_None);
      goto done;
    }
  }
  // Own references to the defaults. The marker, url and scope steps below swap them for other
  // objects, and the exit code releases whatever is held by then.
  loc = Py_NewRef(self->_fDefaultLoc);
  scope = Py_NewRef(self->_fDefaultScope);
  // Later prefixes win over earlier ones. With url text at offsets 2 to 5 and a marker at 6,
  // last_marker is 6 and the url is ignored because 2 < 6; a url behind the marker has the greater
  // offset and replaces the marker's location.
  last_marker = bmark > tmark ? bmark : tmark;
  if (bmark >= 0 || tmark >= 0) {
    // With both markers present the later one decides: bmark 0 and tmark 4 give the typing
    // location.
    bool builtins = bmark > tmark;
    namefacts::CLocationCacheObject *lc = LocCacheOf(self->_fEngine, builtins ? "GetBuiltinLoc" : "GetTypingLoc");
    if (!lc) goto done;
    PyObject *ml = builtins ? namefacts::LocCacheVtab(lc)->GetBuiltinLoc(lc, 0)
                            : namefacts::LocCacheVtab(lc)->GetTypingLoc(lc, 0);
    if (!ml) goto done;
    Py_SETREF(loc, ml);
    // A marker also resets the scope to module level, since the default scope belongs to the
    // default location. A scope prefix behind the marker can still replace it.
    Py_SETREF(scope, Py_NewRef(*gNf.kModuleScopeName));
  }
  // An empty url leaves the location chosen so far in place.
  if (url_s >= 0 && url_e > url_s && url_s > last_marker) {
    PyObject *ul = Ib_GetLocFromBytes(self, url_s, url_e, 0);
    if (!ul) goto done;
    Py_SETREF(loc, ul);
  }
  if (scope_s >= 0 && scope_s > last_marker) {
    // Unlike an empty url, an empty scope has a meaning: scope_s = scope_e = 8 selects the module
    // scope instead of the default one.
    PyObject *sc = scope_e == scope_s ? Py_NewRef(*gNf.kModuleScopeName)
                                      : PyUnicode_DecodeUTF8(data + scope_s, scope_e - scope_s, nullptr);
    if (!sc) goto done;
    Py_SETREF(scope, sc);
  }
  // This has to follow the url and scope steps, because the evaluator is given the final location
  // and scope. An empty condition counts as none.
  if (cond_s >= 0 && cond_e > cond_s) {
    PyObject *engine = self->_fEngine;
    if (engine == Py_None) {
      NoneAttr("_fSimpleConditionEvaluator");
      goto done;
    }
    PyObject *ev = reinterpret_cast<deducecore::CDeduceCore *>(engine)->_fSimpleConditionEvaluator;
    if (!ev || ev == Py_None) {
      NoneAttr("EvaluateSimpleCondition");
      goto done;
    }
    if (!PyObject_TypeCheck(ev, gDc.evaluatorType)) {
      ResultType(ev, gDc.evaluatorType);
      goto done;
    }
    // Keeps the evaluator alive during the call, even if the engine's field is changed meanwhile.
    Py_INCREF(ev);
    PyObject *cond = PyBytes_FromStringAndSize(data + cond_s, cond_e - cond_s);
    int v = -2;
    if (cond) {
      auto *e = reinterpret_cast<deducecore::CSimpleConditionEvaluator *>(ev);
      v = deducecore::EvaluatorVtab(e)->EvaluateSimpleCondition(e, loc, scope, cond, self->_fCtx, 0);
      Py_DECREF(cond);
    }
    Py_DECREF(ev);
    if (v == -2 && PyErr_Occurred()) goto done;
    // Only 0 drops the info; another result without an exception keeps it.
    if (v == 0) {
      result = Py_NewRef(Py_None);
      goto done;
    }
  }
  result = PyTuple_Pack(2, loc, scope);
done:
  Py_XDECREF(loc);
  Py_XDECREF(scope);
  Py_DECREF(cb);
  return result;
}

// Moves to the next info that is not skipped. Returns 1 with a triple stored, 0 with the exhausted
// marker stored, or -2 on error. Infos that the prefix step rejects are scanned over inside the
// same call, so the caller does not see them.
int Ib_AdvanceToNext(CInfoBytesIter *self, int) {
  PyObject *cb = self->_fCompoundInfoBytes;
  // A cleared iterator has None here, so advancing after Ib_Done gives the end value and not an
  // error.
  if (!cb || cb == Py_None) {
    SetObj(&self->_fCurrentTriple, gExhausted);
    return 0;
  }
  if (!PyBytes_Check(cb)) {
    PyErr_SetString(PyExc_TypeError, "the iterator holds no info bytes");
    return -2;
  }
  Py_INCREF(cb);
  const char *data = PyBytes_AS_STRING(cb);
  const Py_ssize_t n = PyBytes_GET_SIZE(cb);
  // Nesting depth of brackets, shared by the three kinds. An unmatched closing bracket takes it to
  // -1, and a ';' ends an info only while it is 0.
  Py_ssize_t depth = 0;
  int rc = -2;
  for (;;) {
    // Also covers a trailing separator: "a;" leaves the position at 2 with n = 2, so no empty info
    // follows.
    if (self->_fNextPosition >= n) {
      SetObj(&self->_fCurrentTriple, gExhausted);
      rc = 0;
      break;
    }
    PyObject *pair = Ib_ProcessSingleInfoBytesStart(self, 0);
    if (!pair) break;
    // Taken after the prefix step, which has moved the position, so the body leaves out the url,
    // scope, condition and marker prefixes.
    Py_ssize_t pos = self->_fNextPosition, body_start = pos, end = -1;
    while (pos < n && end < 0) {
      char c = data[pos++];
      switch (c) {
        case '(':
        case '[':
        case '{':
          depth++;
          break;
        case ')':
        case ']':
        case '}':
          depth--;
          break;
        case '"':
        case '\'': {
          self->_fNextPosition = pos;
          // pos has already moved on, so pos - 1 is the opening quote. Brackets and ';' inside the
          // literal must not be counted, hence the jump to its end.
          Py_ssize_t e = Ib_FindStringLiteralEnd(self, pos - 1, 0);
          if (e == -2) {
            Py_DECREF(pair);
            Py_DECREF(cb);
            return -2;
          }
          // The position may only grow. A literal at offset 0 whose end is given as 5 moves pos
          // from 1 to 5; an answer of -1 leaves it at 1.
          pos = e > pos ? e : pos;
          break;
        }
        case ';':
          // In "f(a;b);c" the ';' at 3 is met at depth 1 and ignored. The one at 6 is met at depth
          // 0, so end is 6, the body is "f(a;b)" and pos is 7, the start of the next info.
          if (depth == 0) end = pos - 1;
          break;
        default:
          break;
      }
    }
    // Stored before the pair is looked at, because a skipped info must be passed too; otherwise
    // the loop would read the same info again.
    self->_fNextPosition = pos;
    if (pair == Py_None) {
      Py_DECREF(pair);
      continue;
    }
    // end stays -1 for the last info, which has no separator, and the body then runs to n.
    PyObject *body = PyBytes_FromStringAndSize(data + body_start, (end >= 0 ? end : n) - body_start);
    if (!body) {
      Py_DECREF(pair);
      break;
    }
    PyObject *triple = PyTuple_Pack(3, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), body);
    Py_DECREF(body);
    Py_DECREF(pair);
    if (!triple) break;
    Py_XSETREF(self->_fCurrentTriple, triple);
    rc = 1;
    break;
  }
  Py_DECREF(cb);
  return rc;
}

// At the end the exhausted marker comes back as a normal result, so native callers compare with
// it; null means an error. The current triple stays stored for the GetCurrent methods.
PyObject *Ib_GetNext(CInfoBytesIter *self, int) {
  if (Ib_AdvanceToNext(self, 0) == -2) return nullptr;
  return Py_NewRef(self->_fCurrentTriple ? self->_fCurrentTriple : Py_None);
}

PyObject *Ib_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  // The method table and the None fields are set in tp_new, so an object whose __init__ has not
  // run can still be used and released.
  IB(o)->vtab = &gIbVtab;
  IbAllNone(IB(o));
  return o;
}

// Shared by both constructors, both factories over info bytes and the _Init method, so a changed
// name here changes the keywords of them all.
const char *const kIbKw[] = {"compound_ibytes", "default_loc", "default_scope", "engine", "ctx", "prefix_filter",
                             nullptr};

int Ib_init(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *a[6] = {};
  if (tvb::ParseTupleArgs("CInfoBytesIter", args, kwds, kIbKw, 5, 6, a) < 0) return -1;
  PyObject *r = Ib_Init(IB(self), a[0], a[1], a[2], a[3], a[4], a[5] ? a[5] : Py_None, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The compound bytes and the default scope are left out: plain bytes and str objects cannot be
// part of a reference cycle.
int Ib_traverse(PyObject *self, visitproc visit, void *arg) {
  CInfoBytesIter *s = IB(self);
  Py_VISIT(s->_fDefaultLoc);
  Py_VISIT(s->_fEngine);
  Py_VISIT(s->_fCtx);
  Py_VISIT(s->_fPrefixFilter);
  Py_VISIT(s->_fCurrentTriple);
  return 0;
}
// Leaves null pointers, not None, in the fields. It also serves as the body of deallocation
// through DeallocByClear.
int Ib_clear(PyObject *self) {
  CInfoBytesIter *s = IB(self);
  Py_CLEAR(s->_fCompoundInfoBytes);
  Py_CLEAR(s->_fDefaultLoc);
  Py_CLEAR(s->_fDefaultScope);
  Py_CLEAR(s->_fEngine);
  Py_CLEAR(s->_fCtx);
  Py_CLEAR(s->_fPrefixFilter);
  Py_CLEAR(s->_fCurrentTriple);
  return 0;
}

// Takes over the reference r. For tp_iternext, null without an exception means the end of the
// iteration, so the marker does not reach a Python for loop.
PyObject *IterNextOf(PyObject *r) {
  if (r == gExhausted) {
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

PyObject *Ib_iternext(PyObject *self) {
  PyObject *r = Ib_GetNext(IB(self), 0);
  return r ? IterNextOf(r) : nullptr;
}

PyObject *Ib_reduce(PyObject *self, PyObject *) {
  PyObject *state = StateOf(self, kIbFields, kIbFieldCount);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCInfoBytesIter", self, state);
  Py_DECREF(state);
  return r;
}
PyObject *Ib_setstate(PyObject *self, PyObject *state) {
  if (SetState(self, state, kIbFields, kIbFieldCount, "CInfoBytesIter") < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef kIbMethods[] = {
    {"__reduce__", Ib_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Ib_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// CSingleResolvedIter

inline CSingleResolvedIter *SR(PyObject *o) { return reinterpret_cast<CSingleResolvedIter *>(o); }

#define SR_F(name, check) Field{#name, offsetof(CSingleResolvedIter, name), 'o', check}
// Table order is again the order of the pickled state, and each field here is an object that may
// be None.
Field kSrFields[] = {
    SR_F(_fInfoBytesIter, &gIbTypePtr),    SR_F(_fSpecializedClsDetails, &gDc.classDetailsType),
    SR_F(_fPendingSingleList, &gListType), SR_F(_fRemainingLookupResults, &gListType),
    SR_F(_fEngine, &gDc.coreType),         SR_F(_fCtx, &gDf.CInferContext),
    SR_F(_fPrefixFilter, &gNf.CKindFilter),
};
#undef SR_F
constexpr size_t kSrFieldCount = sizeof(kSrFields) / sizeof(kSrFields[0]);
PyGetSetDef kSrGetSets[kSrFieldCount + 1];

// Fields become None and not null, because the other methods compare with Py_None directly. It
// cannot fail, which is why callers drop the result unchecked. An inner iterator is merely
// released here; SrDoneInner is what hands it back for reuse.
PyObject *Sr_Clear(CSingleResolvedIter *self, int) {
  PyObject **f[] = {&self->_fInfoBytesIter, &self->_fSpecializedClsDetails, &self->_fPendingSingleList,
                    &self->_fRemainingLookupResults, &self->_fEngine, &self->_fCtx, &self->_fPrefixFilter};
  for (PyObject **p : f) SetObj(p, Py_None);
  Py_RETURN_NONE;
}

int SrCheckCommon(PyObject *engine, PyObject *ctx, PyObject *filter) {
  if (ArgType(engine, gDc.coreType, "engine") < 0 || ArgType(ctx, gDf.CInferContext, "ctx") < 0 ||
      ArgType(filter, gNf.CKindFilter, "prefix_filter") < 0)
    return -1;
  return 0;
}

PyObject *Sr_InitSpecializedClsInfo(CSingleResolvedIter *self, PyObject *dloc, PyObject *dscope, PyObject *engine,
                                    PyObject *ctx, int) {
  // Reset first, so that the early returns below leave no details from an earlier class behind.
  SetObj(&self->_fSpecializedClsDetails, Py_None);
  // Missing inputs are not an error: there is then no specialised class, and Sr_GetNext returns
  // the singles as the engine gives them.
  if (dloc == Py_None || dscope == Py_None || engine == Py_None || ctx == Py_None) Py_RETURN_NONE;
  if (ArgType(engine, gDc.coreType, "engine") < 0) return nullptr;
  PyObject *cls_name = gNf.GetSpecializedClassName(dscope, 0);
  if (!cls_name) return nullptr;
  // The scope does not name a specialised class, so the field stays None.
  if (cls_name == Py_None) {
    Py_DECREF(cls_name);
    Py_RETURN_NONE;
  }
  PyObject *typing = reinterpret_cast<deducecore::CDeduceCore *>(engine)->_fTypingGenericSupport;
  PyObject *details = nullptr;
  if (!typing || typing == Py_None) {
    NoneAttr("GetClassDetailsByName");
  } else if (ResultType(typing, gDc.typingType) == 0) {
    Py_INCREF(typing);
    auto *tg = reinterpret_cast<deducecore::CTypingGenericSupport *>(typing);
    details = deducecore::TypingVtab(tg)->GetClassDetailsByName(tg, dloc, cls_name, ctx, 0);
    Py_DECREF(typing);
  }
  Py_DECREF(cls_name);
  if (!details) return nullptr;
  // None is accepted and stored, which has the same effect as having no specialised class.
  if (ResultType(details, gDc.classDetailsType) < 0) {
    Py_DECREF(details);
    return nullptr;
  }
  Py_XSETREF(self->_fSpecializedClsDetails, details);
  Py_RETURN_NONE;
}

PyObject *Sr_Init(CSingleResolvedIter *self, PyObject *compound, PyObject *dloc, PyObject *dscope, PyObject *engine,
                  PyObject *ctx, PyObject *filter, int) {
  if (SrCheckCommon(engine, ctx, filter) < 0) return nullptr;
  SetObj(&self->_fEngine, engine);
  SetObj(&self->_fCtx, ctx);
  SetObj(&self->_fPrefixFilter, filter);
  SetObj(&self->_fPendingSingleList, Py_None);
  if (compound != Py_None) {
    // The count 1 marks the filter as given. The inner iterator applies it, so kinds that do not
    // match are dropped before they reach the engine.
    PrefixFilterOpt opt{1, filter};
    PyObject *it = InfoBytesIter(compound, dloc, dscope, engine, ctx, 0, &opt);
    if (!it) return nullptr;
    Py_XSETREF(self->_fInfoBytesIter, it);
    // The default location and scope describe the scope the infos come from; if that scope is a
    // specialised class, the resolved singles are specialised with its details.
    PyObject *r = Sr_InitSpecializedClsInfo(self, dloc, dscope, engine, ctx, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  } else {
    SetObj(&self->_fInfoBytesIter, Py_None);
  }
  SetObj(&self->_fRemainingLookupResults, Py_None);
  Py_RETURN_NONE;
}

PyObject *Sr_InitWithNameLookupResults(CSingleResolvedIter *self, PyObject *results, PyObject *engine, PyObject *ctx,
                                       PyObject *filter, int) {
  if (SrCheckCommon(engine, ctx, filter) < 0) return nullptr;
  // Copies the results into a list of its own, since Sr_PopNextLookupResultAndGetNext removes
  // entries and the caller's sequence must not change. Other iterables work as well.
  PyObject *list = PySequence_List(results);
  if (!list) return nullptr;
  SetObj(&self->_fEngine, engine);
  SetObj(&self->_fCtx, ctx);
  SetObj(&self->_fPrefixFilter, filter);
  // The inner iterator and the class details are not touched here, so the object should be a
  // cleared one, as the factory provides.
  SetObj(&self->_fPendingSingleList, Py_None);
  // Keeps the rule that the field is None when nothing is left, which Sr_GetNext uses as its end
  // test.
  if (PyList_GET_SIZE(list) == 0) {
    Py_DECREF(list);
    SetObj(&self->_fRemainingLookupResults, Py_None);
  } else {
    Py_XSETREF(self->_fRemainingLookupResults, list);
  }
  Py_RETURN_NONE;
}

// Hands an inner iterator back and empties the field.
int SrDoneInner(CSingleResolvedIter *self) {
  PyObject *inner = self->_fInfoBytesIter;
  // The field is emptied before Done puts the inner iterator on the unused list. Otherwise this
  // object could still point at an iterator that a factory has given to another owner.
  self->_fInfoBytesIter = Py_NewRef(Py_None);
  if (inner == Py_None || !inner) {
    Py_XDECREF(inner);
    return 0;
  }
  PyObject *r = IB(inner)->vtab->Done(IB(inner), 0);
  Py_DECREF(inner);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Consumes one lookup result and returns its first triple, a finished single for a special form,
// or the end value. The end value may just mean that this one result gave nothing, so Sr_GetNext
// calls again while results remain.
PyObject *Sr_PopNextLookupResultAndGetNext(CSingleResolvedIter *self, int) {
  PyObject *remaining = self->_fRemainingLookupResults;
  if (remaining == Py_None) return Py_NewRef(gExhausted);
  if (!PyList_Check(remaining) || PyList_GET_SIZE(remaining) == 0) {
    SetObj(&self->_fRemainingLookupResults, Py_None);
    return Py_NewRef(gExhausted);
  }
  Py_INCREF(remaining);
  PyObject *result = PopFront(remaining);
  // The field is reset only if it still holds the same list, as releasing objects can run other
  // code that changes it.
  if (result && PyList_GET_SIZE(remaining) == 0 && self->_fRemainingLookupResults == remaining)
    SetObj(&self->_fRemainingLookupResults, Py_None);
  Py_DECREF(remaining);
  if (!result) return nullptr;
  PyObject *out = nullptr;
  // Declared up here because the gotos below may not jump over initialisations. The engine is
  // borrowed until the Py_INCREF further down.
  PyObject *name, *key, *ibytes, *engine = self->_fEngine;
  Py_ssize_t got;
  if (result == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    goto done;
  }
  if (!PyTuple_Check(result)) {
    PyErr_Format(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(result)->tp_name);
    goto done;
  }
  got = PyTuple_GET_SIZE(result);
  if (got > 3) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)3);
    goto done;
  }
  if (got < 3) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    goto done;
  }
  name = PyTuple_GET_ITEM(result, 0);
  key = PyTuple_GET_ITEM(result, 1);
  ibytes = PyTuple_GET_ITEM(result, 2);
  if (ArgType(name, gNf.CFullyScopedName, "name") < 0) goto done;
  Py_INCREF(engine);
  // Special forms are answered straight from the typing support, without walking the info bytes of
  // the result.
  if (name != Py_None) {
    if (engine == Py_None) {
      NoneAttr("_fTypingGenericSupport");
      goto done_engine;
    }
    PyObject *typing = reinterpret_cast<deducecore::CDeduceCore *>(engine)->_fTypingGenericSupport;
    if (!typing || typing == Py_None) {
      NoneAttr("IsSpecialForm");
      goto done_engine;
    }
    if (ResultType(typing, gDc.typingType) < 0) goto done_engine;
    Py_INCREF(typing);
    auto *tg = reinterpret_cast<deducecore::CTypingGenericSupport *>(typing);
    int special = deducecore::TypingVtab(tg)->IsSpecialForm(tg, name, 0);
    if (special == -2 && PyErr_Occurred()) {
      Py_DECREF(typing);
      goto done_engine;
    }
    if (special) {
      PyObject *form = reinterpret_cast<namefacts::CFullyScopedNameObject *>(name)->name;
      PyObject *form_name;
      // One leading dot is cut off: ".Union" has length 6, and the substring from 1 to 6 is
      // "Union".
      if (PyUnicode_Check(form) && PyUnicode_GET_LENGTH(form) > 0 && PyUnicode_READ_CHAR(form, 0) == '.')
        form_name = PyUnicode_Substring(form, 1, PyUnicode_GET_LENGTH(form));
      else
        form_name = Py_NewRef(form);
      PyObject *single = form_name ? deducecore::TypingVtab(tg)->GetSingleForSpecialFormName(tg, form_name, 0)
                                   : nullptr;
      Py_XDECREF(form_name);
      Py_DECREF(typing);
      if (!single) goto done_engine;
      if (ResultType(single, gNf.CSingleResolvedInfo) < 0) {
        Py_DECREF(single);
        goto done_engine;
      }
      PyObject *filter = self->_fPrefixFilter;
      // A special form does not pass through an inner iterator, so the prefix filter has to be
      // applied here. A mismatch gives the end value, which makes Sr_GetNext go on to the next
      // result.
      if (filter != Py_None && single != Py_None) {
        auto *kf = reinterpret_cast<namefacts::CKindFilterObject *>(filter);
        if (!kf->vtab->KindMatches(kf, reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single)->kind)) {
          Py_DECREF(single);
          out = Py_NewRef(gExhausted);
          goto done_engine;
        }
      }
      out = single;
      goto done_engine;
    }
    Py_DECREF(typing);
  }
  {
    // The infos are read relative to the location and scope of the key, not to those of the name.
    PyObject *for_loc = PyObject_GetAttr(key, S("for_loc"));
    PyObject *for_scope = for_loc ? PyObject_GetAttr(key, S("for_scope")) : nullptr;
    PyObject *inner = nullptr;
    if (for_scope) {
      PrefixFilterOpt opt{1, self->_fPrefixFilter};
      inner = InfoBytesIter(ibytes, for_loc, for_scope, engine, self->_fCtx, 0, &opt);
    }
    Py_XDECREF(for_loc);
    Py_XDECREF(for_scope);
    if (!inner) goto done_engine;
    // One reference goes into the field and one stays here, so inner survives the GetNext call
    // even if the field is replaced during it.
    Py_INCREF(inner);
    Py_XSETREF(self->_fInfoBytesIter, inner);
    PyObject *triple = IB(inner)->vtab->GetNext(IB(inner), 0);
    if (!triple) {
      Py_DECREF(inner);
      goto done_engine;
    }
    // This result held no matching info, so its iterator is handed back at once. The comparison
    // with the field makes sure that only this iterator is given up.
    if (triple == gExhausted) {
      Py_DECREF(inner);
      if (self->_fInfoBytesIter == inner) {
        if (SrDoneInner(self) < 0) {
          Py_DECREF(triple);
          goto done_engine;
        }
      }
      out = triple;
      goto done_engine;
    }
    Py_DECREF(inner);
    PyObject *r;
    // Details are set per result, after the first triple is known to exist. Without a name they
    // are cleared, so that those of the previous result are not applied to this one.
    if (name == Py_None) {
      SetObj(&self->_fSpecializedClsDetails, Py_None);
      r = Py_NewRef(Py_None);
    } else {
      auto *fs = reinterpret_cast<namefacts::CFullyScopedNameObject *>(name);
      // The specialised class comes from the location and scope of the name itself, unlike for_loc
      // and for_scope above.
      r = Sr_InitSpecializedClsInfo(self, fs->loc, fs->scope_name, engine, self->_fCtx, 0);
    }
    if (!r) {
      Py_DECREF(triple);
      goto done_engine;
    }
    Py_DECREF(r);
    out = triple;
  }
// Jumps made before the engine was increfed go to done; later ones come through here to release
// that reference first.
done_engine:
  Py_DECREF(engine);
done:
  Py_DECREF(result);
  return out;
}

// Sources are tried in a fixed order: waiting singles, then the current inner iterator, then the
// remaining lookup results. A triple found this way is resolved by the engine and, where class
// details are set, specialised. The end value is a normal result and null means an error.
PyObject *Sr_GetNext(CSingleResolvedIter *self, int) {
  PyObject *pending = self->_fPendingSingleList;
  if (pending != Py_None && PyList_Check(pending) && PyList_GET_SIZE(pending) > 0) {
    Py_INCREF(pending);
    PyObject *item = PopFront(pending);
    if (item && PyList_GET_SIZE(pending) == 0 && self->_fPendingSingleList == pending)
      SetObj(&self->_fPendingSingleList, Py_None);
    Py_DECREF(pending);
    if (item && ResultType(item, gNf.CSingleResolvedInfo) < 0) Py_CLEAR(item);
    return item;
  }
  PyObject *triple;
  if (self->_fInfoBytesIter != Py_None) {
    PyObject *inner = Py_NewRef(self->_fInfoBytesIter);
    triple = IB(inner)->vtab->GetNext(IB(inner), 0);
    // An inner iterator that has run out is handed back right away, which also sets the field to
    // None so that the next call does not ask it again. If that fails, the result becomes null to
    // report the error.
    if (triple == gExhausted && self->_fInfoBytesIter == inner && SrDoneInner(self) < 0) Py_CLEAR(triple);
    Py_DECREF(inner);
    if (!triple) return nullptr;
  } else {
    triple = Py_NewRef(gExhausted);
  }
  // Repeats because a lookup result can yield the end value on its own. If two results give
  // nothing and the third has an info, three rounds are needed before the loop ends with that
  // triple.
  while (triple == gExhausted) {
    Py_DECREF(triple);
    if (self->_fRemainingLookupResults == Py_None) return Py_NewRef(gExhausted);
    PyObject *r = Sr_PopNextLookupResultAndGetNext(self, 0);
    if (!r) return nullptr;
    // Special forms arrive as finished singles and bypass both the engine and the class details.
    if (PyObject_TypeCheck(r, gNf.CSingleResolvedInfo)) return r;
    triple = r;
  }
  if (!PyTuple_Check(triple) || PyTuple_GET_SIZE(triple) != 3) {
    PyErr_Format(PyExc_TypeError, "Expected a (location, scope, info bytes) tuple, got %.200s",
                 Py_TYPE(triple)->tp_name);
    Py_DECREF(triple);
    return nullptr;
  }
  // While an inner iterator is active its own engine and context are used, as it carries those
  // that its triples were read with.
  PyObject *inner = self->_fInfoBytesIter;
  PyObject *engine = inner != Py_None ? IB(inner)->_fEngine : self->_fEngine;
  PyObject *ctx = inner != Py_None ? IB(inner)->_fCtx : self->_fCtx;
  if (engine == Py_None) {
    Py_DECREF(triple);
    return NoneAttr("_SingleResolvedInfo");
  }
  // Own references, because the calls below may release the inner iterator or change the fields
  // these were borrowed from.
  Py_INCREF(engine);
  Py_INCREF(ctx);
  PyObject *out = nullptr;
  auto *core = reinterpret_cast<deducecore::CDeduceCore *>(engine);
  deducecore::SingleResolvedInfoOpt sopt{2, Py_None, 0};
  PyObject *single = deducecore::CoreVtab(core)->_SingleResolvedInfo(
      core, PyTuple_GET_ITEM(triple, 2), PyTuple_GET_ITEM(triple, 0), PyTuple_GET_ITEM(triple, 1), 0, &sopt);
  Py_DECREF(triple);
  if (!single) goto done;
  if (ResultType(single, gNf.CSingleResolvedInfo) < 0) {
    Py_DECREF(single);
    goto done;
  }
  // Without a specialised class the engine's answer is final, and its reference passes to the
  // caller.
  if (self->_fSpecializedClsDetails == Py_None) {
    out = single;
    goto done;
  }
  {
    PyObject *details = Py_NewRef(self->_fSpecializedClsDetails);
    auto *cd = reinterpret_cast<deducecore::CClassDetails *>(details);
    PyObject *spec = cd->vtab->SpecializeSingle(cd, single, 0);
    Py_DECREF(details);
    // If the same object comes back there are two references to it: one is dropped and the other
    // returned. On failure the single is released and null returned.
    if (!spec || spec == single) {
      Py_XDECREF(spec);
      out = spec ? single : nullptr;
      if (!out) Py_DECREF(single);
      goto done;
    }
    Py_DECREF(single);
    if (!PyObject_TypeCheck(spec, gNf.CSingleResolvedInfo)) {
      ResultType(spec, gNf.CSingleResolvedInfo);
      Py_DECREF(spec);
      goto done;
    }
    // Specialising can turn a single into a type hint. Such a hint is resolved once more against
    // the context, while other kinds are returned as they are.
    if (reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(spec)->kind != *gNf.kTypeHintKind) {
      out = spec;
      goto done;
    }
    out = deducecore::CoreVtab(core)->_ResolveTypeHintSingle(core, spec, ctx, 0);
    Py_DECREF(spec);
  }
done:
  Py_DECREF(engine);
  Py_DECREF(ctx);
  return out;
}

PyObject *Sr_Done(CSingleResolvedIter *self, int) {
  // Has to come before Sr_Clear, which would just release the inner iterator instead of putting it
  // on its unused list.
  if (SrDoneInner(self) < 0) return nullptr;
  PyObject *r = Sr_Clear(self, 0);
  Py_DECREF(r);
  if (KeepUnused(gUnusedSingleResolvedIters, Obj(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *Sr_new(PyTypeObject *type, PyObject *, PyObject *) {
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  SR(o)->vtab = &gSrVtab;
  // Sr_Clear works on the zeroed memory of tp_alloc because SetObj accepts null slots.
  Py_DECREF(Sr_Clear(SR(o), 0));
  return o;
}

int Sr_init(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *a[6] = {};
  if (tvb::ParseTupleArgs("CSingleResolvedIter", args, kwds, kIbKw, 5, 6, a) < 0) return -1;
  PyObject *r = Sr_Init(SR(self), a[0], a[1], a[2], a[3], a[4], a[5] ? a[5] : Py_None, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Visits the same seven fields that Sr_clear releases; a new object field has to be added to both,
// to Sr_Clear and to the field table.
int Sr_traverse(PyObject *self, visitproc visit, void *arg) {
  CSingleResolvedIter *s = SR(self);
  Py_VISIT(s->_fInfoBytesIter);
  Py_VISIT(s->_fSpecializedClsDetails);
  Py_VISIT(s->_fPendingSingleList);
  Py_VISIT(s->_fRemainingLookupResults);
  Py_VISIT(s->_fEngine);
  Py_VISIT(s->_fCtx);
  Py_VISIT(s->_fPrefixFilter);
  return 0;
}
int Sr_clear(PyObject *self) {
  CSingleResolvedIter *s = SR(self);
  Py_CLEAR(s->_fInfoBytesIter);
  Py_CLEAR(s->_fSpecializedClsDetails);
  Py_CLEAR(s->_fPendingSingleList);
  Py_CLEAR(s->_fRemainingLookupResults);
  Py_CLEAR(s->_fEngine);
  Py_CLEAR(s->_fCtx);
  Py_CLEAR(s->_fPrefixFilter);
  return 0;
}

PyObject *Sr_iternext(PyObject *self) {
  PyObject *r = Sr_GetNext(SR(self), 0);
  return r ? IterNextOf(r) : nullptr;
}

// Python-visible forms.
PyObject *PySr_Done(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Done", nargs, kwnames) < 0) return nullptr;
  return Sr_Done(SR(self), 0);
}
PyObject *PySr_Clear(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_Clear", nargs, kwnames) < 0) return nullptr;
  return Sr_Clear(SR(self), 0);
}
PyObject *PySr_Init(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[6];
  // Not zeroed, unlike in the constructor: all six arguments are required here, so there is no
  // omitted filter to detect.
  if (tvb::ParseArgs("_Init", args, nargs, kwnames, kIbKw, 6, 6, a) < 0) return nullptr;
  return Sr_Init(SR(self), a[0], a[1], a[2], a[3], a[4], a[5], 0);
}
PyObject *PySr_InitWithNameLookupResults(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) {
  static const char *const kw[] = {"lookup_results", "engine", "ctx", "prefix_filter", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_InitWithNameLookupResults", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  return Sr_InitWithNameLookupResults(SR(self), a[0], a[1], a[2], a[3], 0);
}
PyObject *PySr_Pop(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_PopNextLookupResultAndGetNext", nargs, kwnames) < 0) return nullptr;
  return Sr_PopNextLookupResultAndGetNext(SR(self), 0);
}
PyObject *PySr_GetNext(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetNext", nargs, kwnames) < 0) return nullptr;
  return Sr_GetNext(SR(self), 0);
}
PyObject *PySr_InitSpecializedClsInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"default_loc", "default_scope_name", "engine", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_InitSpecializedClsInfo", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  // Checked here because Sr_InitSpecializedClsInfo checks the engine but not the context; native
  // callers have checked it before.
  if (ArgType(a[3], gDf.CInferContext, "ctx") < 0) return nullptr;
  return Sr_InitSpecializedClsInfo(SR(self), a[0], a[1], a[2], a[3], 0);
}

PyObject *Sr_reduce(PyObject *self, PyObject *) {
  PyObject *state = StateOf(self, kSrFields, kSrFieldCount);
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCSingleResolvedIter", self, state);
  Py_DECREF(state);
  return r;
}
PyObject *Sr_setstate(PyObject *self, PyObject *state) {
  if (SetState(self, state, kSrFields, kSrFieldCount, "CSingleResolvedIter") < 0) return nullptr;
  Py_RETURN_NONE;
}

#define DW_METH(name, fn, doc) {name, TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS, doc}
PyMethodDef kSrMethods[] = {
    DW_METH("Done", PySr_Done, "Done(): hands the iterator back for reuse."),
    DW_METH("_Clear", PySr_Clear, "_Clear(): sets every field to None."),
    DW_METH("_Init", PySr_Init,
            "_Init(compound_ibytes, default_loc, default_scope, engine, ctx, prefix_filter): starts over info bytes."),
    DW_METH("_InitWithNameLookupResults", PySr_InitWithNameLookupResults,
            "_InitWithNameLookupResults(lookup_results, engine, ctx, prefix_filter): starts over lookup results."),
    DW_METH("_PopNextLookupResultAndGetNext", PySr_Pop,
            "_PopNextLookupResultAndGetNext() -> the end value, a triple, or a single."),
    DW_METH("GetNext", PySr_GetNext, "GetNext() -> the next CSingleResolvedInfo (or None), or the end value."),
    DW_METH("_InitSpecializedClsInfo", PySr_InitSpecializedClsInfo,
            "_InitSpecializedClsInfo(default_loc, default_scope_name, engine, ctx): sets the specialised class."),
    {"__reduce__", Sr_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Sr_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// Module functions.

PyObject *FilterArg(PyObject *a) { return a ? a : Py_None; }

PyObject *PyInfoBytesIter(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // Zeroed, so that an omitted prefix_filter reads as null and FilterArg can turn it into None.
  PyObject *a[6] = {};
  if (tvb::ParseArgs("InfoBytesIter", args, nargs, kwnames, kIbKw, 5, 6, a) < 0) return nullptr;
  PrefixFilterOpt opt{1, FilterArg(a[5])};
  return InfoBytesIter(a[0], a[1], a[2], a[3], a[4], 0, &opt);
}
PyObject *PyClearedSingleResolvedIter(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("ClearedSingleResolvedIter", nargs, kwnames) < 0) return nullptr;
  return ClearedSingleResolvedIter(0);
}
PyObject *PySingleResolvedIter(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[6] = {};
  if (tvb::ParseArgs("SingleResolvedIter", args, nargs, kwnames, kIbKw, 5, 6, a) < 0) return nullptr;
  PrefixFilterOpt opt{1, FilterArg(a[5])};
  return SingleResolvedIter(a[0], a[1], a[2], a[3], a[4], 0, &opt);
}
PyObject *PySingleResolvedIterForLookupResults(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames) {
  static const char *const kw[] = {"lookup_results", "engine", "ctx", "prefix_filter", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("SingleResolvedIterForLookupResults", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  PrefixFilterOpt opt{1, FilterArg(a[3])};
  return SingleResolvedIterForLookupResults(a[0], a[1], a[2], 0, &opt);
}

// _RestoreXxx(cls, state): an instance made without its constructor, then
// the state.
PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *type,
                  PyObject *(*setstate)(PyObject *, PyObject *), void (*fill)(PyObject *)) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // The class must be exactly the expected one, because the instance is allocated from type and
  // the offsets in the field table fit that layout alone.
  if (a[0] != Obj(type)) {
    PyErr_Format(PyExc_TypeError, "%s: expected %.200s", fname, type->tp_name);
    return nullptr;
  }
  PyObject *self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  // Sets the method table and the None fields before the state is checked, so that a refused state
  // can be followed by a normal release of the object.
  fill(self);
  PyObject *r = setstate(self, a[1]);
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

void FillIb(PyObject *o) {
  IB(o)->vtab = &gIbVtab;
  IbAllNone(IB(o));
}
void FillSr(PyObject *o) {
  SR(o)->vtab = &gSrVtab;
  Py_DECREF(Sr_Clear(SR(o), 0));
}
PyObject *PyRestoreIb(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCInfoBytesIter", &InfoBytesIterType, Ib_setstate, FillIb);
}
PyObject *PyRestoreSr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCSingleResolvedIter", &SingleResolvedIterType, Sr_setstate, FillSr);
}

PyMethodDef kModuleMethods[] = {
    DW_METH("InfoBytesIter", PyInfoBytesIter,
            "InfoBytesIter(compound_ibytes, default_loc, default_scope, engine, ctx, prefix_filter=None) -> a "
            "CInfoBytesIter over the infos of compound_ibytes."),
    DW_METH("ClearedSingleResolvedIter", PyClearedSingleResolvedIter,
            "ClearedSingleResolvedIter() -> a CSingleResolvedIter that hands out nothing."),
    DW_METH("SingleResolvedIter", PySingleResolvedIter,
            "SingleResolvedIter(compound_ibytes, default_loc, default_scope, engine, ctx, prefix_filter=None) -> a "
            "CSingleResolvedIter over the infos of compound_ibytes."),
    DW_METH("SingleResolvedIterForLookupResults", PySingleResolvedIterForLookupResults,
            "SingleResolvedIterForLookupResults(lookup_results, engine, ctx, prefix_filter=None) -> a "
            "CSingleResolvedIter over name-lookup results."),
    DW_METH("_RestoreCInfoBytesIter", PyRestoreIb, nullptr),
    DW_METH("_RestoreCSingleResolvedIter", PyRestoreSr, nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// ===========================================================================
// Exec step.

void SetUpTypes() {
  // Slots are assigned by name, so the order here is free; the order that importers depend on is
  // the one of the struct declaration.
  gIbVtab.Done = Ib_Done;
  gIbVtab._Init = Ib_Init;
  gIbVtab.GetNext = Ib_GetNext;
  gIbVtab.GetCurrentLocation = Ib_GetCurrentLocation;
  gIbVtab.GetCurrentScope = Ib_GetCurrentScope;
  gIbVtab.GetCurrentInfoBytes = Ib_GetCurrentInfoBytes;
  gIbVtab.GetCurrentKind = Ib_GetCurrentKind;
  gIbVtab.AdvanceToNext = Ib_AdvanceToNext;
  gIbVtab._ProcessSingleInfoBytesStart = Ib_ProcessSingleInfoBytesStart;
  gIbVtab._GetLocFromBytes = Ib_GetLocFromBytes;
  gIbVtab._FindStringLiteralEnd = Ib_FindStringLiteralEnd;
  FillGetSets(kIbFields, kIbFieldCount, kIbGetSets);
  PyTypeObject &ib = InfoBytesIterType;
  // Without the base-type flag Python code cannot subclass the type. No slot can be overridden
  // that way, which is why the methods ignore skip_dispatch.
  ib.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  ib.tp_doc = "CInfoBytesIter(compound_ibytes, default_loc, default_scope, engine, ctx, prefix_filter=None): the "
              "single infos of a compound info-bytes string as (location, scope, info bytes) triples.";
  ib.tp_new = Ib_new;
  ib.tp_init = Ib_init;
  ib.tp_traverse = Ib_traverse;
  ib.tp_clear = Ib_clear;
  ib.tp_dealloc = tvb::DeallocByClear<Ib_clear>;
  ib.tp_iter = PyObject_SelfIter;
  ib.tp_iternext = Ib_iternext;
  ib.tp_methods = kIbMethods;
  ib.tp_getset = kIbGetSets;

  gSrVtab.Done = Sr_Done;
  gSrVtab._Clear = Sr_Clear;
  gSrVtab._Init = Sr_Init;
  gSrVtab._InitWithNameLookupResults = Sr_InitWithNameLookupResults;
  gSrVtab._PopNextLookupResultAndGetNext = Sr_PopNextLookupResultAndGetNext;
  gSrVtab.GetNext = Sr_GetNext;
  gSrVtab._InitSpecializedClsInfo = Sr_InitSpecializedClsInfo;
  FillGetSets(kSrFields, kSrFieldCount, kSrGetSets);
  PyTypeObject &sr = SingleResolvedIterType;
  sr.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  sr.tp_doc = "CSingleResolvedIter(compound_ibytes, default_loc, default_scope, engine, ctx, prefix_filter=None): "
              "resolved symbols from info bytes or from name-lookup results.";
  sr.tp_new = Sr_new;
  sr.tp_init = Sr_init;
  sr.tp_traverse = Sr_traverse;
  sr.tp_clear = Sr_clear;
  sr.tp_dealloc = tvb::DeallocByClear<Sr_clear>;
  sr.tp_iter = PyObject_SelfIter;
  sr.tp_iternext = Sr_iternext;
  sr.tp_methods = kSrMethods;
  sr.tp_getset = kSrGetSets;
}

// The class attribute `next`, the same function as `__next__`.
int AddNextAlias(PyTypeObject *t) {
  // The type must be ready, since readying is what puts the __next__ wrapper for tp_iternext into
  // tp_dict. The reference is borrowed.
  PyObject *f = PyDict_GetItemString(t->tp_dict, "__next__");
  if (!f) {
    PyErr_SetString(PyExc_SystemError, "class without __next__");
    return -1;
  }
  if (PyDict_SetItemString(t->tp_dict, "next", f) < 0) return -1;
  // The dictionary was changed directly, so the type's attribute cache has to be told; a cached
  // lookup could otherwise miss the new name.
  PyType_Modified(t);
  return 0;
}

int Ready(PyObject *m, PyTypeObject *t, void *vtab) {
  if (tvb::ReadyType(m, t, vtab) < 0) return -1;
  return AddNextAlias(t);
}

// The module body: package modules by name, then the module's values.
int Body(PyObject *m) {
  struct Mod {
    const char *name, *as;
  };
  const Mod mods[] = {{"tervan.deducecore", "deducecore"}, {"tervan.deduceframe", "deduceframe"},
                      {"tervan.blockfact", "blockfact"},   {"tervan.namefacts", "namefacts"},
                      {"tervan.textkit", "textkit"},       {"tervan._quickreach", "_quickreach"},
                      {"vornbase.location", "location"}};
  for (const Mod &x : mods)
    if (tvb::ImportModuleInto(m, x.name, x.as) < 0) return -1;
  // The factories read the size of these lists without a null test, so the lists are made before
  // the module functions are added.
  gUnusedInfoBytesIters = PyList_New(0);
  if (!gUnusedInfoBytesIters) return -1;
  gUnusedSingleResolvedIters = PyList_New(0);
  if (!gUnusedSingleResolvedIters) return -1;
  // Needs the bound CKindFilter type and the prefix values, so Body can only run after
  // namefacts::Bind.
  gFromImportKindFilter = PyObject_CallOneArg(Obj(gNf.CKindFilter), *gNf.kFromImportPrefix);
  if (!gFromImportKindFilter) return -1;
  gGetKindFilter = PyObject_CallOneArg(Obj(gNf.CKindFilter), *gNf.kGetPrefix);
  if (!gGetKindFilter) return -1;
  gUnusedBlockFactIters = PyList_New(0);
  if (!gUnusedBlockFactIters) return -1;
  // Added last, so these Python functions appear once the lists and filters they rely on exist.
  if (PyModule_AddFunctions(m, kModuleMethods) < 0) return -1;
  if (PyModule_AddFunctions(m, kBlockFactIterModuleMethods) < 0) return -1;
  return 0;
}

int Exec(PyObject *m) {
  const char *name = kFullName;
  // Stored first, because pickling and Ib_GetLocFromBytes reach the module through this pointer.
  gModule = m;
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  // The two markers exist before anything is imported, so that a module that
  // binds the end value while this one is still loading (an import cycle)
  // reads the object itself.
  if (!gExhausted && !(gExhausted = PyObject_CallNoArgs(Obj(&PyBaseObject_Type)))) return tvb::FailInit(name);
  // The null test keeps an object that already exists, so its identity does not change if this
  // step runs again.
  if (!gNotStarted && !(gNotStarted = PyObject_CallNoArgs(Obj(&PyBaseObject_Type)))) return tvb::FailInit(name);
  // The export table: the end value (read through its address), then the
  // five factories.
  const tvb::VarExport vars[] = {TVB_EXPORT_VAR(deducewalkers, kExhaustedIterValue, &gExhausted)};
  // The number of entries is repeated as the literal 5 in the call below, and the 1 there belongs
  // to vars; a new export needs both places changed.
  const tvb::FuncExport funcs[] = {
      TVB_EXPORT_FUNC(deducewalkers, InfoBytesIter),
      TVB_EXPORT_FUNC(deducewalkers, ClearedSingleResolvedIter),
      TVB_EXPORT_FUNC(deducewalkers, SingleResolvedIter),
      TVB_EXPORT_FUNC(deducewalkers, SingleResolvedIterForLookupResults),
      TVB_EXPORT_FUNC(deducewalkers, BlockFactIter),
  };
  if (tvb::PublishVariables(m, vars, 1) < 0 || tvb::PublishFunctions(m, funcs, 5) < 0) return tvb::FailInit(name);
  SetUpTypes();
  // Has to precede the readying of BlockFactIterType below, which uses the type and its method
  // table.
  if (SetUpBlockFactIterType() < 0) return tvb::FailInit(name);
  // The types are readied before the imports below, so that a module in an import cycle with this
  // one can already find them with full method tables.
  if (Ready(m, &InfoBytesIterType, &gIbVtab) < 0 || Ready(m, &SingleResolvedIterType, &gSrVtab) < 0 ||
      Ready(m, &BlockFactIterType, &gBfVtab) < 0)
    return tvb::FailInit(name);
  // The modules below, by layout and by name and signature.
  if (textkit::BindTextkit(textkit::kAsStr | textkit::kIsSequenceOfStrings) < 0 ||
      quickreach::BindQuickreach() < 0 || namefacts::Bind(&gNf) < 0 || blockfact::Bind(&gBf) < 0 ||
      deduceframe::Bind(&gDf) < 0 || deducecore::Bind(&gDc) < 0)
    return tvb::FailInit(name);
  if (Body(m) < 0) return tvb::FailInit(name);
  return 0;
}

// The module uses multi-phase initialisation: the init function just returns the definition, and
// the import system then creates the module and runs Exec on it.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kFullName,
                    "Result iterators: scope records in name-resolution order, the single infos of info bytes, "
                    "and resolved symbols.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace dw

// ===========================================================================
// Published factories.

PyObject *InfoBytesIter(PyObject *compound, PyObject *dloc, PyObject *dscope, PyObject *engine, PyObject *ctx, int,
                        PrefixFilterOpt *opt) {
  using namespace dw;
  // The filter counts as given only if the record exists, its count is at least 1 and the pointer
  // is not null; otherwise it is None.
  PyObject *filter = opt && opt->n >= 1 && opt->prefix_filter ? opt->prefix_filter : Py_None;
  // With assertions off, None gets past this point and gives an iterator that ends at once, while
  // other values that are not bytes are refused by Ib_Init.
  if (Asserts() && !PyBytes_Check(compound)) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  // A waiting iterator is started over through _Init, which saves an allocation and sets every
  // field again. If _Init refuses the arguments, the iterator is released and not put back.
  PyObject *it = TakeUnused(gUnusedInfoBytesIters, &InfoBytesIterType);
  if (it) {
    PyObject *r = gIbVtab._Init(IB(it), compound, dloc, dscope, engine, ctx, filter, 0);
    if (!r) {
      Py_DECREF(it);
      return nullptr;
    }
    Py_DECREF(r);
    return it;
  }
  // Separates a failed take from an empty list; only the latter goes on to build a new iterator.
  if (PyErr_Occurred()) return nullptr;
  PyObject *args[6] = {compound, dloc, dscope, engine, ctx, filter};
  return PyObject_Vectorcall(Obj(&InfoBytesIterType), args, 6, nullptr);
}

PyObject *ClearedSingleResolvedIter(int) {
  using namespace dw;
  // Reused iterators were cleared by Sr_Done before they were stored, so they need no further work
  // here.
  PyObject *it = TakeUnused(gUnusedSingleResolvedIters, &SingleResolvedIterType);
  if (it || PyErr_Occurred()) return it;
  // Allocated directly and not by calling the type, because its constructor requires at least five
  // arguments. FillSr does the part of Sr_new that is needed.
  it = SingleResolvedIterType.tp_alloc(&SingleResolvedIterType, 0);
  if (!it) return nullptr;
  FillSr(it);
  return it;
}

PyObject *SingleResolvedIter(PyObject *compound, PyObject *dloc, PyObject *dscope, PyObject *engine, PyObject *ctx,
                             int, PrefixFilterOpt *opt) {
  using namespace dw;
  PyObject *filter = opt && opt->n >= 1 && opt->prefix_filter ? opt->prefix_filter : Py_None;
  // Starting from a cleared iterator matters, since Sr_Init does not reset every field on every
  // path.
  PyObject *it = ClearedSingleResolvedIter(0);
  if (!it) return nullptr;
  PyObject *r = gSrVtab._Init(SR(it), compound, dloc, dscope, engine, ctx, filter, 0);
  if (!r) {
    Py_DECREF(it);
    return nullptr;
  }
  Py_DECREF(r);
  return it;
}

PyObject *SingleResolvedIterForLookupResults(PyObject *results, PyObject *engine, PyObject *ctx, int,
                                             PrefixFilterOpt *opt) {
  using namespace dw;
  PyObject *filter = opt && opt->n >= 1 && opt->prefix_filter ? opt->prefix_filter : Py_None;
  // Sr_InitWithNameLookupResults leaves the inner iterator alone, so the cleared state is what
  // makes the first GetNext turn to the lookup results.
  PyObject *it = ClearedSingleResolvedIter(0);
  if (!it) return nullptr;
  PyObject *r = gSrVtab._InitWithNameLookupResults(SR(it), results, engine, ctx, filter, 0);
  if (!r) {
    Py_DECREF(it);
    return nullptr;
  }
  Py_DECREF(r);
  return it;
}

}  // namespace deducewalkers

PyMODINIT_FUNC PyInit_deducewalkers(void) { return PyModuleDef_Init(&deducewalkers::dw::kDef); }
