// CBlockTextStore (bodies of any scope of any file, kept until the scope
// changes) and _CPerFileInfo (what every scan of one file shares).
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"

namespace blockreader::impl {

// Implements two Python types in C++: a store that hands out the list of logical spans making up a
// scope's body, and a record of what the scans of one file share. A body request goes first to the
// scope-dependent cache under the key (location, scope name); on a miss the body is computed from
// the file's analysis by a scope body finder and then stored. The per-file record is filled from
// the analysis manager when it is constructed, while the analysis object and the edited line are
// fetched on first use and remembered. Native callers go through the two method tables and Python
// callers through the Py_ wrappers, and both reach the same S_ and P_ functions. InitStoreType and
// InitPerFileType fill the tables and type slots, so they have to run before any instance is
// created.
CBlockTextStoreVtab gStoreVtab;
_CPerFileInfoVtab gPerFileVtab;
// Only the name and instance size are set statically; the base type comes from g.d, which is known
// only at run time, so InitStoreType sets it with the remaining slots.
PyTypeObject CBlockTextStoreType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader.CBlockTextStore",
                                    sizeof(CBlockTextStore)};
PyTypeObject PerFileInfoType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader._CPerFileInfo",
                                sizeof(_CPerFileInfo)};

PyObject *GetSingletons() { return PyObject_CallMethodNoArgs(g.singletonMod, n.GetSingletons); }

// Returns a new reference that may be None, which callers must tell apart from null with an
// exception set. The function is looked up on the module at each call, so a replacement installed
// there takes effect.
PyObject *GetAnalysisForLoc(PyObject *loc) {
  PyObject *fn = PyObject_GetAttr(g.utilsMod, n.GetAnalysisForLoc);
  if (!fn) return nullptr;
  PyObject *r = PyObject_CallOneArg(fn, loc);
  Py_DECREF(fn);
  return r;
}

