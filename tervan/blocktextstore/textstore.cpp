// CBlockTextStore: def spans and bodies of the scopes of one file, found from
// scope names and indentation and cached by normalized scope name.
#include "tervan/blocktextstore/internal.h"

#include <initializer_list>

namespace blocktextstore::impl {

using Store = CBlockTextStore;

// Finds the def span and the body of a scope in one file's flat list of spans, and caches both by
// scope name. A request works outwards: a body needs its def, and a def is sought by leaf name in
// the parent's body, until the empty name, whose def is None and whose body starts at the first
// span. Large parent bodies are searched through a child index. Native callers enter through
// gStoreVtab, while the Python forms convert arguments and call the same functions. Cached answers
// are not compared with the span list, so after an edit the names concerned must go through Clear.
CBlockTextStoreVtab gStoreVtab;
PyTypeObject CBlockTextStoreType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blocktextstore.CBlockTextStore",
                                    sizeof(CBlockTextStore)};

namespace {

// Declared ahead because the search is mutually recursive: a body asks for its def, and the def
// asks for the body of the parent scope.
PyObject *S_GetBodyOfScope(Store *self, PyObject *scope_name, int, const GetBodyOfScopeOpt *opt);
PyObject *S_Clear(Store *self, int, const ClearOpt *opt);
PyObject *S_GetScopeDef(Store *self, PyObject *scope_name, int);
PyObject *S_FindScopeDef(Store *self, PyObject *scope_name, int);
PyObject *S_FindBodyOfScopeDef(Store *self, PyObject *scope_def, int include_comments, int);

// The cache key of a scope name: the name as str with every part indexed.
PyObject *Normalize(PyObject *scope_name) {
  PyObject *s = textkit::api.AsStr(scope_name, 0, nullptr);
  if (!s) return nullptr;
  // Two spellings that become the same indexed name share one cache entry.
  PyObject *key = g.nf.EnsureScopeNameIndicies(s, 0);
  Py_DECREF(s);
  return key;
}

// A cache field as a dict; AttributeError after _destroy_impl.
PyObject *CacheDict(PyObject *field, const char *attr) {
  // The result is borrowed from the field, so a caller that may run other code while using it must
  // take its own reference, as S_Clear does.
  if (PyDict_Check(field)) return field;
  if (field == Py_None) {
    RaiseNoneAttribute(attr);
  } else {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%.30s'", Py_TYPE(field)->tp_name, attr);
  }
  return nullptr;
}

// Stores `value` under `key` in the cache field (read afresh: a call made
// while the value was built may have destroyed the store).
int Store_(PyObject *field, PyObject *key, PyObject *value) {
  PyObject *d = CacheDict(field, "__setitem__");
  if (!d) return -1;
  return PyDict_SetItem(d, key, value);
}

PyObject *S_GetBodyOfScope(Store *self, PyObject *scope_name, int, const GetBodyOfScopeOpt *opt) {
  // The option counts only when n says that it was given; a null opt or n of 0 means a body
  // without comments.
  int include = (opt && opt->n >= 1) ? opt->include_comments : 0;
  PyObject *key = Normalize(scope_name);
  if (!key) return nullptr;
  PyObject *d = CacheDict(include ? self->_fScopeBodyWithCommentsCache : self->_fBlockTextStore, "get");
  PyObject *body = d ? PyDict_GetItemWithError(d, key) : nullptr;  // borrowed
  if (body) {
    Py_DECREF(key);
    // Hands out the cached list itself and not a copy, so a change made to it by the caller shows
    // in later answers.
    return NewRef(body);
  }
  // Also catches a CacheDict failure above, where d is null and the exception is already set.
  if (PyErr_Occurred()) {
    Py_DECREF(key);
    return nullptr;
  }
  PyObject *def = S_GetScopeDef(self, key, 0);
  // Null means that the def search failed. A def of None is a valid answer and stands for the
  // module scope.
  body = def ? S_FindBodyOfScopeDef(self, def, include, 0) : nullptr;
  Py_XDECREF(def);
  // The field is chosen again here and not taken from d, which may be out of date after the
  // search. If storing fails, the body is dropped and the error returned.
  if (body &&
      Store_(include ? self->_fScopeBodyWithCommentsCache : self->_fBlockTextStore, key, body) < 0)
    Py_CLEAR(body);
  Py_DECREF(key);
  return body;
}

PyObject *S_GetScopeDef(Store *self, PyObject *scope_name, int) {
  PyObject *key = Normalize(scope_name);
  if (!key) return nullptr;
  PyObject *d = CacheDict(self->_fScopeDefCache, "get");
  PyObject *found = d ? PyDict_GetItemWithError(d, key) : nullptr;  // borrowed
  if (found) {
    Py_DECREF(key);
    return NewRef(found);
  }
  if (PyErr_Occurred()) {
    Py_DECREF(key);
    return nullptr;
  }
  found = S_FindScopeDef(self, key, 0);
  // None, the answer for the module scope, is cached like a span. A failed search stores nothing,
  // so the next request searches again.
  if (found && Store_(self->_fScopeDefCache, key, found) < 0) Py_CLEAR(found);
  Py_DECREF(key);
  return found;
}

// A parent body of at least this many spans has its class and def spans
// indexed by local scope name, so that finding each child of a class of
// thousands of methods (or a module of thousands of functions) is a look-up
// and not a pass over the whole body per child.
constexpr Py_ssize_t kIndexedBodyMin = 32;

// The def span of `body` (the cached body without comments of `parent`)
// whose local scope name is `leaf`, through the child index: a new
// reference, or nullptr without an error when the index cannot answer (the
// caller then searches the body itself; so do spans renamed since the index
// was built, and leaves it does not hold). The index of a parent is built
// again when its body is another list, or of another length, than the one
// it was built from.
PyObject *IndexedChild(Store *self, PyObject *parent, PyObject *body, PyObject *leaf) {
  // Only exact str objects have the equality that the dictionary relies on; a subclass may define
  // its own and is left to the search over the body.
  if (!PyUnicode_CheckExact(leaf) || !PyUnicode_CheckExact(parent)) return nullptr;
  if (!self->fChildIndex) {
    self->fChildIndex = PyDict_New();
    if (!self->fChildIndex) return nullptr;
  }
  Py_ssize_t n = PyList_GET_SIZE(body);
  PyObject *index = nullptr;  // borrowed from the entry
  PyObject *entry = PyDict_GetItemWithError(self->fChildIndex, parent);
  if (entry) {
    // An entry is (body, length, index). It holds a reference to the body list, so no other list
    // can take that address while the entry lives, and identity is a sound test. A body grown from
    // 40 to 41 spans fails the length test and is indexed again.
    if (PyTuple_GET_ITEM(entry, 0) == body && PyLong_AsSsize_t(PyTuple_GET_ITEM(entry, 1)) == n)
      index = PyTuple_GET_ITEM(entry, 2);
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  if (!index) {
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject *span = PyList_GET_ITEM(body, i);
      if (!IsSpan(span)) {
        // The search over the body reports it.
        Py_DECREF(d);
        return nullptr;
      }
      PyObject *local = reinterpret_cast<CStmtSpan *>(span)->fLocalScopeName;
      if (local == Py_None) continue;
      if (!PyUnicode_CheckExact(local)) {
        // Compared by its own equality in the search over the body.
        Py_DECREF(d);
        return nullptr;
      }
      // The first span of a name wins, as in the search over the body.
      if (!PyDict_SetDefault(d, local, span)) {
        Py_DECREF(d);
        return nullptr;
      }
    }
    PyObject *len = PyLong_FromSsize_t(n);
    PyObject *fresh = len ? PyTuple_Pack(3, body, len, d) : nullptr;
    Py_XDECREF(len);
    Py_DECREF(d);
    if (!fresh) return nullptr;
    int rc = PyDict_SetItem(self->fChildIndex, parent, fresh);
    index = PyTuple_GET_ITEM(fresh, 2);
    // Keeps the index alive after fresh is released, even when storing the entry failed and fresh
    // was its last owner.
    Py_INCREF(index);
    Py_DECREF(fresh);
    if (rc < 0) {
      Py_DECREF(index);
      return nullptr;
    }
  } else {
    // Matches the reference taken in the other branch, so that one release below serves both.
    Py_INCREF(index);
  }
  PyObject *span = PyDict_GetItemWithError(index, leaf);
  PyObject *found = nullptr;
  if (span) {
    // Still named so (the change finder renames spans in place).
    PyObject *local = reinterpret_cast<CStmtSpan *>(span)->fLocalScopeName;
    // A span renamed since then gives no result and no error, which sends the caller to the full
    // search.
    if (local == leaf || (PyUnicode_CheckExact(local) && PyUnicode_Compare(local, leaf) == 0)) found = NewRef(span);
  }
  Py_DECREF(index);
  // Covers both a failed lookup and a failed string comparison, neither of which shows in its
  // return value alone.
  if (PyErr_Occurred()) Py_CLEAR(found);
  return found;
}

PyObject *S_FindScopeDef(Store *self, PyObject *scope_name, int) {
  PyObject *name = textkit::api.AsStr(scope_name, 0, nullptr);
  if (!name) return nullptr;
  // The empty name is the module scope, which no def opens. This is also where the recursion
  // through parent scopes ends.
  if (name != Py_None && PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 0) {
    Py_DECREF(name);
    Py_RETURN_NONE;
  }
  PyObject *result = nullptr;
  PyObject *parts = g.nf.ParentAndLeafScopeNames(name, 0);
  if (parts) {
    if (!PyTuple_Check(parts) || PyTuple_GET_SIZE(parts) != 2) {
      PyErr_SetString(PyExc_TypeError, "ParentAndLeafScopeNames returned no (parent, leaf) pair");
    } else {
      PyObject *leaf = PyTuple_GET_ITEM(parts, 1);
      // Without options this is the body without comments, the one that the child index is built
      // from. It may recurse through further parents, filling their caches on the way.
      PyObject *body = S_GetBodyOfScope(self, PyTuple_GET_ITEM(parts, 0), 0, nullptr);
      // The cache dictionaries can be reached from Python as members, so an entry need not be a
      // list.
      if (body && !PyList_Check(body)) {
        tvb::RaiseExpected("list", body);
        Py_CLEAR(body);
      }
      if (body) {
        bool failed = false;
        if (PyList_GET_SIZE(body) >= kIndexedBodyMin) {
          result = IndexedChild(self, PyTuple_GET_ITEM(parts, 0), body, leaf);
          // Null without an exception only means that the index had no answer; the loop below then
          // decides.
          if (!result && PyErr_Occurred()) failed = true;
        }
        // The size is read at each step because a comparison may run Python code that shortens the
        // list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(body) && !result && !failed; i++) {
          PyObject *span = PyList_GET_ITEM(body, i);
          if (!IsSpan(span)) {
            RaiseCannotConvertToSpan(span);
            failed = true;
            break;
          }
          PyObject *local = reinterpret_cast<CStmtSpan *>(span)->fLocalScopeName;
          if (local == Py_None) continue;
          // Both objects are held during the comparison, which could otherwise free them. On a
          // match the span's reference becomes the result.
          Py_INCREF(span);
          Py_INCREF(local);
          int eq = PyObject_RichCompareBool(local, leaf, Py_EQ);
          Py_DECREF(local);
          if (eq > 0)
            result = span;
          else
            Py_DECREF(span);
          if (eq < 0) failed = true;
        }
        // Reached without a result only after the whole body was searched without an error, so the
        // scope does not exist. The message quotes the full name, not just the leaf.
        if (!result && !failed) {
          PyObject *r = PyObject_Repr(name);
          if (r) {
            PyObject *msg = PyUnicode_FromFormat("No logical found for scope name: %U", r);
            if (msg) {
              PyErr_SetObject(PyExc_KeyError, msg);
              Py_DECREF(msg);
            }
            Py_DECREF(r);
          }
        }
        Py_DECREF(body);
      }
    }
    Py_DECREF(parts);
  }
  Py_DECREF(name);
  return result;
}

