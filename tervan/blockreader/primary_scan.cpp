// CSingleScopePrimaryScanner: the resumable Scan, its steps (analysis object,
// scope definition and decorators, body, body walk), the routing of each
// span's recorded pairs into the per-name dictionaries, the record, and its
// saving into the info cache.
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"
#include "tervan/blockreader/primary_names.h"

namespace blockreader::impl {

namespace {

using SP = CSingleScopePrimaryScanner;
inline SP *Self(PyObject *o) { return reinterpret_cast<SP *>(o); }
inline PyObject *Obj(SP *s) { return reinterpret_cast<PyObject *>(s); }
inline CSingleScopePrimaryScannerVtab *VT(SP *s) {
  return reinterpret_cast<CSingleScopePrimaryScannerVtab *>(s->base.base.base.vtab);
}

PyObject *Name(const char *s) { return tvb::InternStatic(s); }

// Equality of a line type with one of the stmtspan constants: 1, 0, -1.
inline __attribute__((always_inline)) int TypeIs(PyObject *t, PyObject **constant) {
  if (!t || !constant || !*constant) return 0;
  if (t == *constant) return 1;
  if (PyUnicode_CheckExact(t) && PyUnicode_CheckExact(*constant)) {
    // Line types are short texts of different lengths: most tests end here.
    if (PyUnicode_GET_LENGTH(t) != PyUnicode_GET_LENGTH(*constant)) return 0;
    return PyUnicode_Compare(t, *constant) == 0;
  }
  return PyObject_RichCompareBool(t, *constant, Py_EQ);
}

// fType of a span (borrowed); null for anything that is not a CStmtSpan.
inline PyObject *SpanTypeOf(PyObject *logical) {
  return IsSpan(logical) ? reinterpret_cast<CStmtSpan *>(logical)->fType : nullptr;
}

PyObject *SetState(SP *self, PyObject *state) {
  return VT(self)->base._SetScanState(&self->base, state, 0);
}

// The bool result of a Python override of a step method: 1 / 0, -1.
int StepResult(PyObject *r) {
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Calls a Python override with end_time as a float.
PyObject *CallWithTime(PyObject *ov, double end_time) {
  PyObject *t = PyFloat_FromDouble(end_time);
  PyObject *r = t ? PyObject_CallOneArg(ov, t) : nullptr;
  Py_XDECREF(t);
  Py_DECREF(ov);
  return r;
}

// Connects the statement-span cache's "modified" to the scanner's handler
// for as long as the scanner lives.
int ConnectModified(SP *self, PyObject *logical_cache) {
  PyObject *cb = PyObject_GetAttr(Obj(self), Name("_CB_LogicalCacheModified"));
  if (!cb) return -1;
  PyObject *args[4] = {logical_cache, Name("modified"), cb, Obj(self)};
  PyObject *r = PyObject_VectorcallMethod(n.connect_while_alive, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  Py_DECREF(cb);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// ---------------------------------------------------------------------------
// Calls of the def-line, nested-definition and stub-condition slots.

// Slot 10: 1 out of time, 0, -1.
int CallScanDefiningScopeDef(SP *self, double end_time) { return VT(self)->__ScanDefiningScopeDef(self, end_time, 0); }

// Slot 16: 0, -1.
int CallUpdateSimpleConditional(SP *self, PyObject *logical) {
  PyObject *r = VT(self)->_UpdateSimpleConditional(self, logical, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Slot 19: 0, -1.
int CallScanSingleScopeDefInBody(SP *self, PyObject *logical, Py_ssize_t logical_i) {
  PyObject *r = VT(self)->_ScanSingleScopeDefInBody(self, logical, logical_i, 0);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Slot 20: the scope's own info bytes (new reference), or null.
PyObject *CallGetScopeDefInfoBytes(SP *self) { return VT(self)->_GetScopeDefInfoBytes(self, 0); }

// Slot 21: replaces (name, info), both new references, by the rewritten
// pair; 0 or -1.
int CallRewriteCommentInfo(SP *self, PyObject *logical, PyObject **name, PyObject **info) {
  PyObject *r = VT(self)->_RewriteCommentInfo(self, logical, *name, *info, 0);
  if (!r) return -1;
  int rc = -1;
  if (PyTuple_Check(r) && PyTuple_GET_SIZE(r) == 2) {
    Py_SETREF(*name, NewRef(PyTuple_GET_ITEM(r, 0)));
    Py_SETREF(*info, NewRef(PyTuple_GET_ITEM(r, 1)));
    rc = 0;
  } else {
    PyErr_Format(PyExc_TypeError, "_RewriteCommentInfo must return a (name, info) tuple, got %.200s",
                 Py_TYPE(r)->tp_name);
  }
  Py_DECREF(r);
  return rc;
}

// ---------------------------------------------------------------------------
// Routing of one span's recorded pairs

// Splits a recorded pair into new references; ValueError unless it is a
// sequence of exactly two items.
int UnpackPair(PyObject *pair, PyObject **name, PyObject **info) {
  if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
    *name = NewRef(PyTuple_GET_ITEM(pair, 0));
    *info = NewRef(PyTuple_GET_ITEM(pair, 1));
    return 0;
  }
  PyObject *fast = PySequence_Fast(pair, "");
  if (!fast) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "a recorded pair must be a (name, info) sequence, got %.200s",
                 Py_TYPE(pair)->tp_name);
    return -1;
  }
  if (PySequence_Fast_GET_SIZE(fast) != 2) {
    PyErr_Format(PyExc_ValueError, "a recorded pair must have 2 items, got %zd", PySequence_Fast_GET_SIZE(fast));
    Py_DECREF(fast);
    return -1;
  }
  *name = NewRef(PySequence_Fast_GET_ITEM(fast, 0));
  *info = NewRef(PySequence_Fast_GET_ITEM(fast, 1));
  Py_DECREF(fast);
  return 0;
}

// The kind letter of an info (bytes): its second byte after ':', else '!'.
char KindOf(PyObject *info) {
  const char *s = PyBytes_AS_STRING(info);
  Py_ssize_t len = PyBytes_GET_SIZE(info);
  if (len >= 2 && s[0] == ':' && s[1] != '\0') return s[1];
  return *g.nf.kPlainEquivKind;
}

// The attribute name after the self prefix (new reference), when `name`
// starts with the scanner's self name; Py_None (new reference) otherwise.
PyObject *AttrAfterSelf(SP *self, PyObject *name) {
  PyObject *prefix = self->__fSelfDotName;
  if (prefix == Py_None || !PyUnicode_Check(prefix)) return NewRef(Py_None);
  Py_ssize_t m;
  if (PyUnicode_Check(name) && PyUnicode_IS_READY(name) && PyUnicode_IS_READY(prefix) &&
      PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(prefix) == PyUnicode_1BYTE_KIND) {
    // Names and the self prefix are nearly always one byte a character.
    Py_ssize_t plen = PyUnicode_GET_LENGTH(prefix);
    m = plen <= PyUnicode_GET_LENGTH(name) &&
        memcmp(PyUnicode_1BYTE_DATA(name), PyUnicode_1BYTE_DATA(prefix), static_cast<size_t>(plen)) == 0;
  } else {
    m = PyUnicode_Tailmatch(name, prefix, 0, PyUnicode_GET_LENGTH(prefix), -1);
    if (m < 0) return nullptr;
  }
  if (!m) return NewRef(Py_None);
  if (!PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(prefix))
    return PyUnicode_Substring(name, PyUnicode_GET_LENGTH(prefix), PyUnicode_GET_LENGTH(name));
  // The same attribute is set again and again under one name object (names
  // are kept one str per text): its text is kept by the pair of objects, so
  // it is cut, and its hash computed, once. The objects are held, so an
  // address kept always names the same text.
  struct Slot {
    PyObject *name, *prefix, *attr;
  };
  static Slot slots[1024];
  uintptr_t a = reinterpret_cast<uintptr_t>(name);
  Slot &slot = slots[((a >> 4) ^ (a >> 14)) & 1023];
  if (slot.name == name && slot.prefix == prefix) return NewRef(slot.attr);
  PyObject *attr = PyUnicode_Substring(name, PyUnicode_GET_LENGTH(prefix), PyUnicode_GET_LENGTH(name));
  if (!attr) return nullptr;
  Slot old = slot;
  slot = Slot{NewRef(name), NewRef(prefix), NewRef(attr)};
  Py_XDECREF(old.name);  // exact str objects: no code runs
  Py_XDECREF(old.prefix);
  Py_XDECREF(old.attr);
  return attr;
}

// 1 when the text holds a ".", 0, -1.
int HasDot(PyObject *text) {
  Py_ssize_t i = PyUnicode_FindChar(text, '.', 0, PyUnicode_GET_LENGTH(text), 1);
  if (i == -2) return -1;
  return i >= 0;
}

// AsStr of the name of a recorded pair. The names repeat from span to span
// (the walker gives the same bytes object for a name again): one str per
// text is kept, up to a bound, and its hash is then computed once.
static PyObject *WholeAsStr(PyObject *raw) { return textkit::api.AsStr(raw, 0, nullptr); }

PyObject *NameText(PyObject *raw) {
  if (!PyBytes_CheckExact(raw)) return WholeAsStr(raw);
  return tvb::MemoText<WholeAsStr>(raw);
}

// A list or a fast sequence of the pairs (new reference).
PyObject *PairsOf(PyObject *equivs) {
  if (PyList_CheckExact(equivs) || PyTuple_CheckExact(equivs)) return NewRef(equivs);
  return PySequence_Fast(equivs, "fTypeEquivs of a span must be a sequence");
}

int AddDomainWords(SP *self, PyObject *pairs) {
  PyObject *imported = nullptr;
  PyObject *star = Name("*");
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(pairs); k++) {
    PyObject *raw, *info;
    if (UnpackPair(PySequence_Fast_GET_ITEM(pairs, k), &raw, &info) < 0) goto fail;
    {
      PyObject *name = NameText(raw);
      Py_DECREF(raw);
      if (!name) {
        Py_DECREF(info);
        goto fail;
      }
      int is_set = PyObject_RichCompareBool(info, *g.nf.kSetPrefix, Py_EQ);
      int is_star = is_set == 1 ? PyObject_RichCompareBool(name, star, Py_EQ) : 0;
      int rc = 0;
      if (is_set < 0 || is_star < 0) {
        rc = -1;
      } else if (is_set == 1 && is_star == 0) {
        if (!imported) imported = PyBytes_FromString("imported");
        PyObject *r = imported ? VT(self)->__AddPerName(self, self->__fDomains, name, imported, 0) : nullptr;
        if (!r) rc = -1;
        Py_XDECREF(r);
      }
      Py_DECREF(name);
      Py_DECREF(info);
      if (rc < 0) goto fail;
    }
  }
  Py_XDECREF(imported);
  return 0;
fail:
  Py_XDECREF(imported);
  return -1;
}

// The names a scope has read, by the objects the walker gives for them:
// nearly half of a scope's reads are of a name read before, given as the
// same bytes object, whose first position its dictionary already holds;
// such a read needs neither the name's text nor a look-up. The objects are
// held, so an address kept stands for one text. What is kept holds for one
// dictionary of one scanner of the own class (no override takes the reads)
// while the dictionary's version tells that nothing but the reads kept here
// changed it (a version is new at each change of any dictionary).
class ReadNames {
 public:
  // True when what is kept is of the dictionary `d` of `self` as it is.
  bool Current(SP *self, PyObject *d) const {
#if PY_VERSION_HEX < 0x030E0000
    return owner_ == self && dict_ == d && Version(d) == version_;
#else
    (void)self, (void)d;
    return false;  // no dictionary version to read
#endif
  }
  // True when `raw` was read into the dictionary Current told of.
  bool Has(PyObject *raw) const {
    for (size_t i = Slot(raw);; i = (i + 1) & (kSlots - 1)) {
      if (names_[i] == raw) return true;
      if (!names_[i]) return false;
    }
  }
  // Keeps `raw` (an exact bytes object) as read into `d` of `self`: its
  // read has just been stored, and `known` is what Current told before.
  void Add(SP *self, PyObject *d, PyObject *raw, bool known) {
#if PY_VERSION_HEX < 0x030E0000
    if (!known) {
      if (!Py_IS_TYPE(reinterpret_cast<PyObject *>(self), &CSingleScopePrimaryScannerType) || !PyDict_CheckExact(d))
        return;
      Reset(self, d);
    }
    version_ = Version(d);
    if (count_ >= kMost) return;
    size_t i = Slot(raw);
    for (; names_[i]; i = (i + 1) & (kSlots - 1))
      if (names_[i] == raw) return;
    names_[i] = NewRef(raw);
    used_[count_++] = static_cast<uint16_t>(i);
#else
    (void)self, (void)d, (void)raw, (void)known;
#endif
  }

 private:
  static constexpr size_t kSlots = 1024, kMost = kSlots / 2;
#if PY_VERSION_HEX < 0x030E0000
  static uint64_t Version(PyObject *d) {
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    _Py_COMP_DIAG_POP
  }
#endif
  static size_t Slot(PyObject *raw) {
    uintptr_t a = reinterpret_cast<uintptr_t>(raw);
    return ((a >> 4) ^ (a >> 14)) & (kSlots - 1);
  }
  void Reset(SP *self, PyObject *d) {
    for (size_t k = 0; k < count_; k++) Py_CLEAR(names_[used_[k]]);  // exact bytes: no code runs
    count_ = 0;
    owner_ = self;
    dict_ = d;
  }
  SP *owner_ = nullptr;       // compared only, never followed
  PyObject *dict_ = nullptr;  // compared only, never followed
  uint64_t version_ = 0;
  size_t count_ = 0;
  PyObject *names_[kSlots] = {};
  uint16_t used_[kMost] = {};
};
ReadNames gReadNames;

// Routes one pair; `is_comment` when the span is a type comment.
int RoutePair(SP *self, PyObject *logical, PyObject *pair, bool is_comment) {
  PyObject *raw, *info;
  if (UnpackPair(pair, &raw, &info) < 0) return -1;
  const bool is_get = PyBytes_Check(info) && KindOf(info) == *g.nf.kGetKind;
  if (is_get && gReadNames.Current(self, self->__fFirstNameGet) && gReadNames.Has(raw)) {
    Py_DECREF(raw);
    Py_DECREF(info);
    return 0;
  }
  PyObject *name = NameText(raw);
  PyObject *attr = nullptr, *r = nullptr;
  int rc = -1;
  if (!name) goto done;
  if (!PyBytes_Check(info)) {
    PyErr_Format(PyExc_TypeError, "the info of %R must be bytes, got %.200s", name, Py_TYPE(info)->tp_name);
    goto done;
  }
  if (is_get) {
    PyObject *first = self->__fFirstNameGet;
    const bool known = gReadNames.Current(self, first);
    r = VT(self)->_AddToFirstDict(self, name, first, 0);
    rc = r ? 0 : -1;
    if (r && PyBytes_CheckExact(raw)) gReadNames.Add(self, first, raw, known);
    goto done;
  }
  {
    char kind = KindOf(info);
    if (kind == *g.nf.kSetKind) {
      attr = AttrAfterSelf(self, name);
      if (!attr) goto done;
      if (attr == Py_None) {
        r = VT(self)->_AddToFirstDict(self, name, self->__fFirstNameSet, 0);
        rc = r ? 0 : -1;
      } else {
        int dot = HasDot(attr);
        if (dot < 0) goto done;
        if (dot) {
          rc = 0;
        } else {
          r = VT(self)->_AddToFirstDict(self, attr, self->__fFirstAttribSet, 0);
          rc = r ? 0 : -1;
        }
      }
      goto done;
    }
  }
  if (is_comment) {
    if (CallRewriteCommentInfo(self, logical, &name, &info) < 0) goto done;
    PyObject *text = textkit::api.AsStr(name, 0, nullptr);
    if (!text) goto done;
    Py_SETREF(name, text);
    if (!PyBytes_Check(info)) {
      PyErr_Format(PyExc_TypeError, "the info of %R must be bytes, got %.200s", name, Py_TYPE(info)->tp_name);
      goto done;
    }
  }
  r = VT(self)->__ProcessSingleInfoStr(self, name, info, 0);
  if (!r) goto done;
  Py_CLEAR(r);
  attr = AttrAfterSelf(self, name);
  if (!attr) goto done;
  if (attr != Py_None) {
    int dot = HasDot(attr);
    if (dot < 0) goto done;
    if (!dot) {
      PyObject *scoped = g.nf.PrefixWithLocationAndScope(info, Py_None, self->base.fScopeName, 0);
      if (!scoped) goto done;
      r = VT(self)->__AddPerName(self, self->__fInstTypeEquivs, attr, scoped, 0);
      Py_DECREF(scoped);
      if (!r) goto done;
    }
  }
  rc = 0;
done:
  Py_XDECREF(r);
  Py_XDECREF(attr);
  Py_XDECREF(name);
  Py_DECREF(info);
  Py_DECREF(raw);
  return rc;
}

// Routes the recorded pairs of one span of the body.
int RouteSpan(SP *self, PyObject *logical) {
  if (!IsSpan(logical)) return 0;
  auto *span = reinterpret_cast<CStmtSpan *>(logical);
  if (!span->fTypeEquivs || span->fTypeEquivs == Py_None) return 0;
  PyObject *ltype = span->fType;
  Py_XINCREF(ltype);
  PyObject *pairs = PairsOf(span->fTypeEquivs);
  int rc = -1;
  if (!pairs) goto done;
  {
    int imp = TypeIs(ltype, stmtspan::api.kImport);
    if (imp == 0) imp = TypeIs(ltype, stmtspan::api.kFromImport);
    if (imp < 0) goto done;
    if (imp && AddDomainWords(self, pairs) < 0) goto done;
    int comment = TypeIs(ltype, stmtspan::api.kComment);
    if (comment < 0) goto done;
    // The pairs are read by index so that a list changed by a callee is
    // never read past its end.
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(pairs); k++) {
      PyObject *pair = NewRef(PySequence_Fast_GET_ITEM(pairs, k));
      int prc = RoutePair(self, logical, pair, comment == 1);
      Py_DECREF(pair);
      if (prc < 0) goto done;
    }
  }
  rc = 0;
done:
  Py_XDECREF(pairs);
  Py_XDECREF(ltype);
  return rc;
}

// ---------------------------------------------------------------------------
// Steps

int SP_GetAnalysis(SP *self, double end_time, int skip_dispatch);
PyObject *SP_CB_LogicalCacheModified(SP *self, PyObject *logical_cache, PyObject *delta, int skip_dispatch);
int SP_GetScopeDef(SP *self, double end_time, int skip_dispatch);
PyObject *SP_FindDecoratorLogicals(SP *self, int skip_dispatch);
int SP_GetBody(SP *self, double end_time, int skip_dispatch);
int SP_ScanBodyLogicals(SP *self, double end_time, int skip_dispatch);
PyObject *SP_SaveToInfoCache(SP *self, int skip_dispatch, const SaveToInfoCacheOpt *opt);
PyObject *SP_Scan(CScanner *scanner, double end_time, int skip_dispatch);

PyObject *Py_Scan(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_GetAnalysis(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_CB_LogicalCacheModified(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_GetScopeDef(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_FindDecoratorLogicals(PyObject *o, PyObject *);
PyObject *Py_GetBody(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_ScanBodyLogicals(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *Py_SaveToInfoCache(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// The Python override of a step (new reference), or null: then with an
// exception set only on failure.
PyObject *Override(SP *self, const char *name, void *impl) {
  if (Py_IS_TYPE(Obj(self), &CSingleScopePrimaryScannerType)) return nullptr;
  return tvb::FindOverride(Obj(self), &CSingleScopePrimaryScannerType, Name(name), impl);
}

#define DISPATCH_STEP(pyname, impl)                                         \
  if (!skip_dispatch) {                                                     \
    PyObject *ov = Override(self, pyname, reinterpret_cast<void *>(impl)); \
    if (ov) return StepResult(CallWithTime(ov, end_time));                 \
    if (PyErr_Occurred()) return -1;                                        \
  }

int SP_GetAnalysis(SP *self, double end_time, int skip_dispatch) {
  DISPATCH_STEP("_CSingleScopePrimaryScanner__GetAnalysis", Py_GetAnalysis)
  if (self->__fAnalysis != g.kNotFetched) return 0;
  PyObject *singletons = GetSingletons();
  if (!singletons) return -1;
  PyObject *mgr = PyObject_GetAttr(singletons, Name("fCacheMgr"));
  Py_DECREF(singletons);
  if (!mgr) return -1;
  PyObject *kwn = Py_BuildValue("(s)", "create");
  PyObject *ana = nullptr;
  if (kwn) {
    PyObject *args[3] = {mgr, self->base.fLocation, Py_True};
    ana = PyObject_VectorcallMethod(n.GetAnalysis, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwn);
    Py_DECREF(kwn);
  }
  Py_DECREF(mgr);
  if (!ana) return -1;
  Py_SETREF(self->__fAnalysis, ana);
  if (ana == Py_None) {
    self->fFileDoesntExist = 1;
    return ScanOutOfTime(end_time);
  }
  Py_INCREF(ana);
  int rc = -1;
  PyObject *cache = PyObject_GetAttr(ana, n.fLogicalCache);
  PyObject *ok = nullptr;
  if (!cache || ConnectModified(self, cache) < 0) goto done;
  ok = PyObject_CallMethodNoArgs(ana, n.UpdateFromCache);
  if (!ok) goto done;
  {
    int t = PyObject_IsTrue(ok);
    if (t < 0) goto done;
    if (!t) {
      PyObject *r = SetState(self, g.kWaitingForData);
      if (!r) goto done;
      Py_DECREF(r);
      rc = 0;
      goto done;
    }
    PyObject *mtime = PyObject_GetAttrString(cache, "fMatchedDiskMTime");
    if (!mtime) goto done;
    _CPerFileInfo *pf = PerFileOf(self);
    if (!pf) {
      Py_DECREF(mtime);
      goto done;
    }
    Py_SETREF(pf->fMatchedDiskMTime, mtime);
    if (FollowFutureFeatures(pf, cache) < 0) goto done;
    rc = ScanOutOfTime(end_time);
  }
done:
  Py_XDECREF(ok);
  Py_XDECREF(cache);
  Py_DECREF(ana);
  return rc;
}

PyObject *SP_CB_LogicalCacheModified(SP *self, PyObject *logical_cache, PyObject *delta, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = Override(self, "_CB_LogicalCacheModified", reinterpret_cast<void *>(Py_CB_LogicalCacheModified));
    if (ov) {
      PyObject *r = PyObject_CallFunctionObjArgs(ov, logical_cache, delta, nullptr);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  _CPerFileInfo *pf = PerFileOf(self);
  if (!pf) return nullptr;
  if (pf->fMatchedDiskMTime == Py_None) {
    PyObject *mtime = PyObject_GetAttrString(logical_cache, "fMatchedDiskMTime");
    if (!mtime) return nullptr;
    Py_SETREF(pf->fMatchedDiskMTime, mtime);
  }
  if (FollowFutureFeatures(pf, logical_cache) < 0) return nullptr;
  if (self->base.fScanState == g.kWaitingForData) return SetState(self, g.kReadyToScan);
  Py_RETURN_NONE;
}

// _GetScopeDefForFullName of the analysis object: a span or None (new
// reference), TypeError for anything else.
PyObject *ScopeDefFor(PyObject *ana, PyObject *scope_name) {
  PyObject *r = PyObject_CallMethodOneArg(ana, n._GetScopeDefForFullName, scope_name);
  if (r && r != Py_None && !IsSpan(r)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", SpanType()->tp_name, Py_TYPE(r)->tp_name);
    Py_CLEAR(r);
  }
  return r;
}

void MarkNotFound(SP *self) {
  Py_SETREF(self->fScopeDef, NewRef(Py_None));
  Py_SETREF(self->fContainingClassDef, NewRef(Py_None));
  self->_fNotFound = 1;
}

int SP_GetScopeDef(SP *self, double end_time, int skip_dispatch) {
  DISPATCH_STEP("_CSingleScopePrimaryScanner__GetScopeDef", Py_GetScopeDef)
  if (self->_fStackItem != Py_None) return 0;
  PyObject *ana = self->__fAnalysis;
  if (ana == Py_None) {
    MarkNotFound(self);
    return 0;
  }
  Py_INCREF(ana);
  int rc = -1;
  PyObject *scope = self->base.fScopeName;
  if (scope != Py_None && PyUnicode_Check(scope) && PyUnicode_GET_LENGTH(scope) == 0) {
    Py_SETREF(self->fScopeDef, NewRef(Py_None));
  } else {
    PyObject *def = ScopeDefFor(ana, scope);
    if (!def) goto done;
    Py_SETREF(self->fScopeDef, def);
    if (def == Py_None) {
      MarkNotFound(self);
      rc = 0;
      goto done;
    }
  }
  {
    PyObject *def = self->fScopeDef;
    int is_async = 0;
    if (def != Py_None) {
      is_async = IsAsyncDef(def);
      if (is_async < 0) goto done;
    }
    self->fIsAsyncDef = is_async;
    PyObject *cls = NewRef(Py_None);
    if (def != Py_None) {
      auto *span = reinterpret_cast<CStmtSpan *>(def);
      int is_func = TypeIs(span->fType, stmtspan::api.kFunctionDef);
      if (is_func < 0) {
        Py_DECREF(cls);
        goto done;
      }
      PyObject *parent = span->fScopeName;
      if (is_func && parent && parent != Py_None && !(PyUnicode_Check(parent) && PyUnicode_GET_LENGTH(parent) == 0)) {
        Py_INCREF(parent);
        PyObject *found = ScopeDefFor(ana, parent);
        Py_DECREF(parent);
        if (!found) {
          Py_DECREF(cls);
          goto done;
        }
        int is_cls = found != Py_None ? TypeIs(reinterpret_cast<CStmtSpan *>(found)->fType, stmtspan::api.kClassDef)
                                      : 0;
        if (is_cls < 0) {
          Py_DECREF(found);
          Py_DECREF(cls);
          goto done;
        }
        if (is_cls) {
          Py_SETREF(cls, found);
        } else {
          Py_DECREF(found);
        }
      }
    }
    Py_SETREF(self->fContainingClassDef, cls);
  }
  {
    PyObject *decos = VT(self)->_FindDecoratorLogicals(self, 0);
    if (!decos) goto done;
    if (!PyList_Check(decos)) {
      PyErr_Format(PyExc_TypeError, "_FindDecoratorLogicals must return a list, got %.200s", Py_TYPE(decos)->tp_name);
      Py_DECREF(decos);
      goto done;
    }
    Py_SETREF(self->fDecoratorLogicals, decos);
  }
  rc = ScanOutOfTime(end_time);
done:
  Py_DECREF(ana);
  return rc;
}

PyObject *SP_FindDecoratorLogicals(SP *self, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = Override(self, "_FindDecoratorLogicals", reinterpret_cast<void *>(Py_FindDecoratorLogicals));
    if (ov) {
      PyObject *r = PyObject_CallNoArgs(ov);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (self->fScopeDef == Py_None || self->__fAnalysis == Py_None) return PyList_New(0);
  PyObject *ana = NewRef(self->__fAnalysis);
  PyObject *def = NewRef(self->fScopeDef);
  PyObject *result = nullptr, *list = nullptr, *index = nullptr;
  PyObject *cache = PyObject_GetAttr(ana, n.fLogicalCache);
  PyObject *line = cache ? PyObject_GetAttr(def, n.fFirstLine) : nullptr;
  if (line) index = PyObject_CallMethodOneArg(cache, n._IndexForLineno, line);
  if (index) list = PyObject_GetAttr(cache, n._fLogicalList);
  if (list) {
    Py_ssize_t i = PyNumber_AsSsize_t(index, PyExc_OverflowError);
    if (!(i == -1 && PyErr_Occurred())) result = FindDecoratorLogicals(i, list);
  }
  Py_XDECREF(list);
  Py_XDECREF(index);
  Py_XDECREF(line);
  Py_XDECREF(cache);
  Py_DECREF(def);
  Py_DECREF(ana);
  return result;
}

int SP_GetBody(SP *self, double end_time, int skip_dispatch) {
  DISPATCH_STEP("_GetBody", Py_GetBody)
  if (self->fBody != Py_None) return 0;
  PyObject *ana = self->__fAnalysis;
  if (ana == Py_None) {
    PyObject *empty = PyList_New(0);
    if (!empty) return -1;
    Py_SETREF(self->fBody, empty);
    return 0;
  }
  Py_INCREF(ana);
  int rc = -1;
  PyObject *ok = PyObject_CallMethodNoArgs(ana, n.UpdateFromCache);
  PyObject *cache = nullptr, *body = nullptr;
  if (!ok) goto done;
  {
    int t = PyObject_IsTrue(ok);
    if (t < 0) goto done;
    cache = PyObject_GetAttr(ana, n.fLogicalCache);
    if (!cache) goto done;
    if (!t) {
      // The spans went away since the analysis step: wait for them like the
      // analysis step does, woken by the cache's "modified".
      if (ConnectModified(self, cache) < 0) goto done;
      PyObject *r = SetState(self, g.kWaitingForData);
      if (!r) goto done;
      Py_DECREF(r);
      rc = 0;
      goto done;
    }
    PyObject *mtime = PyObject_GetAttrString(cache, "fMatchedDiskMTime");
    if (!mtime) goto done;
    PyObject *zero = PyLong_FromLong(0);
    int missing = zero ? PyObject_RichCompareBool(mtime, zero, Py_EQ) : -1;
    Py_XDECREF(zero);
    Py_DECREF(mtime);
    if (missing < 0) goto done;
    if (missing) self->fFileDoesntExist = 1;
  }
  {
    _CPerFileInfo *pf = PerFileOf(self);
    if (!pf) goto done;
    PyObject *store = pf->fBlockTextStore;
    if (store && store != Py_None) {
      Py_INCREF(store);
      auto *st = reinterpret_cast<CBlockTextStore *>(store);
      body = reinterpret_cast<CBlockTextStoreVtab *>(st->base.vtab)->GetBody(st, pf->fLocation,
                                                                            self->base.fScopeName, 0, nullptr);
      Py_DECREF(store);
      if (!body) goto done;
      if (body == Py_None) {
        // The store could not give the body: the record cannot be complete.
        self->__fNotParsedCount += 1;
        Py_CLEAR(body);
      } else if (!PyList_Check(body)) {
        PyErr_Format(PyExc_TypeError, "GetBody must return a list or None, got %.200s", Py_TYPE(body)->tp_name);
        goto done;
      }
    }
    if (!body) {
      body = PyList_New(0);
      if (!body) goto done;
    }
    Py_SETREF(self->fBody, body);
    body = nullptr;
  }
  rc = ScanOutOfTime(end_time);
done:
  Py_XDECREF(body);
  Py_XDECREF(cache);
  Py_XDECREF(ok);
  Py_DECREF(ana);
  return rc;
}

// The type check of a body item (None is passed on for the parse step to
// refuse): 0, -1.
int CheckLogical(PyObject *logical) {
  if (logical != Py_None && !IsSpan(logical)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", SpanType()->tp_name, Py_TYPE(logical)->tp_name);
    return -1;
  }
  return 0;
}

// The steps of one span after its parse: nested definition, routing of its
// recorded pairs.
int RouteOneLogical(SP *self, PyObject *logical, Py_ssize_t index) {
  PyObject *ltype = SpanTypeOf(logical);
  int scope_def = TypeIs(ltype, stmtspan::api.kFunctionDef);
  if (scope_def == 0) scope_def = TypeIs(ltype, stmtspan::api.kClassDef);
  if (scope_def < 0) return -1;
  if (scope_def && CallScanSingleScopeDefInBody(self, logical, index) < 0) return -1;
  return RouteSpan(self, logical);
}

// True when the body's spans may be parsed a run at a time before their
// steps: a scanner of the own class (no override takes a step) outside a
// stub file (no stub condition changes between spans).
bool RunsInBatches(SP *self) {
  PyObject *pf = self->fPerFileInfo;
  return Py_IS_TYPE(Obj(self), &CSingleScopePrimaryScannerType) && pf &&
         PyObject_TypeCheck(pf, &PerFileInfoType) && !reinterpret_cast<_CPerFileInfo *>(pf)->fPyiFile;
}

// Processes one span of the body: parse, stub condition, nested
// definition, routing of its recorded pairs.
int ScanOneLogical(SP *self, PyObject *logical, Py_ssize_t index) {
  if (CheckLogical(logical) < 0) return -1;
  PyObject *r = VT(self)->_TryAnalyzeSingleLogical(self, logical, 0);
  if (!r) return -1;
  Py_DECREF(r);
  if (!RunsInBatches(self) && CallUpdateSimpleConditional(self, logical) < 0) return -1;
  return RouteOneLogical(self, logical, index);
}

// The body's spans a run at a time (see RunsInBatches): the parses of the
// run, then the other steps of each span in order. Parsing and walking a
// line go through far more code than the cache for instructions holds, so
// steps between parses would find their own code gone every time. The state
// left is the state the span-at-a-time loop leaves: the position is that of
// each span while it is parsed and while its steps run, the clock is read
// once after each parse, and when a parse (or the clock) fails or time runs
// out, the steps of the spans parsed before run first; when a step fails,
// the position and the count of spans not parsed are those of its span.
// Returns 1 out of time, 0 at the end of the run or of the body, -1.
int ScanBodyRun(SP *self, PyObject *body, double end_time) {
  constexpr int kRun = 64;
  PyObject *run[kRun];
  Py_ssize_t not_parsed[kRun];
  const Py_ssize_t first = self->__fLogicalIndex;
  int n = 0, out = 0;
  bool parse_failed = false;
  while (n < kRun && first + n < PyList_GET_SIZE(body)) {
    PyObject *logical = NewRef(PyList_GET_ITEM(body, first + n));
    self->__fLogicalIndex = first + n;
    PyObject *r = CheckLogical(logical) < 0 ? nullptr : VT(self)->_TryAnalyzeSingleLogical(self, logical, 0);
    if (!r) {
      Py_DECREF(logical);
      parse_failed = true;
      break;
    }
    Py_DECREF(r);
    not_parsed[n] = self->__fNotParsedCount;
    run[n++] = logical;
    out = ScanOutOfTime(end_time);
    if (out != 0) break;
  }
  PyObject *et = nullptr, *ev = nullptr, *tb = nullptr;
  if (parse_failed || out < 0) PyErr_Fetch(&et, &ev, &tb);
  int k = 0;
  bool step_failed = false;
  for (; k < n; k++) {
    self->__fLogicalIndex = first + k;
    if (RouteOneLogical(self, run[k], first + k) < 0) {
      step_failed = true;
      break;
    }
  }
  for (int x = 0; x < n; x++) Py_DECREF(run[x]);
  if (step_failed) {
    // What the span-at-a-time loop would have left: this span's failure,
    // with no later span parsed.
    self->__fNotParsedCount = not_parsed[k];
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(tb);
    return -1;
  }
  self->__fLogicalIndex = first + n;
  if (et || ev || tb) {
    PyErr_Restore(et, ev, tb);
    return -1;
  }
  return out;
}

// The scanner whose Scan runs its body walk: a walk that completes keeps the
// per-name table for the record (compared only).
SP *gScanOf = nullptr;

int SP_ScanBodyLogicals(SP *self, double end_time, int skip_dispatch) {
  DISPATCH_STEP("_CSingleScopePrimaryScanner__ScanBodyLogicals", Py_ScanBodyLogicals)
  if (!PyList_Check(self->fBody)) return 0;
  // A walk from the start of the body in batches takes the per-name
  // dictionaries into the table (see primary_names.cpp).
  if (self->__fLogicalIndex == 0 && RunsInBatches(self) && !names::Active(self) && names::Begin(self) < 0)
    return -1;
  PyObject *body = NewRef(self->fBody);
  int rc = 0;
  while (self->__fLogicalIndex < PyList_GET_SIZE(body)) {
    if (RunsInBatches(self)) {
      rc = ScanBodyRun(self, body, end_time);
      if (rc != 0) break;
      continue;
    }
    PyObject *logical = NewRef(PyList_GET_ITEM(body, self->__fLogicalIndex));
    int r = ScanOneLogical(self, logical, self->__fLogicalIndex);
    Py_DECREF(logical);
    if (r < 0) {
      rc = -1;
      break;
    }
    self->__fLogicalIndex += 1;
    int out = ScanOutOfTime(end_time);
    if (out != 0) {
      rc = out;
      break;
    }
  }
  Py_DECREF(body);
  if (rc == 0) self->__fBodyLogicalsScanned = 1;
  if (rc != 0 || gScanOf != self) names::FlushOnExit(self);
  return rc;
}

#undef DISPATCH_STEP

// ---------------------------------------------------------------------------
// The record

// Finalises one dictionary field and hands it to the record under `attr`
// (only when not empty, with `only_if_filled`); the field becomes None. An
// exact dict given to a record of the record class itself is stored in the
// record's field as its setter stores it, without the attribute lookup.
int HandOver(SP *self, PyObject *record, PyObject *SP::*field, PyObject *defined, PyObject *used, PyObject *hinted,
             const char *attr, PyObject *blockfact::CBlockFact::*slot, bool only_if_filled) {
  PyObject *d = NewRef(self->*field);
  int in_table = names::Finalize(self, d);
  if (in_table > 0) Py_SETREF(d, NewRef(self->*field));  // it may have been replaced
  PyObject *r = in_table > 0   ? NewRef(Py_None)
                : in_table < 0 ? nullptr
                               : VT(self)->__FinalizeNameDict(self, d, defined, used, hinted, 0);
  int rc = -1;
  if (r) {
    Py_DECREF(r);
    if (!only_if_filled || (PyDict_Check(d) ? PyDict_GET_SIZE(d) != 0 : PyObject_IsTrue(d) == 1)) {
      if (PyDict_CheckExact(d) && Py_IS_TYPE(record, g.bf.CBlockFactType)) {
        Py_XSETREF(reinterpret_cast<blockfact::CBlockFact *>(record)->*slot, NewRef(d));
        rc = 0;
      } else {
        PyObject *name = tvb::InternStatic(attr);
        rc = name ? PyObject_SetAttr(record, name, d) : -1;
      }
    } else
      rc = PyErr_Occurred() ? -1 : 0;
    if (rc == 0) Py_SETREF(self->*field, NewRef(Py_None));
  }
  Py_DECREF(d);
  return rc;
}

// A new CBlockFact (checked) from its constructor arguments.
PyObject *NewRecord(PyObject *key, PyObject *ibytes, PyObject *mtime, bool incomplete, bool does_not_exist) {
  PyObject *args[5] = {key, ibytes, mtime, incomplete ? Py_True : Py_False, does_not_exist ? Py_True : Py_False};
  PyObject *rec = PyObject_Vectorcall(reinterpret_cast<PyObject *>(g.bf.CBlockFactType), args, 5, nullptr);
  if (rec && !PyObject_TypeCheck(rec, g.bf.CBlockFactType)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.bf.CBlockFactType->tp_name,
                 Py_TYPE(rec)->tp_name);
    Py_CLEAR(rec);
  }
  return rec;
}

int BuildRecord(SP *self) {
  _CPerFileInfo *pf = PerFileOf(self);
  if (!pf) return -1;
  PyObject *loc = self->base.fLocation, *scope = self->base.fScopeName;
  PyObject *key = reinterpret_cast<PyObject *>(g.bf.BlockFactKey(loc, scope, pf->fPrimaryScanName, loc, scope, 0));
  if (!key) return -1;
  PyObject *mtime = NewRef(pf->fMatchedDiskMTime);
  PyObject *rec = nullptr, *ibytes = nullptr;
  int rc = -1;
  if (self->_fNotFound) {
    ibytes = PyBytes_FromStringAndSize("", 0);
    rec = ibytes ? NewRecord(key, ibytes, mtime, false, true) : nullptr;
    if (!rec) goto done;
    Py_SETREF(self->fInfo, rec);
    rc = 0;
    goto done;
  }
  ibytes = CallGetScopeDefInfoBytes(self);
  if (!ibytes) goto done;
  rec = NewRecord(key, ibytes, mtime, self->__fNotParsedCount != 0, false);
  if (!rec) goto done;
  Py_SETREF(self->fInfo, rec);
  Py_INCREF(rec);
  if (HandOver(self, rec, &SP::__fTypeEquivs, self->__fFirstNameSet, self->__fFirstNameGet,
               self->__fFirstTypeHintSet, "type_equivs", &blockfact::CBlockFact::type_equivs, false) < 0 ||
      HandOver(self, rec, &SP::__fInstTypeEquivs, self->__fFirstAttribSet, Py_None, Py_None, "inst_type_equivs",
               &blockfact::CBlockFact::inst_type_equivs, false) < 0 ||
      HandOver(self, rec, &SP::__fDomains, Py_None, Py_None, Py_None, "_domains", &blockfact::CBlockFact::_domains,
               true) < 0) {
    Py_DECREF(rec);
    goto done;
  }
  {
    auto *bf = reinterpret_cast<blockfact::CBlockFact *>(rec);
    PyObject *r = bf->vtab->FinishedBuilding(bf, 0);
    Py_DECREF(rec);
    if (!r) goto done;
    Py_DECREF(r);
  }
  rc = 0;
done:
  Py_XDECREF(ibytes);
  Py_DECREF(mtime);
  Py_DECREF(key);
  return rc;
}

PyObject *SP_Scan(CScanner *scanner, double end_time, int skip_dispatch) {
  SP *self = reinterpret_cast<SP *>(scanner);
  PyObject *ov_result;
  if (!skip_dispatch && CallScanOverride(Obj(self), &CSingleScopePrimaryScannerType,
                                         reinterpret_cast<void *>(Py_Scan), end_time, &ov_result))
    return ov_result;
  if (self->base.fScanState != g.kReadyToScan) return NewRef(self->base.fScanState);
  if (!PerFileOf(self)) return nullptr;
  Py_INCREF(self);
  PyObject *result = nullptr;
  CSingleScopePrimaryScannerVtab *vt = VT(self);
  int r;
#define STEP(cond, call)                   \
  if (cond) {                              \
    r = (call);                            \
    if (r < 0) goto done;                  \
    if (r) {                               \
      result = NewRef(g.kTimedOut);        \
      goto done;                           \
    }                                      \
  }
  STEP(self->__fAnalysis == g.kNotFetched, vt->__GetAnalysis(self, end_time, 0))
  if (self->base.fScanState != g.kReadyToScan) {
    result = NewRef(self->base.fScanState);
    goto done;
  }
  STEP(self->fScopeDef == g.kNotLookedUpSpan || self->fContainingClassDef == g.kNotLookedUpSpan ||
           self->fDecoratorLogicals == Py_None,
       vt->__GetScopeDef(self, end_time, 0))
  // The def line's names go into the per-name table too when the walk of
  // the body can follow in this call (see primary_names.cpp).
  if (!self->__fScopeDefScanned && self->__fLogicalIndex == 0 && RunsInBatches(self) && !names::Active(self) &&
      names::Begin(self) < 0)
    goto done;
  STEP(!self->__fScopeDefScanned, CallScanDefiningScopeDef(self, end_time))
  STEP(self->fBody == Py_None, vt->_GetBody(self, end_time, 0))
  if (self->base.fScanState != g.kReadyToScan) {
    result = NewRef(self->base.fScanState);
    goto done;
  }
  if (!self->__fBodyLogicalsScanned) {
    SP *outer = gScanOf;
    gScanOf = self;
    r = vt->__ScanBodyLogicals(self, end_time, 0);
    gScanOf = outer;
    if (r < 0) goto done;
    if (r) {
      result = NewRef(g.kTimedOut);
      goto done;
    }
  }
#undef STEP
  if (PyUnicode_Check(self->base.fScopeName) && PyUnicode_GET_LENGTH(self->base.fScopeName) == 0) {
    PyObject *m = vt->_AddStandardModuleNames(self, 0);
    if (!m) goto done;
    Py_DECREF(m);
  }
  if (BuildRecord(self) < 0 || names::Flush(self) < 0) goto done;
  {
    PyObject *s = SetState(self, g.kFinishedScanning);
    if (!s) goto done;
    Py_DECREF(s);
  }
  result = NewRef(self->base.fScanState);
done:
  names::FlushOnExit(self);
  Py_DECREF(self);
  return result;
}

PyObject *SP_SaveToInfoCache(SP *self, int skip_dispatch, const SaveToInfoCacheOpt *opt) {
  int can_write = opt && opt->n > 0 ? opt->can_write : 0;
  if (!skip_dispatch) {
    PyObject *ov = Override(self, "SaveToInfoCache", reinterpret_cast<void *>(Py_SaveToInfoCache));
    if (ov) {
      PyObject *r = PyObject_CallOneArg(ov, can_write ? Py_True : Py_False);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (self->base.fScanState != g.kFinishedScanning) Py_RETURN_FALSE;
  PyObject *info = self->fInfo;
  if (!PyObject_TypeCheck(info, g.bf.CBlockFactType)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.bf.CBlockFactType->tp_name,
                 Py_TYPE(info)->tp_name);
    return nullptr;
  }
  _CPerFileInfo *pf = PerFileOf(self);
  if (!pf) return nullptr;
  Py_INCREF(info);
  PyObject *result = nullptr;
  PyObject *incomplete_set = NewRef(pf->fIncompleteScopeSet);
  PyObject *cache = NewRef(pf->fInfoCache);
  if (incomplete_set != Py_None) {
    int rc = reinterpret_cast<blockfact::CBlockFact *>(info)->incomplete
                 ? PySet_Add(incomplete_set, self->base.fScopeName)
                 : PySet_Discard(incomplete_set, self->base.fScopeName);
    if (rc < 0) goto done;
  }
  if (!PyObject_TypeCheck(cache, g.bf.CInfoCacheType)) {
    PyObject *m = PyObject_GetAttrString(cache, "AddBlockFact");
    if (m) {
      result = PyObject_CallFunctionObjArgs(m, info, can_write ? Py_True : Py_False, nullptr);
      Py_DECREF(m);
    }
    goto done;
  }
  {
    auto *ic = reinterpret_cast<blockfact::CInfoCache *>(cache);
    blockfact::CInfoCache_AddBlockFact_opt o{1, can_write};
    int r = blockfact::InfoCacheVtab(ic)->AddBlockFact(ic, info, 0, &o);
    if (r == -2 || (r < 0 && PyErr_Occurred())) goto done;
    result = PyBool_FromLong(r > 0);
  }
done:
  Py_DECREF(cache);
  Py_DECREF(incomplete_set);
  Py_DECREF(info);
  return result;
}

// ---------------------------------------------------------------------------
// Python-visible forms

int TimeArg(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, double *t) {
  static const char *const kw[] = {"end_time", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, 1, 1, a) < 0) return -1;
  return tvb::AsDouble(a[0], t);
}

PyObject *StepBool(int r) {
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_Scan(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (TimeArg("Scan", args, nargs, kwnames, &t) < 0) return nullptr;
  SP *self = Self(o);
  return VT(self)->base.base.Scan(reinterpret_cast<CScanner *>(self), t, 1);
}
PyObject *Py_GetAnalysis(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (TimeArg("__GetAnalysis", args, nargs, kwnames, &t) < 0) return nullptr;
  return StepBool(VT(Self(o))->__GetAnalysis(Self(o), t, 1));
}
PyObject *Py_CB_LogicalCacheModified(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical_cache", "delta", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_CB_LogicalCacheModified", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return VT(Self(o))->_CB_LogicalCacheModified(Self(o), a[0], a[1], 1);
}
PyObject *Py_GetScopeDef(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (TimeArg("__GetScopeDef", args, nargs, kwnames, &t) < 0) return nullptr;
  return StepBool(VT(Self(o))->__GetScopeDef(Self(o), t, 1));
}
PyObject *Py_FindDecoratorLogicals(PyObject *o, PyObject *) {
  return VT(Self(o))->_FindDecoratorLogicals(Self(o), 1);
}
PyObject *Py_GetBody(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (TimeArg("_GetBody", args, nargs, kwnames, &t) < 0) return nullptr;
  return StepBool(VT(Self(o))->_GetBody(Self(o), t, 1));
}
PyObject *Py_ScanBodyLogicals(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  double t;
  if (TimeArg("__ScanBodyLogicals", args, nargs, kwnames, &t) < 0) return nullptr;
  return StepBool(VT(Self(o))->__ScanBodyLogicals(Self(o), t, 1));
}
PyObject *Py_SaveToInfoCache(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"can_write", nullptr};
  PyObject *a[1] = {nullptr};
  if (tvb::ParseArgs("SaveToInfoCache", args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  SaveToInfoCacheOpt opt{0, 0};
  if (a[0]) {
    int t = PyObject_IsTrue(a[0]);
    if (t < 0) return nullptr;
    opt = {1, t};
  }
  return VT(Self(o))->SaveToInfoCache(Self(o), 1, &opt);
}

// ---------------------------------------------------------------------------
// Pickling: (restore function, (class, state)). The state holds the base
// fields, then the scanner's own in declaration order; a scan state is kept
// as its index among the five states and the two marker objects as flags,
// so that a restored scanner compares them by identity as before.

constexpr int kStateFields = 5 + 24 + 1;

PyObject *const *States() {
  static PyObject *states[5];
  states[0] = g.kReadyToScan;
  states[1] = g.kWaitingForData;
  states[2] = g.kFinishedScanning;
  states[3] = g.kTimedOut;
  states[4] = g.kScanAbandoned;
  return states;
}

PyObject *SP_reduce(PyObject *o, PyObject *) {
  SP *s = Self(o);
  if (names::Flush(s) < 0) return nullptr;
  _CScannerBase *b = &s->base;
  PyObject *state = b->fScanState;
  PyObject *const *states = States();
  PyObject *state_index = nullptr;
  for (int i = 0; i < 5; i++)
    if (state == states[i]) state_index = PyLong_FromLong(i);
  if (!state_index) state_index = NewRef(state ? state : Py_None);
  if (PyErr_Occurred()) return nullptr;
  long markers = (s->fScopeDef == g.kNotLookedUpSpan ? 1 : 0) | (s->fContainingClassDef == g.kNotLookedUpSpan ? 2 : 0) |
                 (s->__fAnalysis == g.kNotFetched ? 4 : 0);
  auto unmark = [](PyObject *v, long bit, long m) { return (m & bit) || !v ? Py_None : v; };
  PyObject *t = Py_BuildValue(
      "(NOOOO" "OOiOOOOOOinOnOOOiiOOOOOi" "l)", state_index, b->fLocation, b->fScopeName, b->fScanName, b->_fLog,
      unmark(s->fScopeDef, 1, markers), unmark(s->fContainingClassDef, 2, markers), s->fFileDoesntExist, s->fInfo,
      s->_fInSimpleConditional, s->fPerFileInfo, unmark(s->__fAnalysis, 4, markers), s->fBody,
      s->fDecoratorLogicals, s->fIsAsyncDef, s->__fNotParsedCount, s->__fSelfDotName, s->__fLogicalIndex,
      s->__fTypeEquivs, s->__fInstTypeEquivs, s->__fDomains, s->__fBodyLogicalsScanned, s->__fScopeDefScanned,
      s->__fFirstNameSet, s->__fFirstNameGet, s->__fFirstAttribSet, s->__fFirstTypeHintSet, s->_fStackItem,
      s->_fNotFound, markers);
  if (!t) return nullptr;
  return Reduce(o, "_RestoreCSingleScopePrimaryScanner", t);
}

int CheckRestored(PyObject *v, PyTypeObject *t, const char *what) {
  if (v == Py_None || PyObject_TypeCheck(v, t)) return 0;
  PyErr_Format(PyExc_TypeError, "Restored %s must be %.200s or None, not %.200s", what, t->tp_name,
               Py_TYPE(v)->tp_name);
  return -1;
}

int FlagOf(PyObject *v, int *out) {
  int t = PyObject_IsTrue(v);
  if (t < 0) return -1;
  *out = t;
  return 0;
}

PyObject *SP_setstate(PyObject *o, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != kStateFields) {
    PyErr_Format(PyExc_TypeError, "CSingleScopePrimaryScanner state must be a tuple of %d items", kStateFields);
    return nullptr;
  }
  PyObject *const *v = &PyTuple_GET_ITEM(state, 0);
  long markers = PyLong_AsLong(v[29]);
  if (markers == -1 && PyErr_Occurred()) return nullptr;
  PyObject *scan_state = v[0];
  if (PyLong_Check(scan_state)) {
    long i = PyLong_AsLong(scan_state);
    if (i < 0 || i > 4) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Restored scan state out of range");
      return nullptr;
    }
    scan_state = States()[i];
  }
  const struct {
    int index;
    PyTypeObject *type;
    const char *name;
  } checks[] = {{2, &PyUnicode_Type, "fScopeName"},
                {3, &PyUnicode_Type, "fScanName"},
                {5, SpanType(), "fScopeDef"},
                {6, SpanType(), "fContainingClassDef"},
                {8, g.bf.CBlockFactType, "fInfo"},
                {9, &PyTuple_Type, "_fInSimpleConditional"},
                {10, &PerFileInfoType, "fPerFileInfo"},
                {12, &PyList_Type, "fBody"},
                {13, &PyList_Type, "fDecoratorLogicals"},
                {16, &PyUnicode_Type, "__fSelfDotName"},
                {18, &PyDict_Type, "__fTypeEquivs"},
                {19, &PyDict_Type, "__fInstTypeEquivs"},
                {20, &PyDict_Type, "__fDomains"},
                {23, &PyDict_Type, "__fFirstNameSet"},
                {24, &PyDict_Type, "__fFirstNameGet"},
                {25, &PyDict_Type, "__fFirstAttribSet"},
                {26, &PyDict_Type, "__fFirstTypeHintSet"},
                {27, &ScopeStackItemType, "_fStackItem"}};
  for (const auto &c : checks)
    if (CheckRestored(v[c.index], c.type, c.name) < 0) return nullptr;
  if (!PyObject_TypeCheck(v[4], quickreach::api.CLoggerType)) {
    PyErr_Format(PyExc_TypeError, "Restored _fLog must be %.200s, not %.200s", quickreach::api.CLoggerType->tp_name,
                 Py_TYPE(v[4])->tp_name);
    return nullptr;
  }
  int missing, is_async, body_done, def_done, not_found;
  if (FlagOf(v[7], &missing) < 0 || FlagOf(v[14], &is_async) < 0 || FlagOf(v[21], &body_done) < 0 ||
      FlagOf(v[22], &def_done) < 0 || FlagOf(v[28], &not_found) < 0)
    return nullptr;
  Py_ssize_t not_parsed = PyNumber_AsSsize_t(v[15], PyExc_OverflowError);
  if (not_parsed == -1 && PyErr_Occurred()) return nullptr;
  Py_ssize_t index = PyNumber_AsSsize_t(v[17], PyExc_OverflowError);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  if (!reinterpret_cast<destroyable::CDestroyable *>(o)->fSignalCatchers) {
    PyObject *signals = Py_BuildValue("[O]", n.scan_state_changed);
    int rc = signals ? destroyable::InitBase(&g.d, o, signals) : -1;
    Py_XDECREF(signals);
    if (rc < 0) return nullptr;
  }
  SP *s = Self(o);
  auto set = [](PyObject *&field, PyObject *value) { Py_XSETREF(field, NewRef(value)); };
  set(s->base.fScanState, scan_state);
  set(s->base.fLocation, v[1]);
  set(s->base.fScopeName, v[2]);
  set(s->base.fScanName, v[3]);
  set(s->base._fLog, v[4]);
  s->base._fScanCalled = 0;
  set(s->fScopeDef, markers & 1 ? g.kNotLookedUpSpan : v[5]);
  set(s->fContainingClassDef, markers & 2 ? g.kNotLookedUpSpan : v[6]);
  s->fFileDoesntExist = missing;
  set(s->fInfo, v[8]);
  set(s->_fInSimpleConditional, v[9]);
  set(s->fPerFileInfo, v[10]);
  set(s->__fAnalysis, markers & 4 ? g.kNotFetched : v[11]);
  set(s->fBody, v[12]);
  set(s->fDecoratorLogicals, v[13]);
  s->fIsAsyncDef = is_async;
  s->__fNotParsedCount = not_parsed;
  set(s->__fSelfDotName, v[16]);
  s->__fLogicalIndex = index;
  set(s->__fTypeEquivs, v[18]);
  set(s->__fInstTypeEquivs, v[19]);
  set(s->__fDomains, v[20]);
  s->__fBodyLogicalsScanned = body_done;
  s->__fScopeDefScanned = def_done;
  set(s->__fFirstNameSet, v[23]);
  set(s->__fFirstNameGet, v[24]);
  set(s->__fFirstAttribSet, v[25]);
  set(s->__fFirstTypeHintSet, v[26]);
  set(s->_fStackItem, v[27]);
  s->_fNotFound = not_found;
  Py_RETURN_NONE;
}

PyObject *Py_RestoreSP(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCSingleScopePrimaryScanner", &CSingleScopePrimaryScannerType);
}

}  // namespace

PyObject *PairNameText(PyObject *raw) { return NameText(raw); }

_CPerFileInfo *PerFileOf(SP *self) {
  PyObject *pf = self->fPerFileInfo;
  if (pf && PyObject_TypeCheck(pf, &PerFileInfoType)) return reinterpret_cast<_CPerFileInfo *>(pf);
  PyErr_Format(PyExc_TypeError, "the scanner has no per-file data (got %.200s): it was never constructed",
               pf ? Py_TYPE(pf)->tp_name : "NULL");
  return nullptr;
}

PyMethodDef kSinglePrimaryScanMethods[] = {
    {"Scan", TVB_FAST(Py_Scan), METH_FASTCALL | METH_KEYWORDS,
     "Scan(end_time): one slice of the scope's scan up to an absolute time; returns a scan state."},
    {"_CSingleScopePrimaryScanner__GetAnalysis", TVB_FAST(Py_GetAnalysis), METH_FASTCALL | METH_KEYWORDS,
     "Fetches the file's analysis object; True when out of time."},
    {"_CB_LogicalCacheModified", TVB_FAST(Py_CB_LogicalCacheModified), METH_FASTCALL | METH_KEYWORDS,
     "Handler of the statement-span cache's \"modified\": wakes a waiting scanner."},
    {"_CSingleScopePrimaryScanner__GetScopeDef", TVB_FAST(Py_GetScopeDef), METH_FASTCALL | METH_KEYWORDS,
     "Looks up the scope's definition, containing class and decorators; True when out of time."},
    {"_FindDecoratorLogicals", Py_FindDecoratorLogicals, METH_NOARGS,
     "The decorator spans directly above the scope's definition, in file order."},
    {"_GetBody", TVB_FAST(Py_GetBody), METH_FASTCALL | METH_KEYWORDS,
     "Fetches the scope's body from the body store; True when out of time."},
    {"_CSingleScopePrimaryScanner__ScanBodyLogicals", TVB_FAST(Py_ScanBodyLogicals), METH_FASTCALL | METH_KEYWORDS,
     "Walks the body span by span; True when out of time (the walk resumes at the next span)."},
    {"SaveToInfoCache", TVB_FAST(Py_SaveToInfoCache), METH_FASTCALL | METH_KEYWORDS,
     "SaveToInfoCache(can_write=False): stores the finished record; False before the scan finished."},
    {"__reduce__", SP_reduce, METH_NOARGS, nullptr},
    {"__setstate__", SP_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kPrimaryRestoreFunctions[] = {
    {"_RestoreCSingleScopePrimaryScanner", TVB_FAST(Py_RestoreSP), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

int InitSinglePrimaryScan() {
  gSinglePrimaryVtab.base.base.Scan = SP_Scan;
  gSinglePrimaryVtab.__GetAnalysis = SP_GetAnalysis;
  gSinglePrimaryVtab._CB_LogicalCacheModified = SP_CB_LogicalCacheModified;
  gSinglePrimaryVtab.__GetScopeDef = SP_GetScopeDef;
  gSinglePrimaryVtab._FindDecoratorLogicals = SP_FindDecoratorLogicals;
  gSinglePrimaryVtab._GetBody = SP_GetBody;
  gSinglePrimaryVtab.__ScanBodyLogicals = SP_ScanBodyLogicals;
  gSinglePrimaryVtab.SaveToInfoCache = SP_SaveToInfoCache;
  return 0;
}

}  // namespace blockreader::impl