namespace {

using Store = CBlockTextStore;

// ---------------------------------------------------------------------------
// CBlockTextStore

blockfact::CScopeDependantCache *CacheOf(Store *self) {
  // The field holds None until Store_init has run and again after Store_clear, so the type is
  // checked before the cast. The error raised is the one Python would give for calling
  // LookupInCache on such an object. The returned pointer is borrowed from self.
  PyObject *c = self->_fScopeDependantCache;
  if (!PyObject_TypeCheck(c, g.bf.CScopeDependantCacheType)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'LookupInCache'", Py_TYPE(c)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<blockfact::CScopeDependantCache *>(c);
}

// Builds a new list and leaves the input as it is, so a body that came from the cache can be
// filtered without changing the cached one. IsComment is three-way: negative is an error, zero
// keeps the span, positive drops it.
PyObject *S_StripComments(Store *, PyObject *logical_list, int) {
  PyObject *seq = PySequence_Fast(logical_list, "logical_list must be a sequence");
  if (!seq) return nullptr;
  PyObject *result = PyList_New(0);
  // The size is read again on each pass, because for a list PySequence_Fast returns the list
  // itself and IsComment might run code that changes it. A null result, from a failed allocation
  // or a failed step, ends the loop.
  for (Py_ssize_t i = 0; result && i < PySequence_Fast_GET_SIZE(seq); i++) {
    // An own reference keeps the span alive through IsComment and the append even if the list
    // drops it meanwhile.
    PyObject *s = NewRef(PySequence_Fast_GET_ITEM(seq, i));
    int c = IsComment(s);
    if (c < 0 || (!c && PyList_Append(result, s) < 0)) Py_CLEAR(result);
    Py_DECREF(s);
  }
  Py_DECREF(seq);
  return result;
}

// Returns what AddToCache returns, or null with an exception. Each step runs only if the one
// before it succeeded, so one cleanup path serves success and failure alike.
PyObject *S_SetScopeBodyInCache(Store *self, PyObject *loc, PyObject *scope_name, PyObject *body, int) {
  // Holds self for the whole call, since the cache code could release the last outside reference
  // to the store.
  Py_INCREF(self);
  PyObject *r = nullptr;
  blockfact::CScopeDependantCache *cache = CacheOf(self);
  PyObject *key = cache ? PyTuple_Pack(2, loc, scope_name) : nullptr;
  // The entry depends on one scope, its own: the dependency list contains just the key tuple (loc,
  // scope_name).
  PyObject *deps = key ? Py_BuildValue("[O]", key) : nullptr;
  if (deps) {
    // The cache gets its own reference because self's field may be replaced while the call is
    // running.
    Py_INCREF(cache);
    r = cache->vtab->AddToCache(cache, key, body, deps, 0);
    Py_DECREF(cache);
  }
  Py_XDECREF(deps);
  Py_XDECREF(key);
  Py_DECREF(self);
  return r;
}

// Calls a method by name; a new reference or null.
PyObject *CallMethod(PyObject *o, PyObject *name, PyObject *arg = nullptr) {
  return arg ? PyObject_CallMethodOneArg(o, name, arg) : PyObject_CallMethodNoArgs(o, name);
}

// Computes a body without touching the store. The outcome is the body, None when the file has no
// ready analysis or the scope cannot be matched to the span list, or null with an exception.
// Except for the early return of a null or None analysis, paths leave through done, where all the
// objects taken so far are released.
PyObject *S_FindScope(Store *, PyObject *loc, PyObject *scope_name, int) {
  PyObject *ana = GetAnalysisForLoc(loc);
  if (!ana || ana == Py_None) return ana;
  PyObject *result = nullptr, *cache = nullptr, *list = nullptr, *def = nullptr, *finder = nullptr;
  // A root of -1 stands for the module scope and is what the finder gets when no definition is
  // looked up. The variables are declared before the first goto, since C++ forbids jumping past an
  // initialization into its scope; the inner braces serve the same purpose.
  Py_ssize_t root = -1;
  int ready;
  {
    // The analysis has to be brought up to date from its cache before the logical list is read. A
    // false answer means it is not ready, which is reported as None and not as an error.
    PyObject *r = CallMethod(ana, n.UpdateFromCache);
    if (!r) goto done;
    ready = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (ready < 0) goto done;
    if (!ready) {
      result = NewRef(Py_None);
      goto done;
    }
  }
  cache = PyObject_GetAttr(ana, n.fLogicalCache);
  list = cache ? PyObject_GetAttr(cache, n._fLogicalList) : nullptr;
  if (!list) goto done;
  {
    // Only a str of length zero selects the module scope; any other value, including a non-string,
    // goes to the definition lookup.
    int module = PyUnicode_Check(scope_name) && PyUnicode_GET_LENGTH(scope_name) == 0;
    if (!module) {
      def = CallMethod(ana, n._GetScopeDefForFullName, scope_name);
      if (!def) goto done;
      if (def == Py_None) {
        result = NewRef(Py_None);
        goto done;
      }
      // The definition's first line is turned into an index into the logical list, which is the
      // form in which the finder takes its root.
      PyObject *line = PyObject_GetAttr(def, n.fFirstLine);
      PyObject *idx = line ? CallMethod(cache, n._IndexForLineno, line) : nullptr;
      Py_XDECREF(line);
      if (!idx) goto done;
      root = PyLong_AsSsize_t(idx);
      Py_DECREF(idx);
      // -1 is both a possible index and the error value of PyLong_AsSsize_t, so the exception
      // state decides. A genuine -1 fails the range check below and gives None, and so is not
      // mistaken for the module root.
      if (root == -1 && PyErr_Occurred()) goto done;
      Py_ssize_t len = PyObject_Length(list);
      if (len < 0) goto done;
      if (root < 0 || root >= len) {
        result = NewRef(Py_None);
        goto done;
      }
      PyObject *at = PySequence_GetItem(list, root);
      if (!at) goto done;
      Py_DECREF(at);
      // Compares identity, not equality: the span at the computed index must be the very object
      // the scope lookup returned. If the lookup gave a span that is not in this list, walking
      // from that index would collect the body of something else, so the answer is None.
      if (at != def) {
        result = NewRef(Py_None);
        goto done;
      }
    }
  }
  {
    PyObject *args = Py_BuildValue("(OnO)", list, root, Py_True);
    finder = args ? PyObject_Call(reinterpret_cast<PyObject *>(&ScopeBodyFinderType), args, nullptr) : nullptr;
    Py_XDECREF(args);
    if (!finder) goto done;
    _CScopeBodyFinder *f = reinterpret_cast<_CScopeBodyFinder *>(finder);
    // The walk has to finish before the completed body can be popped; if it fails, result stays
    // null and the exception is kept.
    PyObject *r = gFinderVtab.ProcessUntilEnd(f, 0);
    if (r) {
      Py_DECREF(r);
      result = gFinderVtab.PopCompletedScopeBody(f, 0);
    }
    // The finder is destroyed whether or not the walk succeeded.
    PyObject *exc_type, *exc, *tb;
    // The walk's exception is set aside because destroy must not run with one pending and could
    // overwrite it.
    PyErr_Fetch(&exc_type, &exc, &tb);
    PyObject *d = f->base.vtab->destroy(&f->base, 0);
    // When the walk succeeded but destroy failed, the body is dropped and destroy's exception is
    // left set for the caller. When both failed, the else branch clears the later exception and
    // restores the walk's own.
    if (!d && result) {
      Py_CLEAR(result);
      Py_XDECREF(exc_type);
      Py_XDECREF(exc);
      Py_XDECREF(tb);
    } else {
      Py_XDECREF(d);
      if (!d) PyErr_Clear();
      PyErr_Restore(exc_type, exc, tb);
    }
  }
done:
  Py_XDECREF(finder);
  Py_XDECREF(def);
  Py_XDECREF(list);
  Py_XDECREF(cache);
  Py_DECREF(ana);
  return result;
}

// The cache holds bodies with their comments, and stripping is done on the way out, so one entry
// serves both kinds of request. With include_comments set, the caller gets the same list object
// that the lookup or the computation produced, so changing it may change what others see.
PyObject *S_GetBody(Store *self, PyObject *loc, PyObject *scope_name, int, const GetBodyOpt *opt) {
  // n counts the optional arguments given, in order: n = 1 supplies include_comments and leaves
  // create at 1, while a null opt leaves both at 1.
  int include_comments = (opt && opt->n >= 1) ? opt->include_comments : 1;
  int create = (opt && opt->n >= 2) ? opt->create : 1;
  blockfact::CScopeDependantCache *cache = CacheOf(self);
  if (!cache) return nullptr;
  PyObject *key = PyTuple_Pack(2, loc, scope_name);
  if (!key) return nullptr;
  Py_INCREF(cache);
  PyObject *found = blockfact::LookupInCache(cache, key);
  Py_DECREF(cache);
  Py_DECREF(key);
  if (!found) return nullptr;
  PyObject *body = nullptr;
  // A lookup answers with a pair whose first item is the body. The shape is checked because the
  // unchecked tuple macro below would read out of bounds on anything else.
  if (PyTuple_Check(found) && PyTuple_GET_SIZE(found) == 2) {
    body = NewRef(PyTuple_GET_ITEM(found, 0));
  } else {
    PyErr_SetString(PyExc_TypeError, "LookupInCache returned no (value, scopes) pair");
  }
  Py_DECREF(found);
  if (!body) return nullptr;
  // None in the value position means a miss. With create off the answer is then None, and no
  // analysis is fetched.
  if (body == Py_None) {
    Py_DECREF(body);
    if (!create) Py_RETURN_NONE;
    body = S_FindScope(self, loc, scope_name, 0);
    // A None result is returned without being stored, so a scope that could not be found is looked
    // up again at the next request, when the analysis may have become ready.
    if (!body || body == Py_None) return body;
    // If storing fails the computed body is discarded too, so the caller sees the exception and
    // not a body that was not kept.
    PyObject *r = S_SetScopeBodyInCache(self, loc, scope_name, body, 0);
    if (!r) {
      Py_DECREF(body);
      return nullptr;
    }
    Py_DECREF(r);
  }
  // Py_SETREF releases the old body only after the new value has been computed, so S_StripComments
  // works on a live list. If it fails, body becomes null and is returned with the exception.
  if (!include_comments) Py_SETREF(body, S_StripComments(self, body, 0));
  return body;
}

PyObject *Py_GetBody(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "include_comments", "create", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("GetBody", args, nargs, kwnames, kw, 2, 4, a) < 0) return nullptr;
  // n is 2 from the start because both members already hold their defaults; arguments left out by
  // the caller simply leave them unchanged.
  GetBodyOpt opt = {2, 1, 1};
  if (a[2] && (opt.include_comments = PyObject_IsTrue(a[2])) < 0) return nullptr;
  if (a[3] && (opt.create = PyObject_IsTrue(a[3])) < 0) return nullptr;
  return S_GetBody(reinterpret_cast<Store *>(self), a[0], a[1], 1, &opt);
}

PyObject *Py_SetScopeBodyInCache(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "body", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("SetScopeBodyInCache", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return S_SetScopeBodyInCache(reinterpret_cast<Store *>(self), a[0], a[1], a[2], 1);
}

PyObject *Py_FindScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_FindScope", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return S_FindScope(reinterpret_cast<Store *>(self), a[0], a[1], 1);
}

PyObject *Py_StripComments(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_StripComments", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return S_StripComments(reinterpret_cast<Store *>(self), a[0], 1);
}

// Passes destruction on to the value cache; a store whose cache is still None has nothing to
// destroy and succeeds. The field itself is not reset here.
PyObject *Py_Store_destroy_impl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_destroy_impl", nargs, kwnames) < 0) return nullptr;
  PyObject *c = NewRef(reinterpret_cast<Store *>(self)->_fScopeDependantCache);
  PyObject *r = c == Py_None ? NewRef(Py_None) : CallMethod(c, n.destroy);
  Py_DECREF(c);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// The pickled state is a tuple of one item, the cache, which is the shape Store_setstate insists
// on.
PyObject *Store_reduce(PyObject *o, PyObject *) {
  return Reduce(o, "_RestoreCBlockTextStore", PyTuple_Pack(1, reinterpret_cast<Store *>(o)->_fScopeDependantCache));
}

// Restoring takes the place of Store_init: the base part is set up by InitRestoredBase and the
// cache comes from the state. The state is checked before anything is changed, so a bad one leaves
// the object as it was.
PyObject *Store_setstate(PyObject *o, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 1 ||
      !PyObject_TypeCheck(PyTuple_GET_ITEM(state, 0), g.bf.CScopeDependantCacheType)) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CBlockTextStore");
    return nullptr;
  }
  if (InitRestoredBase(o) < 0) return nullptr;
  Py_XSETREF(reinterpret_cast<Store *>(o)->_fScopeDependantCache, NewRef(PyTuple_GET_ITEM(state, 0)));
  Py_RETURN_NONE;
}