PyObject *S_FindBodyOfScopeDef(Store *self, PyObject *scope_def, int include_comments, int) {
  Py_ssize_t start = 0;
  // For the module scope the search starts at the first span with a limit of -1, which no
  // indentation of 0 or more falls to, so it runs to the end of the list.
  Py_ssize_t scope_indent = -1;
  if (scope_def != Py_None) {
    if (!IsSpan(scope_def)) {
      RaiseCannotConvertToSpan(scope_def);
      return nullptr;
    }
    CStmtSpan *def = reinterpret_cast<CStmtSpan *>(scope_def);
    int opens = IsScopeStart(def);
    if (opens < 0) return nullptr;
    if (!opens) {
      PyObject *r = PyObject_Repr(scope_def);
      if (r) {
        PyErr_Format(PyExc_ValueError, "logical must start a scope: %U", r);
        Py_DECREF(r);
      }
      return nullptr;
    }
    Py_ssize_t at = FindIndexOfLogical(self->_fLogicalList, scope_def);
    // The lookup is replaceable and could return -2 as a value; only a pending exception makes it
    // a failure.
    if (at == -2 && PyErr_Occurred()) return nullptr;
    // A def at position 4 starts the body at 5. A "not found" of -1 becomes 0 and is refused
    // below, so it cannot pass for the module scope.
    start = at + 1;
    if (start <= 0) {
      PyErr_SetString(PyExc_IndexError, "scope defining logical is not in logical list");
      return nullptr;
    }
    scope_indent = def->fIndentLevel;
  }
  PyObject *body = PyList_New(0);
  if (!body) return nullptr;
  // Indentation of the nested class or def whose contents are being skipped; -1 while none is.
  Py_ssize_t nested = -1;
  Py_ssize_t n = ListLen(self->_fLogicalList);
  if (n < 0) {
    Py_DECREF(body);
    return nullptr;
  }
  for (Py_ssize_t i = start; i < n; i++) {
    PyObject *list = self->_fLogicalList;
    // A call made during the search may have shortened the list.
    if (!PyList_Check(list) || i >= PyList_GET_SIZE(list)) break;
    CStmtSpan *span = SpanAt(list, i);
    if (!span) {
      Py_DECREF(body);
      return nullptr;
    }
    int rc = 0;
    // Tested before indentation, so a comment or blank line at the left margin ends neither the
    // scope nor the skipping. When comments are wanted, those inside nested scopes and those just
    // before the closing statement are included too.
    int ws = IsWhitespace(span);
    if (ws < 0) {
      rc = -1;
    } else if (ws) {
      if (include_comments) rc = PyList_Append(body, reinterpret_cast<PyObject *>(span));
    } else {
      Py_ssize_t indent = span->fIndentLevel;
      // The first statement indented no deeper than the def belongs to an outer scope, so the body
      // is complete.
      if (indent <= scope_indent) {
        Py_DECREF(span);
        return body;
      }
      // For a class at 0 followed by a def at 2, two statements at 4, a statement at 2 and one at
      // 0: the def is added and sets nested to 2, both at 4 are skipped, the one at 2 is added and
      // resets nested to -1, and the one at 0 ends the search with two spans.
      if (nested == -1 || indent <= nested) {
        int opens = IsScopeStart(span);
        if (opens < 0) {
          rc = -1;
        } else {
          // A statement that opens no scope resets the skipping, so lines inside an "if" block
          // still count as part of this body.
          nested = opens ? indent : -1;
          rc = PyList_Append(body, reinterpret_cast<PyObject *>(span));
        }
      }
    }
    Py_DECREF(span);
    if (rc < 0) {
      Py_DECREF(body);
      return nullptr;
    }
  }
  return body;
}