#define FAST(name, pyname, doc) {pyname, TVB_FAST(name), METH_FASTCALL | METH_KEYWORDS, doc}
PyMethodDef kStoreMethods[] = {
    {"__reduce__", Store_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Store_setstate, METH_O, nullptr},
    FAST(Py_GetBody, "GetBody",
         "GetBody(loc, scope_name, include_comments=True, create=True): the body of a scope, or None."),
    FAST(Py_SetScopeBodyInCache, "SetScopeBodyInCache", "Stores the body of a scope."),
    FAST(Py_FindScope, "_FindScope", "The body computed from the file's analysis, or None; not stored."),
    FAST(Py_StripComments, "_StripComments", "A new list of the spans that are not comments."),
    FAST(Py_Store_destroy_impl, "_destroy_impl", "Destroys the value cache."),
    {nullptr, nullptr, 0, nullptr}};
PyMemberDef kStoreMembers[] = {
    {"_fScopeDependantCache", T_OBJECT, offsetof(Store, _fScopeDependantCache), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyObject *Store_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Store *self = reinterpret_cast<Store *>(o);
  self->base.vtab = &gStoreVtab.base;
  // None instead of null lets CacheOf check the type of the field even if __init__ has not run.
  self->_fScopeDependantCache = NewRef(Py_None);
  return o;
}

int Store_init(PyObject *o, PyObject *args, PyObject *kwds) {
  if (tvb::ParseTupleArgs("CBlockTextStore", args, kwds, nullptr, 0, 0, nullptr) < 0) return -1;
  // The empty list tells the base initializer that this class declares no signals of its own.
  PyObject *no_signals = PyList_New(0);
  if (!no_signals) return -1;
  int rc = destroyable::InitBase(&g.d, o, no_signals);
  Py_DECREF(no_signals);
  if (rc < 0) return -1;
  // The size is read as an attribute of the object, so a missing kCacheSize makes construction
  // fail with an AttributeError.
  PyObject *size = PyObject_GetAttr(o, n.kCacheSize);
  if (!size) return -1;
  PyObject *cache = PyObject_CallFunction(reinterpret_cast<PyObject *>(g.bf.CScopeDependantCacheType), "sO",
                                          "_fScopeDependantCache", size);
  Py_DECREF(size);
  if (!cache) return -1;
  Py_SETREF(reinterpret_cast<Store *>(o)->_fScopeDependantCache, cache);
  return 0;
}

int Store_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<Store *>(o)->_fScopeDependantCache);
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

int Store_clear(PyObject *o) {
  // Py_XSETREF takes over a reference, hence the increment first. The field goes back to None, not
  // null, because methods may still be called on the object after the collector has cleared it.
  Py_INCREF(Py_None);
  Py_XSETREF(reinterpret_cast<Store *>(o)->_fScopeDependantCache, Py_None);
  return destroyable::ClearBase(&g.d, o);
}

void Store_dealloc(PyObject *o) {
  // Untracking comes first so that the garbage collector cannot traverse the object while its
  // fields are being released.
  PyObject_GC_UnTrack(o);
  Py_CLEAR(reinterpret_cast<Store *>(o)->_fScopeDependantCache);
  destroyable::DeallocBase(&g.d, o);
}

// ---------------------------------------------------------------------------
// _CPerFileInfo

using PerFile = _CPerFileInfo;

PyObject *P_GetAnalysis(PerFile *self, int) {
  // The flag, not the field, tells whether a fetch has taken place, since None is a valid outcome
  // and is remembered like any other.
  if (self->_fAttemptedToGetAnalysis) return NewRef(self->_fAnalysis);
  Py_INCREF(self);
  PyObject *loc = NewRef(self->fLocation);
  PyObject *ana = GetAnalysisForLoc(loc);
  Py_DECREF(loc);
  // Only a fetch that returned something sets the flag. One that raised leaves it at 0, so the
  // next call tries again.
  if (ana) {
    Py_SETREF(self->_fAnalysis, NewRef(ana));
    self->_fAttemptedToGetAnalysis = 1;
  }
  Py_DECREF(self);
  return ana;
}