PyObject *S_Clear(Store *self, int, const ClearOpt *opt) {
  // Only a missing argument selects the wildcard. An explicit None goes on to the iteration and
  // raises TypeError.
  PyObject *names = (opt && opt->n >= 1 && opt->scope_names) ? opt->scope_names : nullptr;
  PyObject *dflt = nullptr;
  if (!names) {
    dflt = PyTuple_Pack(1, *g.nf.kWildcardScope);
    if (!dflt) return nullptr;
    names = dflt;
  }
  // The argument is iterated, so a single name has to be wrapped in a tuple or list; a bare str
  // would be taken character by character.
  PyObject *it = PyObject_GetIter(names);
  Py_XDECREF(dflt);
  if (!it) return nullptr;
  PyObject *item;
  int rc = 0;
  while (rc == 0 && (item = PyIter_Next(it)) != nullptr) {
    // Converted to str but not normalized, so a name must be given in the indexed form under which
    // it was stored.
    PyObject *name = textkit::api.AsStr(item, 0, nullptr);
    Py_DECREF(item);
    if (!name) {
      rc = -1;
      break;
    }
    int wild = PyObject_RichCompareBool(name, *g.nf.kWildcardScope, Py_EQ);
    if (wild < 0) {
      rc = -1;
    } else if (wild) {
      for (PyObject *field : {self->_fBlockTextStore, self->_fScopeBodyWithCommentsCache, self->_fScopeDefCache}) {
        PyObject *d = CacheDict(field, "clear");
        if (!d) {
          rc = -1;
          break;
        }
        PyDict_Clear(d);
      }
      // The index is derived from cached bodies and goes with them. The names after a wildcard are
      // not visited, as nothing is left to drop.
      Py_CLEAR(self->fChildIndex);
      Py_DECREF(name);
      break;
    } else {
      for (PyObject *field : {self->_fBlockTextStore, self->_fScopeBodyWithCommentsCache, self->_fScopeDefCache}) {
        PyObject *d = CacheDict(field, "pop");
        if (!d) {
          rc = -1;
          break;
        }
        Py_INCREF(d);
        // A name that is not cached is no error. Only this exact key goes: clearing a class leaves
        // the entries of its methods in place.
        int had = PyDict_Contains(d, name);
        if (had > 0) had = PyDict_DelItem(d, name);
        Py_DECREF(d);
        if (had < 0) {
          rc = -1;
          break;
        }
      }
      if (rc == 0 && self->fChildIndex) {
        PyObject *d = self->fChildIndex;
        Py_INCREF(d);
        int had = PyDict_Contains(d, name);
        if (had > 0) had = PyDict_DelItem(d, name);
        Py_DECREF(d);
        if (had < 0) rc = -1;
      }
    }
    Py_DECREF(name);
  }
  Py_DECREF(it);
  // A null from PyIter_Next means either the end or a failure in the iterator, and only the
  // pending exception tells them apart.
  if (rc < 0 || PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms

PyObject *Py_GetBodyOfScope(Store *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", "include_comments", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("GetBodyOfScope", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  GetBodyOfScopeOpt opt = {0, 0};
  // When the argument is left out, n stays 0 and the native default applies.
  if (a[1]) {
    int t = tvb::AsBool(a[1]);
    if (t < 0) return nullptr;
    opt = {1, t};
  }
  return S_GetBodyOfScope(self, a[0], 1, &opt);
}

PyObject *Py_Clear(Store *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_names", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("Clear", args, nargs, kwnames, kw, 0, 1, a) < 0) return nullptr;
  ClearOpt opt = {a[0] ? 1 : 0, a[0]};
  return S_Clear(self, 1, &opt);
}

PyObject *Py_GetScopeDef(Store *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetScopeDef", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return S_GetScopeDef(self, a[0], 1);
}

PyObject *Py_FindScopeDef(Store *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_FindScopeDef", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return S_FindScopeDef(self, a[0], 1);
}

PyObject *Py_FindBodyOfScopeDef(Store *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_def", "include_comments", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_FindBodyOfScopeDef", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // None is let through because it stands for the module scope.
  if (a[0] != Py_None && tvb::CheckArgType(a[0], SpanType(), "scope_def") < 0) return nullptr;
  int t = tvb::AsBool(a[1]);
  if (t < 0) return nullptr;
  return S_FindBodyOfScopeDef(self, a[0], t, 1);
}

PyObject *Py_destroy_impl(Store *self, PyObject *) {
  // The fields become None and not null, so the members stay readable and later cache use raises
  // AttributeError through CacheDict. The span list itself is kept.
  for (PyObject **f : {&self->_fBlockTextStore, &self->_fScopeBodyWithCommentsCache, &self->_fScopeDefCache}) {
    Py_INCREF(Py_None);
    Py_SETREF(*f, Py_None);
  }
  Py_CLEAR(self->fChildIndex);
  Py_RETURN_NONE;
}

#define STORE_METHOD(name, pyname, doc) \
  {pyname, TVB_FAST(Py_##name), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef kStoreMethods[] = {
    STORE_METHOD(GetBodyOfScope, "GetBodyOfScope", "The cached body of a scope, a list of spans."),
    STORE_METHOD(Clear, "Clear", "Drops cached entries by exact name; all of them for the wildcard."),
    STORE_METHOD(GetScopeDef, "GetScopeDef", "The def span of a scope; None for the module scope."),
    STORE_METHOD(FindScopeDef, "_FindScopeDef", "The def span found without the def cache."),
    STORE_METHOD(FindBodyOfScopeDef, "_FindBodyOfScopeDef", "A new body list found without the body caches."),
    {"_destroy_impl", reinterpret_cast<PyCFunction>(Py_destroy_impl), METH_NOARGS, "Drops the three caches."},
    {nullptr, nullptr, 0, nullptr}};

// READONLY stops Python from rebinding a field, but the list and dictionaries behind it can still
// be changed. The child index is not exposed.
#define STORE_OBJ(name) {#name, T_OBJECT, offsetof(CBlockTextStore, name), READONLY, nullptr}
PyMemberDef kStoreMembers[] = {STORE_OBJ(_fLogicalList), STORE_OBJ(_fBlockTextStore),
                               STORE_OBJ(_fScopeBodyWithCommentsCache), STORE_OBJ(_fScopeDefCache),
                               {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Type slots

PyObject *Store_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Store *self = reinterpret_cast<Store *>(o);
  // The base constructor has run by now, so its method table is replaced here for native callers
  // to reach this class's functions.
  self->base.vtab = &gStoreVtab.base;
  // Filled before __init__ runs, so that an object made by __new__ alone has valid members.
  for (PyObject **f :
       {&self->_fLogicalList, &self->_fBlockTextStore, &self->_fScopeBodyWithCommentsCache, &self->_fScopeDefCache})
    *f = NewRef(Py_None);
  self->fChildIndex = nullptr;
  return o;
}

int Store_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"logical_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("CBlockTextStore", args, kwds, kw, 1, 1, a) < 0) return -1;
  if (destroyable::InitBase(&g.d, o, nullptr) < 0) return -1;
  // None or an exact list is accepted, not a list subclass. With None, a body search later fails
  // with TypeError when it asks for the length.
  if (a[0] != Py_None && !PyList_CheckExact(a[0])) {
    tvb::RaiseExpected("list", a[0]);
    return -1;
  }
  Store *self = reinterpret_cast<Store *>(o);
  // The list is shared, not copied, so edits made by its owner are seen by the next uncached
  // search.
  Py_INCREF(a[0]);
  Py_SETREF(self->_fLogicalList, a[0]);
  // Running __init__ again starts with empty caches. The child index may stay: its entries hold
  // the old body lists, which cannot be identical to newly built ones.
  for (PyObject **f : {&self->_fBlockTextStore, &self->_fScopeBodyWithCommentsCache, &self->_fScopeDefCache}) {
    PyObject *d = PyDict_New();
    if (!d) return -1;
    Py_SETREF(*f, d);
  }
  return 0;
}

int Store_traverse(PyObject *o, visitproc visit, void *arg) {
  Store *self = reinterpret_cast<Store *>(o);
  Py_VISIT(self->_fLogicalList);
  Py_VISIT(self->_fBlockTextStore);
  Py_VISIT(self->_fScopeBodyWithCommentsCache);
  Py_VISIT(self->_fScopeDefCache);
  // The index holds body lists and spans of its own, so the cycle collector has to see it as well.
  Py_VISIT(self->fChildIndex);
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

int Store_clear(PyObject *o) {
  Store *self = reinterpret_cast<Store *>(o);
  // None replaces the old values so that code run while a cycle is being broken still finds an
  // object in each field.
  for (PyObject **f :
       {&self->_fLogicalList, &self->_fBlockTextStore, &self->_fScopeBodyWithCommentsCache, &self->_fScopeDefCache}) {
    Py_INCREF(Py_None);
    Py_XSETREF(*f, Py_None);
  }
  Py_CLEAR(self->fChildIndex);
  return destroyable::ClearBase(&g.d, o);
}

void Store_dealloc(PyObject *o) {
  // Untracked first, so that the collector cannot visit the object while its fields are being
  // released.
  PyObject_GC_UnTrack(o);
  Store *self = reinterpret_cast<Store *>(o);
  Py_CLEAR(self->_fLogicalList);
  Py_CLEAR(self->_fBlockTextStore);
  Py_CLEAR(self->_fScopeBodyWithCommentsCache);
  Py_CLEAR(self->_fScopeDefCache);
  Py_CLEAR(self->fChildIndex);
  // Comes last, after the fields of this class have been released.
  destroyable::DeallocBase(&g.d, o);
}

}  // namespace

int InitStoreType() {
  // Copies the base entries first, so the table also serves callers that know only the base class;
  // the entries of this class follow.
  gStoreVtab.base = *g.d.vtab;
  gStoreVtab.GetBodyOfScope = S_GetBodyOfScope;
  gStoreVtab.Clear = S_Clear;
  gStoreVtab.GetScopeDef = S_GetScopeDef;
  gStoreVtab._FindScopeDef = S_FindScopeDef;
  gStoreVtab._FindBodyOfScopeDef = S_FindBodyOfScopeDef;

  PyTypeObject &t = CBlockTextStoreType;
  t.tp_base = g.d.type;
  // Py_TPFLAGS_BASETYPE is not among these flags, which by themselves do not allow subclassing
  // from Python.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "CBlockTextStore(logical_list): def spans and bodies of the scopes of one file's statement spans.";
  t.tp_new = Store_new;
  t.tp_init = Store_init;
  t.tp_traverse = Store_traverse;
  t.tp_clear = Store_clear;
  t.tp_dealloc = Store_dealloc;
  t.tp_methods = kStoreMethods;
  t.tp_members = kStoreMembers;
  return 0;
}

}  // namespace blocktextstore::impl