// Keeps the cached line current between calls, which is what allows P_GetActiveEditLineno to skip
// the analysis once connected. The first argument, the analysis object, is ignored.
PyObject *P_CB_ActiveEditLinenoChanged(PerFile *self, PyObject *, PyObject *lineno, int) {
  int v;
  if (tvb::AsInt(lineno, &v) < 0) return nullptr;
  self->_fActiveEditLineno = v;
  Py_RETURN_NONE;
}

// Returns -1 both when there is no analysis and on failure, so callers must look at PyErr_Occurred
// to tell them apart. The first successful call connects the handler and reads the current line;
// later calls return the field the handler maintains.
int P_GetActiveEditLineno(PerFile *self, int) {
  if (self->_fConnectedToActiveLinenoSignal) return self->_fActiveEditLineno;
  Py_INCREF(self);
  int result = -1;
  PyObject *ana = gPerFileVtab.GetAnalysis(self, 0);
  if (ana && ana != Py_None) {
    // The handler is taken as a bound Python method, because the analysis object calls it through
    // Python.
    PyObject *cb = PyObject_GetAttr(reinterpret_cast<PyObject *>(self), n._CB_ActiveEditLinenoChanged);
    PyObject *r = nullptr;
    if (cb) {
      PyObject *args[4] = {ana, n.active_edit_lineno_changed, cb, reinterpret_cast<PyObject *>(self)};
      // In a vectorcall method call the first array item is the receiver, so the count of 4 covers
      // ana and three real arguments. The offset flag lets the callee overwrite that first slot
      // temporarily, which a local array permits.
      r = PyObject_VectorcallMethod(n.connect_while_alive, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
      Py_DECREF(cb);
    }
    PyObject *line = r ? PyObject_GetAttr(ana, n.fActiveEditLineno) : nullptr;
    Py_XDECREF(r);
    int v;
    if (line && tvb::AsInt(line, &v) == 0) {
      self->_fActiveEditLineno = v;
      // Set only after the line has been read and converted, so the fast path at the top does not
      // return a value that was not fetched.
      self->_fConnectedToActiveLinenoSignal = 1;
      result = v;
    }
    Py_XDECREF(line);
  }
  Py_XDECREF(ana);
  Py_DECREF(self);
  return result;
}

PyObject *Py_GetAnalysis(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetAnalysis", nargs, kwnames) < 0) return nullptr;
  return P_GetAnalysis(reinterpret_cast<PerFile *>(self), 1);
}

PyObject *Py_GetActiveEditLineno(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetActiveEditLineno", nargs, kwnames) < 0) return nullptr;
  int v = P_GetActiveEditLineno(reinterpret_cast<PerFile *>(self), 1);
  // -1 alone is a normal answer meaning no line, so it becomes a Python error only when an
  // exception is pending.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

PyObject *Py_CB_ActiveEditLinenoChanged(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"ana", "lineno", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_CB_ActiveEditLinenoChanged", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return P_CB_ActiveEditLinenoChanged(reinterpret_cast<PerFile *>(self), a[0], a[1], 1);
}

PyMethodDef kPerFileMethods[] = {
    FAST(Py_GetAnalysis, "GetAnalysis", "The file's analysis object, or None (fetched once)."),
    FAST(Py_GetActiveEditLineno, "GetActiveEditLineno", "The line being edited in the file, or -1."),
    FAST(Py_CB_ActiveEditLinenoChanged, "_CB_ActiveEditLinenoChanged",
         "Handler of the analysis object's \"active-edit-lineno-changed\"."),
    {nullptr, nullptr, 0, nullptr}};
#undef FAST

PyObject *Get_PyiFile(PyObject *o, void *) { return PyBool_FromLong(reinterpret_cast<PerFile *>(o)->fPyiFile); }

PyMemberDef kPerFileMembers[] = {
    {"fIncompleteScopeSet", T_OBJECT, offsetof(PerFile, fIncompleteScopeSet), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};
PyGetSetDef kPerFileGetSets[] = {{"fPyiFile", Get_PyiFile, nullptr, nullptr, nullptr},
                                 {nullptr, nullptr, nullptr, nullptr, nullptr}};

#define PF_OFF(f) static_cast<Py_ssize_t>(offsetof(PerFile, f))
// Offsets of the object fields, ended by 0, which cannot be a real entry because the base comes
// first in the struct. Construction, traversal, clearing and deallocation all loop over this
// table, so a new PyObject field must be added here or the collector will miss it and its
// reference will leak.
const Py_ssize_t kPerFileFields[] = {PF_OFF(fLocation),       PF_OFF(fInfoCache),         PF_OFF(fAstAnalyzer),
                                     PF_OFF(fPGenAnalyzer),   PF_OFF(fPrimaryScanName),   PF_OFF(fBlockTextStore),
                                     PF_OFF(_fAnalysis),      PF_OFF(fMatchedDiskMTime),  PF_OFF(fIncompleteScopeSet),
                                     0};
#undef PF_OFF

PyObject *PerFile_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  PerFile *self = reinterpret_cast<PerFile *>(o);
  self->base.vtab = &gPerFileVtab.base;
  FieldsToNone(o, kPerFileFields);
  self->_fActiveEditLineno = -1;
  return o;
}

// Reads a manager attribute that must be an instance of `type` or None.
PyObject *TypedAttr(PyObject *mgr, PyObject *name, PyTypeObject *type) {
  PyObject *v = PyObject_GetAttr(mgr, name);
  if (!v || v == Py_None || PyObject_TypeCheck(v, type)) return v;
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", type->tp_name, Py_TYPE(v)->tp_name);
  Py_DECREF(v);
  return nullptr;
}

int PerFile_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"loc", "incomplete_scope_set", nullptr};
  PyObject *a[2];
  if (tvb::ParseTupleArgs("_CPerFileInfo", args, kwds, kw, 1, 2, a) < 0) return -1;
  PyObject *incomplete = a[1] ? a[1] : Py_None;
  // Only an exact set or None is accepted; subclasses of set are refused. The caller's own set
  // object is kept, not a copy, so both sides see later additions.
  if (incomplete != Py_None && !PySet_CheckExact(incomplete)) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'incomplete_scope_set' has incorrect type (expected set, got %.200s)",
                 Py_TYPE(incomplete)->tp_name);
    return -1;
  }
  PyObject *no_signals = PyList_New(0);
  if (!no_signals) return -1;
  int rc = destroyable::InitBase(&g.d, o, no_signals);
  Py_DECREF(no_signals);
  if (rc < 0) return -1;
  PerFile *self = reinterpret_cast<PerFile *>(o);
  PyObject *singletons = GetSingletons();
  PyObject *mgr = singletons ? PyObject_GetAttr(singletons, n.fAnalysisMgr) : nullptr;
  Py_XDECREF(singletons);
  if (!mgr) return -1;
  PyObject *loc = a[0];
  PyObject *info = nullptr, *url = nullptr, *analyzer = nullptr, *scan = nullptr, *store = nullptr;
  rc = -1;
  Py_SETREF(self->fLocation, NewRef(loc));
  info = TypedAttr(mgr, n.fInfoCache, g.bf.CInfoCacheType);
  if (!info) goto done;
  Py_SETREF(self->fInfoCache, NewRef(info));
  url = PyObject_GetAttr(loc, n.fUrl);
  if (!url) goto done;
  {
    // The test ignores case: a URL ending in \"Mod.PYI\" is lowered to \"mod.pyi\" and counts as a
    // stub file. That choice decides which analyzer is requested below.
    PyObject *lower = PyObject_CallMethod(url, "lower", nullptr);
    PyObject *ends = lower ? PyObject_CallMethod(lower, "endswith", "s", ".pyi") : nullptr;
    Py_XDECREF(lower);
    int pyi = ends ? PyObject_IsTrue(ends) : -1;
    Py_XDECREF(ends);
    if (pyi < 0) goto done;
    self->fPyiFile = pyi;
    self->_fForFutureFeatures = 0;
  }
  analyzer = PyObject_GetAttr(mgr, self->fPyiFile ? n.fPyiLogicalAnalyzer : n.fLogicalAnalyzer);
  if (!analyzer) goto done;
  // The analyzer goes into one of two fields according to its type and the other is set to None,
  // so at most one of them is in use and code can pick its path by testing for None.
  if (PyObject_TypeCheck(analyzer, g.pgenAnalyzerType)) {
    Py_SETREF(self->fAstAnalyzer, NewRef(Py_None));
    Py_SETREF(self->fPGenAnalyzer, NewRef(analyzer));
  } else {
    Py_SETREF(self->fAstAnalyzer, NewRef(analyzer));
    Py_SETREF(self->fPGenAnalyzer, NewRef(Py_None));
  }
  scan = PyObject_GetAttr(mgr, n.fPrimaryScanName);
  if (!scan) goto done;
  Py_SETREF(self->fPrimaryScanName, NewRef(scan));
  store = TypedAttr(mgr, n.fBlockTextStore, &CBlockTextStoreType);
  if (!store) goto done;
  Py_SETREF(self->fBlockTextStore, NewRef(store));
  // The remaining state is reset explicitly, so that calling __init__ again on an existing object
  // drops the remembered analysis and edited line.
  Py_SETREF(self->_fAnalysis, NewRef(Py_None));
  self->_fAttemptedToGetAnalysis = 0;
  self->_fConnectedToActiveLinenoSignal = 0;
  self->_fActiveEditLineno = -1;
  Py_SETREF(self->fMatchedDiskMTime, NewRef(Py_None));
  Py_SETREF(self->fIncompleteScopeSet, NewRef(incomplete));
  rc = 0;
done:
  Py_XDECREF(store);
  Py_XDECREF(scan);
  Py_XDECREF(analyzer);
  Py_XDECREF(url);
  Py_XDECREF(info);
  Py_DECREF(mgr);
  return rc;
}

int PerFile_traverse(PyObject *o, visitproc visit, void *arg) {
  if (int r = VisitFields(o, kPerFileFields, visit, arg)) return r;
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

int PerFile_clear(PyObject *o) {
  ClearFields(o, kPerFileFields);
  return destroyable::ClearBase(&g.d, o);
}

void PerFile_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  for (const Py_ssize_t *f = kPerFileFields; *f; f++) Py_CLEAR(FieldAt(o, *f));
  destroyable::DeallocBase(&g.d, o);
}

}  // namespace

// Reads the file with the analyzer that the analysis manager gives for the
// __future__ features the file imports (the span cache's fFutureFeatures):
// in 2.x code print_function makes print a name, unicode_literals the string
// literals unicode. A cache or manager without them leaves the analyzer as
// it is. 0, or -1 with an exception.
int FollowFutureFeatures(_CPerFileInfo *pf, PyObject *cache) {
  // Stub files and files read by the other kind of analyzer are not affected by these features.
  if (pf->fPyiFile || pf->fPGenAnalyzer == Py_None) return 0;
  PyObject *features = PyObject_GetAttrString(cache, "fFutureFeatures");
  if (!features) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  int any = PyObject_IsTrue(features);
  // An empty feature set normally needs no work. If the current analyzer was chosen for features,
  // though, the manager is asked again: after a set with print_function the flag is 1, and once
  // the import is removed the empty set still gets through, fetches a matching analyzer and puts
  // the flag back to 0.
  if (any < 0 || (!any && !pf->_fForFutureFeatures)) {
    Py_DECREF(features);
    return any;
  }
  PyObject *singletons = GetSingletons();
  PyObject *mgr = singletons ? PyObject_GetAttrString(singletons, "fAnalysisMgr") : nullptr;
  Py_XDECREF(singletons);
  PyObject *method = mgr ? PyUnicode_InternFromString("GetLogicalAnalyzerForFeatures") : nullptr;
  PyObject *analyzer = method ? PyObject_CallMethodOneArg(mgr, method, features) : nullptr;
  Py_XDECREF(method);
  Py_XDECREF(mgr);
  Py_DECREF(features);
  if (!analyzer) {
    // A missing attribute counts as a manager without this ability and keeps the current analyzer;
    // other exceptions are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  // Only an analyzer of the expected type is installed, and Py_SETREF takes over the reference.
  // Anything else is released, and both the old analyzer and the flag stay as they were.
  if (PyObject_TypeCheck(analyzer, g.pgenAnalyzerType)) {
    Py_SETREF(pf->fPGenAnalyzer, analyzer);
    pf->_fForFutureFeatures = any;
  } else {
    Py_DECREF(analyzer);
  }
  return 0;
}

int InitStoreType() {
  // The inherited slots are copied by value, so g.d must already be bound when this runs. The
  // class's own slots follow them.
  gStoreVtab.base = *g.d.vtab;
  gStoreVtab.GetBody = S_GetBody;
  gStoreVtab.SetScopeBodyInCache = S_SetScopeBodyInCache;
  gStoreVtab._FindScope = S_FindScope;
  gStoreVtab._StripComments = S_StripComments;
  PyTypeObject &t = CBlockTextStoreType;
  t.tp_base = g.d.type;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "CBlockTextStore(): bodies of the scopes of any file, kept until the scope changes.";
  t.tp_new = Store_new;
  t.tp_init = Store_init;
  t.tp_traverse = Store_traverse;
  t.tp_clear = Store_clear;
  t.tp_dealloc = Store_dealloc;
  t.tp_methods = kStoreMethods;
  t.tp_members = kStoreMembers;
  return 0;
}

int InitPerFileType() {
  // As with the store, the base slots are copied first and need g.d to be bound.
  // P_GetActiveEditLineno calls GetAnalysis through this table, so the table must be filled before
  // that method is used.
  gPerFileVtab.base = *g.d.vtab;
  gPerFileVtab.GetAnalysis = P_GetAnalysis;
  gPerFileVtab.GetActiveEditLineno = P_GetActiveEditLineno;
  gPerFileVtab._CB_ActiveEditLinenoChanged = P_CB_ActiveEditLinenoChanged;
  PyTypeObject &t = PerFileInfoType;
  t.tp_base = g.d.type;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "_CPerFileInfo(loc, incomplete_scope_set=None): what every scan of one file shares.";
  t.tp_new = PerFile_new;
  t.tp_init = PerFile_init;
  t.tp_traverse = PerFile_traverse;
  t.tp_clear = PerFile_clear;
  t.tp_dealloc = PerFile_dealloc;
  t.tp_methods = kPerFileMethods;
  t.tp_members = kPerFileMembers;
  t.tp_getset = kPerFileGetSets;
  return 0;
}

}  // namespace blockreader::impl
