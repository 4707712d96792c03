// CChangeFinder: keeps the scope names on a file's statement spans right
// after each edit of the span list, and reports the scopes the edit changed.
#include "tervan/blocktextstore/internal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace blocktextstore::impl {

using Finder = CChangeFinder;

// Names the statement spans of a list by the scope that holds them and collects the names touched
// on the way in three sets. F_FindChanges drives a search. When every span is new, one pass with a
// stack of open scopes names the list from top to bottom. Otherwise the removed and added spans
// yield sorted list indices, and the span at each index is named from the spans above it before a
// forward scan carries the change down to the next index. A dictionary counts same-named
// definitions within a scope, and that count becomes the "|index|" suffix of a local name. The
// sets, the dictionary and the position fields live on the finder for one search, so steps must
// run between F_PrepareForFind and F_Clear, in list order.
CChangeFinderVtab gFinderVtab;
PyTypeObject CChangeFinderType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blocktextstore.CChangeFinder",
                                  sizeof(CChangeFinder)};

namespace {

// ---------------------------------------------------------------------------
// Small helpers

PyObject *AsObj(CStmtSpan *s) { return reinterpret_cast<PyObject *>(s); }

// Adds `item` to a change set field; the set is None between searches.
int SetAdd(PyObject *set, PyObject *item) {
  // A step run outside a search thus ends in an exception and does not lose the change silently.
  if (set == Py_None) return RaiseNoneAttribute("add");
  if (!PySet_Check(set)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'add'", Py_TYPE(set)->tp_name);
    return -1;
  }
  // Hashing the item may run Python code that replaces the field.
  Py_INCREF(set);
  int rc = PySet_Add(set, item);
  Py_DECREF(set);
  return rc;
}

// Adds a definition's full name to the class or the function set by its type.
int AddToDefSet(Finder *self, CStmtSpan *s, PyObject *full, bool function_otherwise) {
  // TypeIsOneOf takes two candidate types; passing the same one twice tests for just that type.
  PyObject *class_def = *stmtspan::api.kClassDef, *function_def = *stmtspan::api.kFunctionDef;
  int is_class = TypeIsOneOf(s, class_def, class_def);
  // Starts as 1 so that with function_otherwise every span that is not a class goes to the
  // function set without a second test. Without the flag, a span that is neither kind is left out
  // and the result is still 0.
  int is_func = 1;
  if (is_class == 0 && !function_otherwise) is_func = TypeIsOneOf(s, function_def, function_def);
  if (is_class < 0 || is_func < 0) return -1;
  if (is_class) return SetAdd(self->_fCurrentClassChanges, full);
  return is_func ? SetAdd(self->_fCurrentFunctionChanges, full) : 0;
}

// Files the joined name of `first` and `second`. The set takes its own reference, so the joined
// string is released here on success and failure alike.
int JoinAndAddToDefSet(Finder *self, CStmtSpan *s, PyObject *first, PyObject *second, bool function_otherwise) {
  PyObject *full = g.nf.JoinTwoScopeNames(first, second, 0);
  if (!full) return -1;
  int rc = AddToDefSet(self, s, full, function_otherwise);
  Py_DECREF(full);
  return rc;
}

// a != b: 1, 0, -1.
bool ReadyStr(PyObject *o) {
#if PY_VERSION_HEX < 0x030C0000
  // Before Python 3.12 a str could exist without its canonical data, and the length, kind and data
  // macros must not be used on such a string. Subclasses are refused because they may define their
  // own comparison.
  return PyUnicode_CheckExact(o) && PyUnicode_IS_READY(o);
#else
  return PyUnicode_CheckExact(o);
#endif
}

// Two exact strings are compared without running any Python code. Other objects go through the
// general comparison, which may run code and may fail with -1, so callers must test for a negative
// result.
int Differs(PyObject *a, PyObject *b) {
  if (ReadyStr(a) && ReadyStr(b)) {
    // Equal str objects have the same length and the same kind.
    if (a == b) return 0;
    // The byte count is length times kind, where kind is 1, 2 or 4 bytes per character. "ab" and
    // "a€" both have length 2 but kinds 1 and 2, so they differ before any byte is read; two kind
    // 2 strings of length 2 compare 4 bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return 1;
    return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * PyUnicode_KIND(a)) != 0;
  }
  return PyObject_RichCompareBool(a, b, Py_NE);
}

// Ssize value of an int object (index results of the scope-name functions).
int ToSsize(PyObject *o, Py_ssize_t *out) { return tvb::AsSsize(o, out); }

// The first `n` items of the split of a scope name from its suffixes.
PyObject *SplitSuffixes(PyObject *name) {
  // The whole tuple is returned and belongs to the caller. The check for two items lets callers
  // read item 0, the bare name, and item 1, the index, with the unchecked macros.
  PyObject *t = g.nf.SplitScopeNameFromSuffixes(name, 0);
  if (!t) return nullptr;
  if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 2) {
    Py_DECREF(t);
    PyErr_SetString(PyExc_TypeError, "SplitScopeNameFromSuffixes returned no (name, index, ...) tuple");
    return nullptr;
  }
  return t;
}

// A local name without its index and subscripts, when it carries an index.
PyObject *LeafWithoutIndex(PyObject *local) {
  // Gives a new reference in both cases; a name without an index comes back as the same object.
  int has = LeafHasIndex(local);
  if (has < 0) return nullptr;
  if (!has) return NewRef(local);
  PyObject *t = SplitSuffixes(local);
  if (!t) return nullptr;
  // The leaf needs its own reference before the tuple goes, as the tuple may hold the last one.
  PyObject *leaf = NewRef(PyTuple_GET_ITEM(t, 0));
  Py_DECREF(t);
  return leaf;
}

PyObject *AppendIndex(PyObject *name, Py_ssize_t index);

// "name|index|" of a plain name (index >= 0).
PyObject *WritePlainLeafWithIndex(PyObject *name, Py_ssize_t index) {
  // The name must be an ASCII string, since it is read and copied as one byte per character. For
  // "run" and 12 the digits come out as "21", are reversed to "12", and the result has 3 + 2 + 2 =
  // 7 characters: "run|12|".
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const unsigned char *p = PyUnicode_1BYTE_DATA(name);
  // The largest 64-bit Py_ssize_t has 19 digits, so 24 is enough.
  char digits[24];  // index >= 0, written without the formatter
  int nd = 0;
  // The test sits after the digit is stored, so index 0 still writes one "0".
  for (size_t v = (size_t)index;; v /= 10) {
    digits[nd++] = (char)('0' + v % 10);
    if (v < 10) break;
  }
  std::reverse(digits, digits + nd);
  // A maximum character of 127 makes a compact ASCII string, which is what lets the bytes be
  // written straight into it.
  PyObject *r = PyUnicode_New(n + nd + 2, 127);
  if (!r) return nullptr;
  Py_UCS1 *out = PyUnicode_1BYTE_DATA(r);
  memcpy(out, p, (size_t)n);
  out[n] = '|';
  memcpy(out + n + 1, digits, (size_t)nd);
  out[n + 1 + nd] = '|';
  return r;
}

// AppendIndex of a leaf the module's LeafScopeNameHasIndex found without an
// index: a plain name (ASCII letters, digits and "_" only: no scope parts,
// no subscripts, no ":" class marker) gets "|index|" written after it, the
// text AppendScopeSuffixes makes for it; any other name goes through it.
PyObject *AppendIndexToPlainLeaf(PyObject *name, Py_ssize_t index) {
  // The exact and ASCII tests come first because the loop below reads the data as single bytes.
  if (index >= 0 && PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    const unsigned char *p = PyUnicode_1BYTE_DATA(name);
    // An empty name does not count as plain and takes the general road.
    bool plain = n > 0;
    for (Py_ssize_t k = 0; plain && k < n; k++) {
      const unsigned char c = p[k];
      plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (plain) return WritePlainLeafWithIndex(name, index);
  }
  return AppendIndex(name, index);
}

// The general form, which leaves the text to AppendScopeSuffixes. Negative indices that the plain
// form turns away also arrive here.
PyObject *AppendIndex(PyObject *name, Py_ssize_t index) {
  PyObject *i = PyLong_FromSsize_t(index);
  if (!i) return nullptr;
  PyObject *r = g.nf.AppendScopeSuffixes(name, i, Py_None, 0);
  Py_DECREF(i);
  return r;
}

// With assertions on: the span at i must be `logical` itself.
int AssertSpanAt(Finder *self, CStmtSpan *logical, Py_ssize_t i) {
  // The bounds are tested before the unchecked item read, and the match is by identity: an equal
  // span at that place does not do.
  PyObject *list = self->_fLogicalList;
  if (!PyList_Check(list) || i < 0 || i >= PyList_GET_SIZE(list) || PyList_GET_ITEM(list, i) != AsObj(logical))
    return tvb::RaiseAssertion();
  return 0;
}

// Loops ask for the length anew on each round, since setting names and hashing may run code that
// changes the list. Callers take a negative result as an exception already set.
Py_ssize_t CurrentLen(Finder *self) {
  PyObject *list = self->_fLogicalList;
  return PyList_CheckExact(list) ? PyList_GET_SIZE(list) : ListLen(list);
}

// ---------------------------------------------------------------------------
// Forward declarations of the slots.

PyObject *F_Clear(Finder *self, int);
// The trailing int of these functions is 1 when a Python-visible wrapper calls and 0 for calls
// from within; the bodies leave it unnamed, so the work done is the same.
PyObject *F_PrepareForFind(Finder *self, int);
PyObject *F_FindChanges(Finder *self, PyObject *added_list, PyObject *removed_list, int);
PyObject *F_FindChangesEntireListAdded(Finder *self, int);
PyObject *F_GetLeafScopeWithIndex(Finder *self, CStmtSpan *logical, Py_ssize_t scope_index, int);
PyObject *F_ProcessRemovedLogicals(Finder *self, PyObject *removed_list, int);
PyObject *F_ProcessAddedLogicals(Finder *self, PyObject *added_list, PyObject *indicies, int);
PyObject *F_ProcessNonDedentedComment(Finder *self, CStmtSpan *logical, Py_ssize_t logical_i, int);
Py_ssize_t F_ProcessDedentedComments(Finder *self, Py_ssize_t first_comment_i, int);
PyObject *F_LogicalInScopeChanged(Finder *self, CStmtSpan *logical, PyObject *scope_name, int,
                                  const LogicalInScopeChangedOpt *opt);
PyObject *F_ScanForwardForChangedScopes(Finder *self, Py_ssize_t first_i, int);
int F_SetLogicalScopeNames(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *pair, int);
// `known_start`: IsScopeStart(logical) as the caller found it just before
// (-1: not known).
int SetLogicalScopeNamesOf(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name,
                           PyObject *local_name, int known_start = -1);
PyObject *F_UpdateLogicalScopeName(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name, int);
PyObject *F_UpdateContainingScope(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name, int);
PyObject *F_UpdateScopesSeen(Finder *self, Py_ssize_t end_i, int);
PyObject *F_PropagateScopeIndexChangeForward(Finder *self, PyObject *old_scope_name, PyObject *new_scope_name,
                                             Py_ssize_t start_i, Py_ssize_t end_i, int);
Py_ssize_t F_FindScopeIndexForLogical(Finder *self, CStmtSpan *logical, Py_ssize_t i, int);
Py_ssize_t F_UpdateScopesSeenWithStartScopeLogical(Finder *self, CStmtSpan *logical, PyObject *containing_scope,
                                                   int no_index_in_existing_name, int);
PyObject *F_FindScopeNameContainingLogical(Finder *self, Py_ssize_t i, int);
PyObject *F_DbgAssertScopeNamesCorrect(Finder *self, int);

// Reports a change with no old names (the common form).
int Changed(Finder *self, CStmtSpan *logical, PyObject *scope_name) {
  // A null option block reads as None for both old names.
  PyObject *r = F_LogicalInScopeChanged(self, logical, scope_name, 0, nullptr);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The 2 says that both old names are filled in; None for either of them still means there is
// nothing old to report under it.
int Changed(Finder *self, CStmtSpan *logical, PyObject *scope_name, PyObject *old_scope, PyObject *old_leaf) {
  LogicalInScopeChangedOpt opt = {2, old_scope, old_leaf};
  PyObject *r = F_LogicalInScopeChanged(self, logical, scope_name, 0, &opt);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Turns an object result into 0 or -1 and takes over the reference. The object need not be None:
// the name from F_UpdateLogicalScopeName and the index list from F_ProcessRemovedLogicals are
// dropped through it too.
int DropNone(PyObject *r) {
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// Goes through the span's method table and does not write the field directly, so the span's own
// handling of a new name runs.
int SetScopeName(CStmtSpan *s, PyObject *name) { return DropNone(s->vtab->SetScopeName(s, name, 0)); }
int SetLocalScopeName(CStmtSpan *s, PyObject *name) { return DropNone(s->vtab->SetLocalScopeName(s, name, 0)); }

// ---------------------------------------------------------------------------
// Class and state

PyObject *F_Clear(Finder *self, int) {
  // Py_SETREF takes over a reference, hence the increment before each one. It stores the new value
  // before releasing the old, so code run by that release finds a valid field.
  Py_INCREF(Py_None);
  Py_SETREF(self->_fCurrentClassChanges, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fCurrentFunctionChanges, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fCurrentContentsChanges, Py_None);
  Py_INCREF(Py_None);
  Py_SETREF(self->_fScopesSeen, Py_None);
  // 0 says that no part of the list has been entered in the scopes-seen index; in the other three
  // fields -1 stands for "none".
  self->_fEndIndexForScopesSeen = 0;
  self->_fNextChangeIndex = -1;
  self->_fLastProcessedIndex = -1;
  self->_fLastAddedScopeIndentLevel = -1;
  Py_RETURN_NONE;
}

// All four containers are made before any field is touched, so running out of memory leaves the
// finder as it was. Each creation depends on the one before, so `d` is non-null only when all four
// exist.
PyObject *F_PrepareForFind(Finder *self, int) {
  PyObject *c = PySet_New(nullptr);
  PyObject *f = c ? PySet_New(nullptr) : nullptr;
  PyObject *n = f ? PySet_New(nullptr) : nullptr;
  PyObject *d = n ? PyDict_New() : nullptr;
  if (!d) {
    Py_XDECREF(c);
    Py_XDECREF(f);
    Py_XDECREF(n);
    return nullptr;
  }
  Py_SETREF(self->_fCurrentClassChanges, c);
  Py_SETREF(self->_fCurrentFunctionChanges, f);
  Py_SETREF(self->_fCurrentContentsChanges, n);
  Py_SETREF(self->_fScopesSeen, d);
  // The last-added indentation level is not set here; a search counts on the -1 left by F_Clear at
  // the end of the one before, or by Finder_new.
  self->_fEndIndexForScopesSeen = 0;
  self->_fNextChangeIndex = -1;
  self->_fLastProcessedIndex = -1;
  Py_RETURN_NONE;
}

// Checks nothing and cannot fail, which is what lets the exit step of F_FindChanges release its
// result without a null test.
PyObject *F_DbgAssertScopeNamesCorrect(Finder *, int) { Py_RETURN_TRUE; }

// Files the holding scope, and the old one if given, as changed contents. A span that opens a
// scope also files its own full name as a class or function. For a def "f|0|" moved from scope A
// to B, the contents set gains B and A, and the function set gains f|0|'s full name under each.
// The local name is read from the span, so a new one must be set before this call.
PyObject *F_LogicalInScopeChanged(Finder *self, CStmtSpan *logical, PyObject *scope_name, int,
                                  const LogicalInScopeChangedOpt *opt) {
  PyObject *old_scope = (opt && opt->n >= 1 && opt->old_containing_scope) ? opt->old_containing_scope : Py_None;
  PyObject *old_leaf = (opt && opt->n >= 2 && opt->old_leaf_scope) ? opt->old_leaf_scope : Py_None;
  if (SetAdd(self->_fCurrentContentsChanges, scope_name) < 0) return nullptr;
  if (old_scope != Py_None && SetAdd(self->_fCurrentContentsChanges, old_scope) < 0) return nullptr;
  int start = IsScopeStart(logical);
  if (start < 0) return nullptr;
  if (!start) Py_RETURN_NONE;
  // Own reference, since joining and hashing may run code that replaces the span's field.
  PyObject *local = NewRef(logical->fLocalScopeName);
  int rc = local == Py_None ? 0 : JoinAndAddToDefSet(self, logical, scope_name, local, false);
  Py_DECREF(local);
  if (rc < 0) return nullptr;
  // The old full name can be built only from both old parts; with one of them None it is left out.
  if (old_scope != Py_None && old_leaf != Py_None &&
      JoinAndAddToDefSet(self, logical, old_scope, old_leaf, false) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Scopes-seen index

Py_ssize_t F_UpdateScopesSeenWithStartScopeLogical(Finder *self, CStmtSpan *logical, PyObject *containing_scope,
                                                   int no_index_in_existing_name, int) {
  // With the flag set, the local name is used as it stands, which suits spans fresh from parsing;
  // otherwise its index is split off first, so that "f|0|" and "f|3|" count under the same key.
  PyObject *leaf = no_index_in_existing_name ? NewRef(logical->fLocalScopeName) : nullptr;
  if (!leaf) {
    PyObject *t = SplitSuffixes(logical->fLocalScopeName);
    if (!t) return -1;
    leaf = NewRef(PyTuple_GET_ITEM(t, 0));
    Py_DECREF(t);
  }
  // The key is the full name without the last index. The dictionary maps it to the last index
  // given out: the first "f" in a scope stores and returns 0, the second finds 0, stores 1 and
  // returns 1.
  PyObject *key = g.nf.JoinTwoScopeNames(containing_scope, leaf, 0);
  Py_DECREF(leaf);
  if (!key) return -1;
  PyObject *seen = self->_fScopesSeen;
  if (!PyDict_Check(seen)) {
    Py_DECREF(key);
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(seen)->tp_name);
    return -1;
  }
  // Looking up the key may run code that replaces the field, so the dictionary is held for the
  // whole step.
  Py_INCREF(seen);
  Py_ssize_t n = 0;
  int rc = -1;
  // A name seen the first time gets 0, entered by the same lookup.
  const Py_ssize_t size = PyDict_GET_SIZE(seen);
  // PyDict_SetDefault returns a value both for a new key and for a known one, and a known 0 may be
  // the very same int object as this one. Growth of the dictionary is therefore what tells the two
  // cases apart.
  PyObject *zero = PyLong_FromLong(0);
  PyObject *prev = zero ? PyDict_SetDefault(seen, key, zero) : nullptr;  // borrowed
  if (prev && PyDict_GET_SIZE(seen) != size) {
    rc = 0;
  } else if (prev) {
    // The value is borrowed from the dictionary, which may drop it while the sum is worked out.
    Py_INCREF(prev);
    PyObject *one = PyLong_FromLong(1);
    PyObject *value = one ? PyNumber_Add(prev, one) : nullptr;
    Py_XDECREF(one);
    Py_DECREF(prev);
    // Converted before it is stored, so a count that does not fit leaves the dictionary unchanged.
    rc = value ? ToSsize(value, &n) : -1;
    if (rc == 0) rc = PyDict_SetItem(seen, key, value);
    Py_XDECREF(value);
  }
  Py_XDECREF(zero);
  Py_DECREF(key);
  Py_DECREF(seen);
  return rc < 0 ? -1 : n;
}

// Enters the definitions from the place the last call stopped up to end_i, so a definition is
// counted once per search, and corrects any index on a span that no longer matches the count. The
// holding names must already be right in that range, because the keys are built from them.
PyObject *F_UpdateScopesSeen(Finder *self, Py_ssize_t end_i, int) {
  if (end_i == 0) Py_RETURN_NONE;
  Py_ssize_t n = CurrentLen(self);
  if (n < 0) return nullptr;
  // Asking for more than the list holds means the whole list.
  if (end_i > n) end_i = n;
  // The range is already entered. Going over it again would count its definitions twice and give
  // later ones too high an index.
  if (self->_fEndIndexForScopesSeen >= end_i) {
    if (tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      return nullptr;
    }
    Py_RETURN_NONE;
  }
  for (Py_ssize_t i = self->_fEndIndexForScopesSeen; i < end_i; i++) {
    CStmtSpan *span = SpanAt(self->_fLogicalList, i);
    if (!span) return nullptr;
    int start = IsScopeStart(span);
    if (start <= 0) {
      Py_DECREF(span);
      if (start < 0) return nullptr;
      continue;
    }
    // Both names are held, since the span's fields may be replaced below while the old values are
    // still needed.
    PyObject *containing = NewRef(span->fScopeName);
    PyObject *old_local = NewRef(span->fLocalScopeName);
    PyObject *leaf = nullptr, *new_local = nullptr;
    // -1 marks a name without an index. It differs from every real index, so such a name is given
    // one below.
    Py_ssize_t old_index = -1, index;
    bool ok = false;
    int has = LeafHasIndex(old_local);
    if (has < 0) goto done;
    if (has) {
      PyObject *t = SplitSuffixes(old_local);
      if (!t) goto done;
      leaf = NewRef(PyTuple_GET_ITEM(t, 0));
      int rc = ToSsize(PyTuple_GET_ITEM(t, 1), &old_index);
      Py_DECREF(t);
      if (rc < 0) goto done;
    } else {
      leaf = NewRef(old_local);
    }
    // The flag is 0 because the names here normally carry an index, which must not become part of
    // the key.
    index = F_UpdateScopesSeenWithStartScopeLogical(self, span, containing, 0, 0);
    if (index < 0) goto done;
    // If the first of f|0|, f|1| and f|2| was removed, the next one has old_index 1 but counts as
    // 0 and becomes "f|0|"; the last then goes from 2 to 1.
    if (old_index != index) {
      new_local = AppendIndex(leaf, index);
      if (!new_local) goto done;
      if (SetLogicalScopeNamesOf(self, span, i, containing, new_local) < 0) goto done;
      if (Changed(self, span, containing) < 0) goto done;
      if (old_index != -1) {
        // The old full name is reported as well, since the calls above file only the new one.
        if (JoinAndAddToDefSet(self, span, containing, old_local, true) < 0) goto done;
        PyObject *old_full = g.nf.JoinTwoScopeNames(containing, old_local, 0);
        PyObject *new_full = old_full ? g.nf.JoinTwoScopeNames(containing, new_local, 0) : nullptr;
        // The spans inside the definition still carry its old name. They are renamed before the
        // loop reaches them, because nested definitions are counted under the holding name read
        // from their own span.
        PyObject *r = new_full ? F_PropagateScopeIndexChangeForward(self, old_full, new_full, i + 1, end_i, 0)
                               : nullptr;
        Py_XDECREF(old_full);
        Py_XDECREF(new_full);
        // A null result also covers a failed join above, so this one test catches all three calls.
        if (DropNone(r) < 0) goto done;
      } else if (tvb::AssertionsEnabled()) {
        // A scope start in this range is expected to have been given an index by an earlier step;
        // with assertions on, a bare name ends the search.
        tvb::RaiseAssertion();
        goto done;
      }
    }
    ok = true;
  done:
    Py_XDECREF(new_local);
    Py_XDECREF(leaf);
    Py_DECREF(old_local);
    Py_DECREF(containing);
    Py_DECREF(span);
    if (!ok) return nullptr;
  }
  // Moved only after the whole range succeeded; an error part way leaves the old value.
  self->_fEndIndexForScopesSeen = end_i;
  Py_RETURN_NONE;
}

// Tells which index the definition at i would get without entering it; it is entered later, when
// F_UpdateScopesSeen passes i. The index must not yet reach beyond i, or the span would be counted
// against itself or against later ones.
Py_ssize_t F_FindScopeIndexForLogical(Finder *self, CStmtSpan *logical, Py_ssize_t i, int) {
  bool asserts = tvb::AssertionsEnabled();
  if (asserts && !(self->_fEndIndexForScopesSeen <= i)) return tvb::RaiseAssertion();
  // Everything above i has to be counted first, and this may also rename spans above i.
  if (DropNone(F_UpdateScopesSeen(self, i, 0)) < 0) return -1;
  if (asserts && self->_fEndIndexForScopesSeen != i) return tvb::RaiseAssertion();
  PyObject *leaf = LeafWithoutIndex(logical->fLocalScopeName);
  if (!leaf) return -1;
  // Uses the scope name now on the span, so callers set that name before asking for the index.
  PyObject *key = g.nf.JoinTwoScopeNames(logical->fScopeName, leaf, 0);
  Py_DECREF(leaf);
  if (!key) return -1;
  PyObject *seen = self->_fScopesSeen;
  if (!PyDict_Check(seen)) {
    Py_DECREF(key);
    return RaiseNoneAttribute("get");
  }
  PyObject *v = PyDict_GetItemWithError(seen, key);  // borrowed
  Py_DECREF(key);
  // A missing key means that no definition of this name precedes it, so the index is 0. The lookup
  // also gives null on failure, which the pending exception tells apart.
  if (!v) return PyErr_Occurred() ? -1 : 0;
  Py_INCREF(v);
  // The stored value is the last index used: with 1 stored, two definitions precede this one and
  // it gets 2.
  PyObject *one = PyLong_FromLong(1);
  PyObject *sum = one ? PyNumber_Add(v, one) : nullptr;
  Py_XDECREF(one);
  Py_DECREF(v);
  if (!sum) return -1;
  Py_ssize_t r;
  int rc = ToSsize(sum, &r);
  Py_DECREF(sum);
  if (rc < 0) return -1;
  // Callers read a negative result as a failure, so a negative count must come with an exception
  // set.
  if (r < 0) {
    PyErr_SetString(PyExc_ValueError, "negative scope index in the scopes-seen index");
    return -1;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Scope names of spans

PyObject *F_FindScopeNameContainingLogical(Finder *self, Py_ssize_t i, int) {
  // Walks up from span i to the statement that decides its scope, so the names above i must
  // already be right. With a class at 0, a def at 4 and a statement at 8, a further statement at 4
  // passes the one at 8, stops at the def and shares its scope, the class. A statement at 8 right
  // below the def is deeper than it and gets the def's full name.
  if (tvb::AssertionsEnabled() && !(i < self->_fNextChangeIndex)) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  CStmtSpan *logical = SpanAt(self->_fLogicalList, i);
  if (!logical) return nullptr;
  int32_t indent = logical->fIndentLevel;
  if (i == 0) {
    Py_DECREF(logical);
    return NewRef(ModuleScopeName());
  }
  int ws = IsWhitespace(logical);
  Py_DECREF(logical);
  if (ws < 0) return nullptr;
  // A statement at the left edge lies in the module. A comment or blank line there does not take
  // this way out, because it may sit in the middle of a body and follows the statement above it.
  if (indent == 0 && !ws) return NewRef(ModuleScopeName());
  CStmtSpan *start = nullptr;
  PyObject *prior_scope = nullptr;
  int32_t prior_indent = 0;
  while (i > 0 && !start) {
    i--;
    CStmtSpan *prior = SpanAt(self->_fLogicalList, i);
    if (!prior) {
      Py_XDECREF(prior_scope);
      return nullptr;
    }
    // Comments and blank lines above are passed over, as their indentation does not mark a block.
    int pws = IsWhitespace(prior);
    if (pws) {
      Py_DECREF(prior);
      if (pws < 0) {
        Py_XDECREF(prior_scope);
        return nullptr;
      }
      continue;
    }
    prior_indent = prior->fIndentLevel;
    Py_XSETREF(prior_scope, NewRef(prior->fScopeName));
    // The statement met has not been named yet, so there is no answer to derive. The held None is
    // handed to the caller as the result.
    if (prior_scope == Py_None) {
      Py_DECREF(prior);
      return prior_scope;  // None
    }
    // A statement needs one at its own indentation or further left; a whitespace span takes the
    // nearest statement whatever its indentation.
    if (prior_indent <= indent || ws)
      start = prior;
    else
      Py_DECREF(prior);
  }
  // No statement above qualified, so nothing but the module can hold the span.
  if (!start) {
    Py_XDECREF(prior_scope);
    return NewRef(ModuleScopeName());
  }
  PyObject *result;
  // Only a span deeper than the opening line lies in its body; at equal indentation it is a
  // sibling and shares the scope name.
  int opens = indent > prior_indent ? IsScopeStart(start) : 0;
  if (opens < 0) {
    result = nullptr;
  } else if (opens) {
    result = CallGetFullNameForScopeDef(AsObj(start));
  } else {
    result = NewRef(prior_scope);
  }
  Py_DECREF(start);
  Py_DECREF(prior_scope);
  return result;
}

// Works out the name and leaves the span as it is. With local name "f|1|", index 1 returns that
// same object and index 0 gives "f|0|". A negative index or a local name of None yields None,
// which is not a failure.
PyObject *F_GetLeafScopeWithIndex(Finder *, CStmtSpan *logical, Py_ssize_t scope_index, int) {
  if (scope_index < 0) Py_RETURN_NONE;
  PyObject *local = NewRef(logical->fLocalScopeName);
  if (local == Py_None) return local;
  PyObject *result = nullptr;
  bool plain = false;
  int has = LeafHasIndex(local, &plain);
  if (has > 0) {
    PyObject *t = SplitSuffixes(local);
    if (t) {
      PyObject *want = PyLong_FromSsize_t(scope_index);
      int same = want ? PyObject_RichCompareBool(PyTuple_GET_ITEM(t, 1), want, Py_EQ) : -1;
      Py_XDECREF(want);
      if (same > 0)
        result = NewRef(local);
      else if (same == 0)
        result = AppendIndex(PyTuple_GET_ITEM(t, 0), scope_index);
      Py_DECREF(t);
    }
  } else if (has == 0) {
    // When the index test has already found the name plain, the suffix is written without going
    // over its characters again.
    result = plain ? WritePlainLeafWithIndex(local, scope_index) : AppendIndexToPlainLeaf(local, scope_index);
  }
  Py_DECREF(local);
  return result;
}

// Unpacks a pair: exactly two items of any sequence.
int UnpackPair(PyObject *pair, PyObject **a, PyObject **b) {
  // On success the caller owns both items; on failure neither output is written, so there is
  // nothing to release.
  PyObject *fast = PySequence_Fast(pair, "cannot unpack non-iterable object");
  if (!fast) return -1;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  if (n != 2) {
    // The short form reads "need more than 1 value" for one item and "need more than 0 values" for
    // none; the precision in "%.1s" lets the "s" or nothing through.
    if (n > 2)
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    else
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    Py_DECREF(fast);
    return -1;
  }
  *a = NewRef(PySequence_Fast_GET_ITEM(fast, 0));
  *b = NewRef(PySequence_Fast_GET_ITEM(fast, 1));
  Py_DECREF(fast);
  return 0;
}

int F_SetLogicalScopeNames(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *pair, int) {
  PyObject *scope_name, *local_name;
  if (UnpackPair(pair, &scope_name, &local_name) < 0) return -1;
  int result = SetLogicalScopeNamesOf(self, logical, i, scope_name, local_name);
  Py_DECREF(scope_name);
  Py_DECREF(local_name);
  return result;
}

// F_SetLogicalScopeNames with the pair's two names given apart (references
// held by the caller).
int SetLogicalScopeNamesOf(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name,
                           PyObject *local_name, int known_start) {
  // The result is 1 when a name changed, 0 when both were already right and -1 on failure. A new
  // local name is reported to the change sets here, but a new holding scope alone is just set, so
  // a caller that needs it reported must do so itself.
  int result = -1;
  int changed = 0;
  if (tvb::AssertionsEnabled() && (scope_name == Py_None || AssertSpanAt(self, logical, i) < 0)) {
    // The span check sets its own exception, while a scope name of None does not; one is raised
    // only where none is pending.
    if (!PyErr_Occurred()) tvb::RaiseAssertion();
    goto done;
  }
  {
    PyObject *cur = NewRef(logical->fScopeName);
    // None means not named yet and counts as different without a comparison.
    int d = cur == Py_None ? 1 : Differs(cur, scope_name);
    Py_DECREF(cur);
    if (d < 0) goto done;
    if (d) {
      if (SetScopeName(logical, scope_name) < 0) goto done;
      changed = 1;
    }
  }
  {
    // the caller's answer stands while the tests are the module's own
    int start = known_start >= 0 && OwnLineTypeTests() ? known_start : IsScopeStart(logical);
    if (start < 0) goto done;
    // For a span that opens no scope, local_name is ignored and the span's own value stays.
    if (start) {
      PyObject *cur = NewRef(logical->fLocalScopeName);
      int d = cur == Py_None ? 1 : Differs(cur, local_name);
      Py_DECREF(cur);
      if (d < 0) goto done;
      if (d) {
        if (SetLocalScopeName(logical, local_name) < 0 || Changed(self, logical, scope_name) < 0) goto done;
        result = 1;
        goto done;
      }
    }
  }
  result = changed;
done:
  return result;
}

// Sets and reports the holding scope and leaves the local name alone; F_ProcessDedentedComments
// uses it for runs of whitespace spans. With assertions on, spans up to the last processed index
// may not be renamed again.
PyObject *F_UpdateContainingScope(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name, int) {
  if (tvb::AssertionsEnabled()) {
    if (scope_name == Py_None || AssertSpanAt(self, logical, i) < 0 || !(self->_fLastProcessedIndex < i)) {
      if (!PyErr_Occurred()) tvb::RaiseAssertion();
      return nullptr;
    }
  }
  // The old name is held because it is reported after the span has let go of it.
  PyObject *old = NewRef(logical->fScopeName);
  int d = old == Py_None ? 1 : Differs(old, scope_name);
  // Carries a failed comparison through as -1, and 0 when there is nothing to do.
  int rc = d;
  if (d > 0) {
    rc = SetScopeName(logical, scope_name);
    if (rc == 0) rc = Changed(self, logical, scope_name, old, Py_None);
  }
  Py_DECREF(old);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *F_UpdateLogicalScopeName(Finder *self, CStmtSpan *logical, Py_ssize_t i, PyObject *scope_name, int) {
  if (tvb::AssertionsEnabled() && (scope_name == Py_None || AssertSpanAt(self, logical, i) < 0)) {
    if (!PyErr_Occurred()) tvb::RaiseAssertion();
    return nullptr;
  }
  // Must come first: the index lookup below builds its key from the scope name on the span.
  if (SetScopeName(logical, scope_name) < 0) return nullptr;
  int start = IsScopeStart(logical);
  if (start < 0) return nullptr;
  if (start) {
    Py_ssize_t index = F_FindScopeIndexForLogical(self, logical, i, 0);
    if (index < 0) return nullptr;
    PyObject *old_local = NewRef(logical->fLocalScopeName);
    PyObject *new_local = F_GetLeafScopeWithIndex(self, logical, index, 0);
    int d = new_local ? Differs(new_local, old_local) : -1;
    int rc = d;
    if (d > 0) {
      rc = SetLocalScopeName(logical, new_local);
      // A new index changes the full name that the spans in the body carry, so the scan goes on
      // from the next span. The scan calls this function in turn for the spans it renames, so the
      // two recurse into each other.
      if (rc == 0) rc = DropNone(F_ScanForwardForChangedScopes(self, i + 1, 0));
    }
    Py_XDECREF(new_local);
    Py_DECREF(old_local);
    if (rc < 0) return nullptr;
  }
  // The result is the scope name passed in, as a new reference, and not None.
  return NewRef(scope_name);
}

// Swaps the leading old name for the new one on the spans from start_i up to, not including,
// end_i. With old "f|1|" and new "f|0|", what follows the first 4 characters of a span's scope
// name is kept and put after "f|0|". The closing "|" keeps "f|1|" from matching "f|10|".
PyObject *F_PropagateScopeIndexChangeForward(Finder *self, PyObject *old_scope_name, PyObject *new_scope_name,
                                             Py_ssize_t start_i, Py_ssize_t end_i, int) {
  bool asserts = tvb::AssertionsEnabled();
  for (Py_ssize_t i = start_i; i < end_i; i++) {
    CStmtSpan *span = SpanAt(self->_fLogicalList, i);
    if (!span) return nullptr;
    PyObject *s = NewRef(span->fScopeName);
    PyObject *name = nullptr;
    int rc = -1;
    if (s == Py_None) {
      if (asserts) {
        tvb::RaiseAssertion();
      } else {
        rc = 1;  // no scope name: not inside the old scope
      }
    } else if (!PyUnicode_Check(s)) {
      tvb::RaiseExpected("unicode", s);
    } else {
      // Direction -1 makes this a test of the start of the string: 1 for a match, 0 for none, -1
      // on error.
      Py_ssize_t m = PyUnicode_Tailmatch(s, old_scope_name, 0, PY_SSIZE_T_MAX, -1);
      if (m == 0) {
        // A comment or blank line may carry the name of the span above it
        // (a def line among them) while the statements after it lie in the
        // body: it is passed over, only a statement outside ends the body.
        int ws = IsWhitespace(span);
        rc = ws < 0 ? -1 : ws ? 0 : 1;
      } else if (m > 0) {
        PyObject *rest = PyUnicode_Substring(s, PyUnicode_GET_LENGTH(old_scope_name), PY_SSIZE_T_MAX);
        name = rest ? PyUnicode_Concat(new_scope_name, rest) : nullptr;
        Py_XDECREF(rest);
        // Scope starts in the body keep their local name, but their full name has changed, and
        // Changed files it under the new prefix.
        if (name && SetScopeName(span, name) == 0 && Changed(self, span, name) == 0) rc = 0;
      }
    }
    Py_XDECREF(name);
    Py_DECREF(s);
    Py_DECREF(span);
    if (rc < 0) return nullptr;
    // Spans are in file order, so after the first statement outside the body there is nothing left
    // to rename.
    if (rc > 0) break;
  }
  Py_RETURN_NONE;
}

// Brings the spans below a change up to date until it meets a statement whose name is already
// right. The limit is _fNextChangeIndex, because the span there gets a turn of its own; it must be
// set first, and -1 makes the loop end at once.
PyObject *F_ScanForwardForChangedScopes(Finder *self, Py_ssize_t first_i, int) {
  bool asserts = tvb::AssertionsEnabled();
  if (asserts && self->_fNextChangeIndex == -1) {
    tvb::RaiseAssertion();
    return nullptr;
  }
  Py_ssize_t i = first_i;
  bool done = false;
  while (!done && i < self->_fNextChangeIndex) {
    Py_ssize_t n = CurrentLen(self);
    if (n < 0) return nullptr;
    if (i >= n) break;
    CStmtSpan *span = SpanAt(self->_fLogicalList, i);
    if (!span) return nullptr;
    PyObject *old = NewRef(span->fScopeName);
    PyObject *now = nullptr;
    int rc = 0;
    // A span without a name is one not yet visited, and its own turn will name it.
    if (old == Py_None) {
      done = true;
    } else {
      // Looks at the spans above i, which earlier rounds have just put right, so the scan cannot
      // skip ahead.
      now = F_FindScopeNameContainingLogical(self, i, 0);
      if (!now) {
        rc = -1;
      } else if (now == Py_None) {
        if (asserts) {
          tvb::RaiseAssertion();
          rc = -1;
        } else {
          rc = 1;  // the scan ends here
        }
      } else {
        int same = PyObject_RichCompareBool(now, old, Py_EQ);
        if (same < 0) {
          rc = -1;
        } else if (same) {
          int ws = IsWhitespace(span);
          if (ws < 0) {
            rc = -1;
          } else if (!ws) {
            // Without a recently added scope, one statement with the right name shows that the
            // change reaches no further.
            if (self->_fLastAddedScopeIndentLevel == -1) {
              // After an added scope, a right name deeper than its line proves nothing about what
              // follows. With level 4, a right statement at 8 lets the scan go on, while one at 4
              // or less closes the scope, resets the level and ends the scan.
              done = true;
            } else if (span->fIndentLevel <= self->_fLastAddedScopeIndentLevel) {
              self->_fLastAddedScopeIndentLevel = -1;
              done = true;
            }
          }
        } else {
          // Both scopes had their contents changed: the old one lost the span and the new one
          // gained it.
          if (DropNone(F_UpdateLogicalScopeName(self, span, i, now, 0)) < 0 || Changed(self, span, old) < 0 ||
              Changed(self, span, now) < 0)
            rc = -1;
          done = false;
        }
      }
    }
    Py_XDECREF(now);
    Py_DECREF(old);
    Py_DECREF(span);
    if (rc < 0) return nullptr;
    if (rc > 0) break;
    i++;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Finding changes

PyObject *F_FindChanges(Finder *self, PyObject *added_list, PyObject *removed_list, int) {
  // The contents set doubles as the busy mark: it is None between searches and a set during one,
  // so a call made from code run by a search is refused here.
  if (self->_fCurrentContentsChanges != Py_None) {
    PyErr_SetString(PyExc_ValueError, "FindChanges cannot be called recursively");
    return nullptr;
  }
  // On failure no field has been replaced yet, so returning without the exit step is right.
  if (DropNone(F_PrepareForFind(self, 0)) < 0) return nullptr;
  PyObject *result = nullptr;
  if (DropNone(F_DbgAssertScopeNamesCorrect(self, 0)) == 0) {
    Py_ssize_t nadded = ListLen(added_list);
    Py_ssize_t n = nadded < 0 ? -1 : CurrentLen(self);
    bool ok = false;
    if (n >= 0) {
      // Equal lengths mean that the whole list is new, which also holds for an empty list. The
      // removed spans are still gone through for the scopes they report, but their indices are
      // dropped, as every span gets named anyway.
      if (nadded == n) {
        PyObject *r = F_ProcessRemovedLogicals(self, removed_list, 0);
        ok = DropNone(r) == 0 && DropNone(F_FindChangesEntireListAdded(self, 0)) == 0;
      } else {
        // The same list is passed on: F_ProcessAddedLogicals appends the added spans' indices to
        // it and sorts it.
        PyObject *indices = F_ProcessRemovedLogicals(self, removed_list, 0);
        if (indices) {
          ok = DropNone(F_ProcessAddedLogicals(self, added_list, indices, 0)) == 0;
          Py_DECREF(indices);
        }
        int any = 0;
        if (ok) {
          // Adding, removing or renaming a definition can shift the index of same-named ones
          // further down, so the rest of the list is counted too. If no class or function changed,
          // that pass is left out.
          any = PyObject_IsTrue(self->_fCurrentClassChanges);
          if (any == 0) any = PyObject_IsTrue(self->_fCurrentFunctionChanges);
          if (any < 0) ok = false;
        }
        if (ok && any) {
          Py_ssize_t len = CurrentLen(self);
          ok = len >= 0;
          if (ok) {
            self->_fNextChangeIndex = len;
            ok = DropNone(F_UpdateScopesSeen(self, len, 0)) == 0;
          }
        }
      }
    }
    // The tuple takes its own references, so the sets outlive the F_Clear below.
    if (ok)
      result = PyTuple_Pack(3, self->_fCurrentContentsChanges, self->_fCurrentClassChanges,
                            self->_fCurrentFunctionChanges);
  }
  // Exit step: runs on every way out.
  PyObject *et, *ev, *tb;
  // The pending exception is set aside because the exit step releases objects and may run code; it
  // is put back afterwards. Clearing also lifts the busy mark, so a failed search does not block
  // the next.
  PyErr_Fetch(&et, &ev, &tb);
  if (tvb::AssertionsEnabled()) Py_DECREF(F_DbgAssertScopeNamesCorrect(self, 0));
  Py_DECREF(F_Clear(self, 0));
  PyErr_Restore(et, ev, tb);
  return result;
}

// An exact str in the interpreter's table of interned strings: equal to
// another such str only when it is that very object.
inline bool InternedStr(PyObject *o) { return PyUnicode_CheckExact(o) && PyUnicode_CHECK_INTERNED(o); }

// Names the spans of a whole new list from span i on that open no scope and
// follow no dedent (the scope `containing`, at indentation
// `containing_indent`, holds them): as SetLogicalScopeNamesOf does for such
// a span, each takes the scope name `containing` and nothing else changes.
// Most spans of a file are such spans, and they are named here without the
// general road's lookups. The index of the first span not named here (i when
// it is span i), which takes the general road (a scope start, a dedent, a
// kind not told by its line type alone, the module's own line-type tests
// rebound, nested spans, ...); -1 with an exception set.
Py_ssize_t NameStatementsOfWholeList(Finder *self, Py_ssize_t i, PyObject *containing,
                                     Py_ssize_t containing_indent) {
  // Returning i itself says that nothing was named, and the caller then handles span i in the
  // general way.
  PyObject *list = self->_fLogicalList;
  if (!PyList_CheckExact(list) || i < 0 || !ReadyStr(containing) || !OwnLineTypeTests()) return i;
  PyObject *const class_def = *stmtspan::api.kClassDef, *const function_def = *stmtspan::api.kFunctionDef;
  // the line types compared by identity alone, as the tests compare them
  if (!InternedStr(class_def) || !InternedStr(function_def) || !InternedStr(*stmtspan::api.kComment) ||
      !InternedStr(*stmtspan::api.kBlankLine))
    return i;
  // Setting a scope name below runs no code that could change the list, the
  // tests or the names (a span without nested spans drops an exact str).
  for (; i < PyList_GET_SIZE(list); i++) {
    PyObject *o = PyList_GET_ITEM(list, i);
    if (!IsSpan(o)) break;
    CStmtSpan *span = reinterpret_cast<CStmtSpan *>(o);
    // Spans that hold nested spans are left to the general road, and so is any span at or left of
    // the scope's own line, as it ends that scope.
    if (span->fIndentLevel <= containing_indent || span->_fEmbeddedExpInfo != Py_None) break;
    PyObject *t = span->fType;
    // A type that is not interned cannot be told by its pointer, so it stops the run as a class or
    // def does.
    if (!InternedStr(t) || t == class_def || t == function_def) break;
    // (a comment or blank line here is not dedented: it is named as a statement)
    PyObject *cur = span->fScopeName;
    // Spans that already carry the name, as this object or as equal text, are skipped without a
    // set call.
    if (cur == containing) continue;
    if (cur != Py_None) {
      if (!ReadyStr(cur)) break;
      if (!Differs(cur, containing)) continue;
    }
    // (the span is the list's item i: what the general road asserts holds)
    if (SetScopeName(span, containing) < 0) return -1;
  }
  return i;
}

// Names the list in one pass, taking holding scopes from a stack and not from the spans above.
// With class A at 0, def f at 4 and a statement at 8, the stack holds the module at -1, A at 0 and
// f at 4, so the statement lies in f. A next statement at 0 pops f and A and lies in the module.
PyObject *F_FindChangesEntireListAdded(Finder *self, int) {
  if (SetAdd(self->_fCurrentContentsChanges, ModuleScopeName()) < 0) return nullptr;
  std::vector<std::pair<PyObject *, Py_ssize_t>> stack;  // (scope name, indentation), names owned
  // Indentation -1 lies left of any real line, so the module entry stays at the bottom.
  stack.emplace_back(NewRef(ModuleScopeName()), -1);
  bool ok = true;
  Py_ssize_t i = 0;
  bool asserts = tvb::AssertionsEnabled();
  while (ok) {
    Py_ssize_t n = CurrentLen(self);
    if (n < 0) {
      ok = false;
      break;
    }
    if (i >= n) break;
    // A run of plain statements is named in one go; the loop then starts over at the first span
    // that needs more care, after checking the length again.
    if (Py_ssize_t next = NameStatementsOfWholeList(self, i, stack.back().first, stack.back().second); next != i) {
      if (next < 0) {
        ok = false;
        break;
      }
      i = next;
      continue;
    }
    CStmtSpan *span = SpanAt(self->_fLogicalList, i);
    if (!span) {
      ok = false;
      break;
    }
    Py_ssize_t indent = span->fIndentLevel;
    int ws = IsWhitespace(span);
    if (ws < 0) {
      Py_DECREF(span);
      ok = false;
      break;
    }
    // A comment at or left of the open scope's line does not close the scope by itself; what
    // follows it decides. The call names the run up to the index it returns, which lies past i, so
    // the loop moves on.
    if (ws && indent <= stack.back().second) {
      Py_DECREF(span);
      Py_ssize_t next = F_ProcessDedentedComments(self, i, 0);
      if (next < 0) {
        ok = false;
        break;
      }
      i = next;
      continue;
    }
    while (indent <= stack.back().second) {
      // Only an indentation below 0 gets here; without assertions such a span is taken as lying in
      // the module.
      if (stack.size() <= 1) {
        // The bottom entry never pops.
        if (asserts) {
          tvb::RaiseAssertion();
          ok = false;
        }
        break;
      }
      Py_DECREF(stack.back().first);
      stack.pop_back();
    }
    if (!ok) {
      Py_DECREF(span);
      break;
    }
    // Held on its own, since growing the stack below may move its entries.
    PyObject *containing = NewRef(stack.back().first);
    PyObject *leaf = nullptr;
    int start = IsScopeStart(span);
    if (start < 0) {
      ok = false;
    } else if (start) {
      // The definitions are counted here directly and in list order, with their bare names taken
      // as they stand, so F_UpdateScopesSeen has no part in this pass.
      Py_ssize_t index = F_UpdateScopesSeenWithStartScopeLogical(self, span, containing, 1, 0);
      leaf = index < 0 ? nullptr : F_GetLeafScopeWithIndex(self, span, index, 0);
      ok = leaf != nullptr;
    } else {
      leaf = NewRef(Py_None);
    }
    if (ok) {
      ok = SetLogicalScopeNamesOf(self, span, i, containing, leaf, start) >= 0;
    }
    if (ok && start && leaf != Py_None) {
      // The full name goes into the contents set as well, because the whole body is new, and its
      // reference passes to the stack. A definition whose leaf is None is not pushed, so its body
      // counts to the scope around it.
      PyObject *full = g.nf.JoinTwoScopeNames(containing, leaf, 0);
      ok = full && AddToDefSet(self, span, full, true) == 0 && SetAdd(self->_fCurrentContentsChanges, full) == 0;
      if (ok)
        stack.emplace_back(full, indent);
      else
        Py_XDECREF(full);
    }
    Py_XDECREF(leaf);
    Py_DECREF(containing);
    Py_DECREF(span);
    i++;
  }
  // The stack owns its names, so they are released on success and on failure.
  for (auto &e : stack) Py_DECREF(e.first);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// Reports the scopes that lost spans and returns the list positions where they used to be. The
// span now at such a place may have lost the definition that held it, so it has to be checked.
PyObject *F_ProcessRemovedLogicals(Finder *self, PyObject *removed_list, int) {
  PyObject *it = PyObject_GetIter(removed_list);
  if (!it) return nullptr;
  PyObject *result = PyList_New(0);
  if (!result) {
    Py_DECREF(it);
    return nullptr;
  }
  Py_ssize_t last = -1;
  PyObject *item;
  bool ok = true;
  while (ok && (item = PyIter_Next(it)) != nullptr) {
    if (item == Py_None) {
      RaiseNoneAttribute("fScopeName");
      ok = false;
    } else if (!IsSpan(item)) {
      RaiseCannotConvertToSpan(item);
      ok = false;
    } else {
      CStmtSpan *span = reinterpret_cast<CStmtSpan *>(item);
      PyObject *scope = NewRef(span->fScopeName);
      // A span removed before it was ever named belongs to no known scope and is passed over.
      if (scope != Py_None) {
        ok = Changed(self, span, scope) == 0;
        // -2 stands both for a failed lookup and for the skipped one after a failed report, and a
        // pending exception marks either as an error.
        Py_ssize_t idx = ok ? IndexForLineno(self->_fLogicalList, span->fFirstLine) : -2;
        ok = idx != -2 || !PyErr_Occurred();
        // Drops repeats that follow each other, as for several removed lines that now map to one
        // place. Repeats further apart may stay; the visiting loop copes with them.
        if (ok && idx != last) {
          last = idx;
          Py_ssize_t n = CurrentLen(self);
          ok = n >= 0;
          // Lines removed at the end of the list may have no span in their place now.
          if (ok && idx >= 0 && idx < n) ok = tvb::AppendNew(result, PyLong_FromSsize_t(idx)) == 0;
        }
      }
      Py_DECREF(scope);
    }
    Py_DECREF(item);
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error, so the exception state decides.
  if (!ok || PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// indices[pos] as a Py_ssize_t.
int IndexAt(PyObject *indices, Py_ssize_t pos, Py_ssize_t *out) {
  // Held during the conversion, which may run code that changes the list. The position itself must
  // be checked by the caller.
  PyObject *o = PyList_GET_ITEM(indices, pos);
  Py_INCREF(o);
  int rc = ToSsize(o, out);
  Py_DECREF(o);
  return rc;
}

// Appends the position of every added span to the caller's list, sorts it, and visits the
// positions from top to bottom. The order matters because a span is named from those above it.
PyObject *F_ProcessAddedLogicals(Finder *self, PyObject *added_list, PyObject *indicies, int) {
  bool asserts = tvb::AssertionsEnabled();
  self->_fLastProcessedIndex = -1;
  {
    PyObject *it = PyObject_GetIter(added_list);
    if (!it) return nullptr;
    PyObject *item;
    while ((item = PyIter_Next(it)) != nullptr) {
      // The position is looked up by the span, as the edit may have placed the added spans
      // anywhere in the list.
      Py_ssize_t idx = FindIndexOfLogical(self->_fLogicalList, item);
      int rc = idx == -2 && PyErr_Occurred() ? -1 : 0;
      if (rc == 0) {
        PyObject *list = self->_fLogicalList;
        bool in_list = PyList_Check(list) && idx >= 0 && idx < PyList_GET_SIZE(list);
        if (asserts && !(in_list && PyList_GET_ITEM(list, idx) == item)) {
          rc = tvb::RaiseAssertion();
        } else if (in_list) {
          // An added span that is not in the list is never used as an index.
          if (indicies == Py_None || !PyList_Check(indicies))
            rc = RaiseNoneAttribute("append");
          else
            rc = tvb::AppendNew(indicies, PyLong_FromSsize_t(idx));
        }
      }
      Py_DECREF(item);
      if (rc < 0) {
        Py_DECREF(it);
        return nullptr;
      }
    }
    Py_DECREF(it);
    if (PyErr_Occurred()) return nullptr;
  }
  if (indicies == Py_None || !PyList_Check(indicies)) {
    RaiseNoneAttribute("sort");
    return nullptr;
  }
  // Sorting also brings equal indices together, which the loop below relies on.
  if (PyList_Sort(indicies) < 0) return nullptr;
  Py_INCREF(indicies);
  Py_ssize_t pos = 0, skip = -1;
  bool ok = true;
  while (ok && pos < PyList_GET_SIZE(indicies)) {
    Py_ssize_t idx;
    if (IndexAt(indicies, pos, &idx) < 0) {
      ok = false;
      break;
    }
    pos++;
    // A run of comments named earlier covered the indices below `skip`, so these are passed over;
    // -1 means there is no such run.
    if (skip != -1) {
      if (idx < skip) continue;
      skip = -1;
    }
    Py_ssize_t n = CurrentLen(self);
    if (n < 0) {
      ok = false;
      break;
    }
    // The next index to visit, or the end of the list, limits how far the forward scan may go for
    // this one.
    Py_ssize_t next = n;
    if (pos < PyList_GET_SIZE(indicies) && IndexAt(indicies, pos, &next) < 0) {
      ok = false;
      break;
    }
    self->_fNextChangeIndex = next;
    // Of equal indices only the last is worked on. With 2, 5, 5, 9 and a list of 12, span 2 is
    // scanned up to 5, the first 5 is passed over, the second goes up to 9 and 9 up to 12.
    if (next == idx) continue;
    CStmtSpan *span = SpanAt(self->_fLogicalList, idx);
    if (!span) {
      ok = false;
      break;
    }
    int dedented = 0;
    // The first span has nothing above it and cannot be dedented.
    if (idx > 0) {
      dedented = IsWhitespace(span);
      if (dedented > 0) {
        CStmtSpan *before = SpanAt(self->_fLogicalList, idx - 1);
        if (!before)
          dedented = -1;
        else {
          // A comment or blank line left of the span above may belong to what follows, so it
          // cannot be named from above alone.
          dedented = span->fIndentLevel < before->fIndentLevel;
          Py_DECREF(before);
        }
      }
    }
    if (dedented < 0) {
      Py_DECREF(span);
      ok = false;
      break;
    }
    if (dedented) {
      Py_DECREF(span);
      skip = F_ProcessDedentedComments(self, idx, 0);
      if (skip < 0) {
        ok = false;
        break;
      }
      if (!(skip > idx)) {
        if (asserts) {
          tvb::RaiseAssertion();
          ok = false;
          break;
        }
      }
      // The whole run is done, so the last processed index is the one before the place to go on
      // at.
      self->_fLastProcessedIndex = skip - 1;
      Py_ssize_t len = CurrentLen(self);
      if (len < 0) {
        ok = false;
        break;
      }
      // The span after the run starts or continues another block and must be checked even if the
      // edit did not touch it. With indices 3 and 8, and a run over 3 and 4, skip is 5 and is
      // inserted between them; if 5 were already there, nothing would be added.
      if (skip > idx && skip < len) {
        Py_ssize_t p = pos;
        Py_ssize_t at = 0;
        while (p < PyList_GET_SIZE(indicies)) {
          if (IndexAt(indicies, p, &at) < 0) {
            ok = false;
            break;
          }
          if (at >= skip) break;
          p++;
        }
        if (!ok) break;
        if (p == PyList_GET_SIZE(indicies) || at != skip) {
          PyObject *v = PyLong_FromSsize_t(skip);
          ok = v && PyList_Insert(indicies, p, v) == 0;
          Py_XDECREF(v);
        }
      }
      continue;
    }
    ok = DropNone(F_ProcessNonDedentedComment(self, span, idx, 0)) == 0;
    Py_DECREF(span);
    // Recorded after the span is done, so a failure does not count it as processed.
    if (ok) self->_fLastProcessedIndex = idx;
  }
  Py_DECREF(indicies);
  if (!ok) return nullptr;
  Py_RETURN_NONE;
}

// Handles any span that is not a dedented comment, definitions included: it sets the scope name
// from above, then the local index, reports the change with its old names and lets the scan carry
// it down.
PyObject *F_ProcessNonDedentedComment(Finder *self, CStmtSpan *logical, Py_ssize_t logical_i, int) {
  bool asserts = tvb::AssertionsEnabled();
  bool changed = false;
  PyObject *now = F_FindScopeNameContainingLogical(self, logical_i, 0);
  if (!now) return nullptr;
  PyObject *old = nullptr, *old_leaf = nullptr, *new_leaf = nullptr;
  int rc = -1;
  int start;
  if (asserts && now == Py_None) {
    tvb::RaiseAssertion();
    goto done;
  }
  old = NewRef(logical->fScopeName);
  {
    int d = old == Py_None ? 1 : Differs(old, now);
    if (d < 0) goto done;
    if (d) {
      // Set before the index lookup below, which reads the scope name from the span.
      if (SetScopeName(logical, now) < 0) goto done;
      changed = true;
    }
  }
  start = IsScopeStart(logical);
  if (start < 0) goto done;
  if (start) {
    Py_ssize_t index = F_FindScopeIndexForLogical(self, logical, logical_i, 0);
    if (index < 0) goto done;
    new_leaf = F_GetLeafScopeWithIndex(self, logical, index, 0);
    if (!new_leaf) goto done;
    old_leaf = NewRef(logical->fLocalScopeName);
    if (asserts && old_leaf == Py_None) {
      tvb::RaiseAssertion();
      goto done;
    }
    // A None on either side counts as a change without a comparison.
    int d = (old_leaf == Py_None || new_leaf == Py_None) ? 1 : Differs(old_leaf, new_leaf);
    if (d < 0) goto done;
    if (d) {
      if (SetLocalScopeName(logical, new_leaf) < 0) goto done;
      changed = true;
    }
    Py_ssize_t level = logical->fIndentLevel;
    // Keeps the leftmost scope start visited since the last reset, so the scan does not stop
    // before the outermost of several nested definitions has ended. With levels 4 and then 8 it
    // stays 4.
    if (self->_fLastAddedScopeIndentLevel == -1 || self->_fLastAddedScopeIndentLevel > level)
      self->_fLastAddedScopeIndentLevel = level;
    if (changed) {
      if (old_leaf != Py_None) {
        int has = LeafHasIndex(old_leaf);
        if (has < 0) goto done;
        // A bare name given by the line splitter names no earlier scope.
        if (!has) Py_SETREF(old_leaf, NewRef(Py_None));
      }
      if (Changed(self, logical, now, old, old_leaf) < 0) goto done;
    }
  } else if (changed) {
    if (Changed(self, logical, now, old, Py_None) < 0) goto done;
  }
  // The scan also runs when this span kept its names, because a scope start visited earlier may
  // still be open and lines below may now fall into its body.
  if (changed || self->_fLastAddedScopeIndentLevel != -1) {
    if (DropNone(F_ScanForwardForChangedScopes(self, logical_i + 1, 0)) < 0) goto done;
  }
  rc = 0;
done:
  // An early exit may leave some of these null.
  Py_XDECREF(new_leaf);
  Py_XDECREF(old_leaf);
  Py_XDECREF(old);
  Py_DECREF(now);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Decides the scope of a run of comments and blank lines by the statement after it, and returns
// the index at which the caller goes on. The span at that index is not named here.
Py_ssize_t F_ProcessDedentedComments(Finder *self, Py_ssize_t first_comment_i, int) {
  bool asserts = tvb::AssertionsEnabled();
  if (asserts) {
    CStmtSpan *first = SpanAt(self->_fLogicalList, first_comment_i);
    if (!first) return -1;
    int ws = IsWhitespace(first);
    Py_DECREF(first);
    if (ws < 0) return -1;
    if (!ws) return tvb::RaiseAssertion();
  }
  Py_ssize_t n = CurrentLen(self);
  if (n < 0) return -1;
  CStmtSpan *next = nullptr;
  Py_ssize_t next_i = -1;
  for (Py_ssize_t j = first_comment_i + 1; j < n; j++) {
    CStmtSpan *s = SpanAt(self->_fLogicalList, j);
    if (!s) return -1;
    int ws = IsWhitespace(s);
    if (ws < 0) {
      Py_DECREF(s);
      return -1;
    }
    // If only whitespace follows, the last span of the list takes the place of the next statement.
    // With 7, 8 and 9 all whitespace in a list of 10, spans 7 and 8 are named and 9 is left to the
    // caller.
    if (!ws || j == n - 1) {
      next = s;
      next_i = j;
      break;
    }
    Py_DECREF(s);
  }
  // With no span after the first comment the run reaches the end of the list, and the module is
  // its scope.
  Py_ssize_t end = next ? next_i : n;
  Py_ssize_t saved = self->_fNextChangeIndex;
  // The lookups below, the one at `end` included, assert that their index lies before this limit.
  // The old value is put back before returning, whether or not the run succeeded.
  self->_fNextChangeIndex = end + 1;
  Py_ssize_t result = -1;
  Py_ssize_t ref_indent;
  PyObject *dflt;
  if (next) {
    ref_indent = next->fIndentLevel;
    dflt = F_FindScopeNameContainingLogical(self, end, 0);
  } else {
    ref_indent = 0;
    dflt = NewRef(ModuleScopeName());
  }
  if (dflt) {
    Py_ssize_t k = first_comment_i;
    for (; k < end; k++) {
      CStmtSpan *s = SpanAt(self->_fLogicalList, k);
      if (!s) break;
      // A comment deeper than the next statement still belongs to the block above; any other goes
      // with that statement. Between a body at 8 and a def at 4, a comment at 8 stays in the
      // body's scope, and one at 4 gets the scope that holds the def.
      PyObject *scope =
          s->fIndentLevel > ref_indent ? F_FindScopeNameContainingLogical(self, k, 0) : NewRef(dflt);
      int rc = scope ? 0 : -1;
      if (rc == 0) {
        if (asserts) {
          if (!PyUnicode_Check(scope)) rc = tvb::RaiseAssertion();
        } else if (scope != Py_None && !PyUnicode_CheckExact(scope)) {
          tvb::RaiseExpected("unicode", scope);
          rc = -1;
        }
      }
      if (rc == 0) rc = DropNone(F_UpdateContainingScope(self, s, k, scope, 0));
      Py_XDECREF(scope);
      Py_DECREF(s);
      if (rc < 0) break;
    }
    // Leaving the loop early keeps k below end, so the result stays -1.
    if (k == end) result = end;
    Py_DECREF(dflt);
  }
  Py_XDECREF(next);
  self->_fNextChangeIndex = saved;
  return result;
}

// ---------------------------------------------------------------------------
// Python-visible forms

#define FINDER_ARGS(fname, nreq, nmax, ...)                                       \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                         \
  PyObject *a[nmax];                                                              \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr

// Where there are arguments, the wrappers check them before casting, because the F_ functions read
// spans and list positions without looking at their types again.
#define FINDER_FN(name) PyObject *Py_##name(Finder *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)

// The None returned is a borrowed mark for success and must not be released.
PyObject *NoArgs(const char *fname, Py_ssize_t nargs, PyObject *kwnames) {
  return tvb::NoArgs(fname, nargs, kwnames) < 0 ? nullptr : Py_None;
}

FINDER_FN(_Clear) {
  if (!NoArgs("_Clear", nargs, kwnames)) return nullptr;
  return F_Clear(self, 1);
}
FINDER_FN(_PrepareForFind) {
  if (!NoArgs("_PrepareForFind", nargs, kwnames)) return nullptr;
  return F_PrepareForFind(self, 1);
}
FINDER_FN(_DbgAssertScopeNamesCorrect) {
  if (!NoArgs("_DbgAssertScopeNamesCorrect", nargs, kwnames)) return nullptr;
  return F_DbgAssertScopeNamesCorrect(self, 1);
}
FINDER_FN(_FindChangesEntireListAdded) {
  if (!NoArgs("_FindChangesEntireListAdded", nargs, kwnames)) return nullptr;
  return F_FindChangesEntireListAdded(self, 1);
}
FINDER_FN(FindChanges) {
  FINDER_ARGS("FindChanges", 2, 2, "added_list", "removed_list");
  if (tvb::CheckArgType(a[0], &PyList_Type, "added_list") < 0 ||
      tvb::CheckArgType(a[1], &PyList_Type, "removed_list") < 0)
    return nullptr;
  return F_FindChanges(self, a[0], a[1], 1);
}
FINDER_FN(_GetLeafScopeWithIndex) {
  FINDER_ARGS("_GetLeafScopeWithIndex", 2, 2, "logical", "scope_index");
  Py_ssize_t idx;
  if (CheckSpanArg(a[0], "logical") < 0 || tvb::AsSsize(a[1], &idx) < 0) return nullptr;
  return F_GetLeafScopeWithIndex(self, reinterpret_cast<CStmtSpan *>(a[0]), idx, 1);
}
FINDER_FN(_ProcessRemovedLogicals) {
  FINDER_ARGS("_ProcessRemovedLogicals", 1, 1, "removed_list");
  if (tvb::CheckArgType(a[0], &PyList_Type, "removed_list") < 0) return nullptr;
  return F_ProcessRemovedLogicals(self, a[0], 1);
}
FINDER_FN(_ProcessAddedLogicals) {
  FINDER_ARGS("_ProcessAddedLogicals", 2, 2, "added_list", "indicies_to_check");
  if (tvb::CheckArgType(a[0], &PyList_Type, "added_list") < 0 ||
      tvb::CheckArgType(a[1], &PyList_Type, "indicies_to_check") < 0)
    return nullptr;
  return F_ProcessAddedLogicals(self, a[0], a[1], 1);
}

// logical, position: the span argument and a position inside the list.
int SpanAndPosition(Finder *self, PyObject *const *a, Py_ssize_t *i) {
  // Type first, then range: the callers cast a[0] to a span as soon as this succeeds.
  if (CheckSpanArg(a[0], "logical") < 0 || tvb::AsSsize(a[1], i) < 0) return -1;
  return CheckPosition(self->_fLogicalList, *i);
}

FINDER_FN(_ProcessNonDedentedComment) {
  FINDER_ARGS("_ProcessNonDedentedComment", 2, 2, "logical", "logical_i");
  Py_ssize_t i;
  if (SpanAndPosition(self, a, &i) < 0) return nullptr;
  return F_ProcessNonDedentedComment(self, reinterpret_cast<CStmtSpan *>(a[0]), i, 1);
}
FINDER_FN(_ProcessDedentedComments) {
  FINDER_ARGS("_ProcessDedentedComments", 1, 1, "first_comment_i");
  Py_ssize_t i;
  if (tvb::AsSsize(a[0], &i) < 0 || CheckPosition(self->_fLogicalList, i) < 0) return nullptr;
  Py_ssize_t r = F_ProcessDedentedComments(self, i, 1);
  // A negative index comes with an exception set, so it is turned into null and not into a Python
  // int.
  return r < 0 ? nullptr : PyLong_FromSsize_t(r);
}
FINDER_FN(_LogicalInScopeChanged) {
  FINDER_ARGS("_LogicalInScopeChanged", 2, 4, "logical", "scope_name", "old_containing_scope", "old_leaf_scope");
  if (CheckSpanArg(a[0], "logical") < 0) return nullptr;
  // An optional argument left out may be null here and is treated as None.
  LogicalInScopeChangedOpt opt = {2, a[2] ? a[2] : Py_None, a[3] ? a[3] : Py_None};
  return F_LogicalInScopeChanged(self, reinterpret_cast<CStmtSpan *>(a[0]), a[1], 1, &opt);
}
FINDER_FN(_ScanForwardForChangedScopes) {
  FINDER_ARGS("_ScanForwardForChangedScopes", 1, 1, "first_i");
  Py_ssize_t i;
  if (tvb::AsSsize(a[0], &i) < 0 || CheckPosition(self->_fLogicalList, i, true) < 0) return nullptr;
  return F_ScanForwardForChangedScopes(self, i, 1);
}
FINDER_FN(_SetLogicalScopeNames) {
  FINDER_ARGS("_SetLogicalScopeNames", 3, 3, "logical", "i", "scope_name_pair");
  Py_ssize_t i;
  if (SpanAndPosition(self, a, &i) < 0) return nullptr;
  int r = F_SetLogicalScopeNames(self, reinterpret_cast<CStmtSpan *>(a[0]), i, a[2], 1);
  return r < 0 ? nullptr : PyBool_FromLong(r);
}
FINDER_FN(_UpdateLogicalScopeName) {
  FINDER_ARGS("_UpdateLogicalScopeName", 3, 3, "logical", "i", "scope_name");
  Py_ssize_t i;
  if (SpanAndPosition(self, a, &i) < 0 || tvb::CheckArgType(a[2], &PyUnicode_Type, "scope_name") < 0)
    return nullptr;
  return F_UpdateLogicalScopeName(self, reinterpret_cast<CStmtSpan *>(a[0]), i, a[2], 1);
}
FINDER_FN(_UpdateContainingScope) {
  FINDER_ARGS("_UpdateContainingScope", 3, 3, "logical", "i", "scope_name");
  Py_ssize_t i;
  if (SpanAndPosition(self, a, &i) < 0 || tvb::CheckArgType(a[2], &PyUnicode_Type, "scope_name") < 0)
    return nullptr;
  return F_UpdateContainingScope(self, reinterpret_cast<CStmtSpan *>(a[0]), i, a[2], 1);
}
FINDER_FN(_UpdateScopesSeen) {
  FINDER_ARGS("_UpdateScopesSeen", 1, 1, "end_i");
  Py_ssize_t end;
  if (tvb::AsSsize(a[0], &end) < 0) return nullptr;
  // Only the lower end needs a check, since F_UpdateScopesSeen cuts end_i down to the list's
  // length itself.
  if (end < 0) {
    RaiseIndexError();
    return nullptr;
  }
  return F_UpdateScopesSeen(self, end, 1);
}
FINDER_FN(_PropagateScopeIndexChangeForward) {
  FINDER_ARGS("_PropagateScopeIndexChangeForward", 4, 4, "old_scope_name", "new_scope_name", "start_i", "end_i");
  Py_ssize_t start, end;
  if (tvb::AsSsize(a[2], &start) < 0 || tvb::AsSsize(a[3], &end) < 0) return nullptr;
  // An empty range touches no span, so its bounds are accepted as they are.
  if (start < end) {
    if (start < 0) {
      RaiseIndexError();
      return nullptr;
    }
    if (CheckPosition(self->_fLogicalList, end, true) < 0) return nullptr;
  }
  return F_PropagateScopeIndexChangeForward(self, a[0], a[1], start, end, 1);
}
FINDER_FN(_FindScopeIndexForLogical) {
  FINDER_ARGS("_FindScopeIndexForLogical", 2, 2, "logical", "i");
  Py_ssize_t i;
  if (SpanAndPosition(self, a, &i) < 0) return nullptr;
  Py_ssize_t r = F_FindScopeIndexForLogical(self, reinterpret_cast<CStmtSpan *>(a[0]), i, 1);
  return r < 0 ? nullptr : PyLong_FromSsize_t(r);
}
FINDER_FN(_UpdateScopesSeenWithStartScopeLogical) {
  FINDER_ARGS("_UpdateScopesSeenWithStartScopeLogical", 3, 3, "logical", "containing_scope",
              "no_index_in_existing_name");
  if (CheckSpanArg(a[0], "logical") < 0) return nullptr;
  int flag = tvb::AsBool(a[2]);
  if (flag < 0) return nullptr;
  Py_ssize_t r = F_UpdateScopesSeenWithStartScopeLogical(self, reinterpret_cast<CStmtSpan *>(a[0]), a[1], flag, 1);
  return r < 0 ? nullptr : PyLong_FromSsize_t(r);
}
FINDER_FN(_FindScopeNameContainingLogical) {
  FINDER_ARGS("_FindScopeNameContainingLogical", 1, 1, "i");
  Py_ssize_t i;
  if (tvb::AsSsize(a[0], &i) < 0 || CheckPosition(self->_fLogicalList, i) < 0) return nullptr;
  return F_FindScopeNameContainingLogical(self, i, 1);
}

// The list becomes None and not null, like the fields F_Clear resets, so the call can be repeated.
PyObject *Py_destroy_impl(Finder *self, PyObject *) {
  Py_INCREF(Py_None);
  Py_SETREF(self->_fLogicalList, Py_None);
  return F_Clear(self, 1);
}

// The Python name and the wrapper are built from one token, so a wrapper must be called Py_ plus
// the method's exact name.
#define FINDER_METHOD(name, doc) \
  {#name, TVB_FAST(Py_##name), METH_FASTCALL | METH_KEYWORDS, doc}

// The table ends with an all-null entry, which is how Python finds its end.
PyMethodDef kFinderMethods[] = {
    FINDER_METHOD(_Clear, "Ends a search: back to the between-searches state."),
    FINDER_METHOD(_PrepareForFind, "Starts a search: new change sets and scopes-seen index."),
    FINDER_METHOD(FindChanges, "Names the spans after an edit; (contents, class, function) changes."),
    FINDER_METHOD(_FindChangesEntireListAdded, "Names every span of the list in one pass."),
    FINDER_METHOD(_GetLeafScopeWithIndex, "The span's leaf name carrying the given index, or None."),
    FINDER_METHOD(_ProcessRemovedLogicals, "Records the removed spans; the list indices to check."),
    FINDER_METHOD(_ProcessAddedLogicals, "Visits the added spans and the indices to check in order."),
    FINDER_METHOD(_ProcessNonDedentedComment, "Names one span from the spans above it."),
    FINDER_METHOD(_ProcessDedentedComments, "Names a run of whitespace spans; the index to go on at."),
    FINDER_METHOD(_LogicalInScopeChanged, "Records a changed span in the change sets."),
    FINDER_METHOD(_ScanForwardForChangedScopes, "Renames the spans below whose scope changed."),
    FINDER_METHOD(_SetLogicalScopeNames, "Sets both names of a span; True when anything changed."),
    FINDER_METHOD(_UpdateLogicalScopeName, "Sets the scope name and brings the local index up to date."),
    FINDER_METHOD(_UpdateContainingScope, "Sets only the containing scope name of a span."),
    FINDER_METHOD(_UpdateScopesSeen, "Enters the definitions before end_i in the scopes-seen index."),
    FINDER_METHOD(_PropagateScopeIndexChangeForward, "Replaces a scope-name prefix over a range of spans."),
    FINDER_METHOD(_FindScopeIndexForLogical, "The scope index a definition gets."),
    FINDER_METHOD(_UpdateScopesSeenWithStartScopeLogical, "Enters one definition; its scope index."),
    FINDER_METHOD(_FindScopeNameContainingLogical, "The full name of the scope a span lies in, or None."),
    FINDER_METHOD(_DbgAssertScopeNamesCorrect, "Debug check of the scope names: always True."),
    {"_destroy_impl", reinterpret_cast<PyCFunction>(Py_destroy_impl), METH_NOARGS,
     "Drops the list and the search state."},
    {nullptr, nullptr, 0, nullptr}};

// Read-only: Python code can look at the search state but cannot assign it. The attribute name and
// the offset come from the same token and so cannot drift apart.
#define FINDER_OBJ(name) {#name, T_OBJECT, offsetof(CChangeFinder, name), READONLY, nullptr}
#define FINDER_SSIZE(name) {#name, T_PYSSIZET, offsetof(CChangeFinder, name), READONLY, nullptr}
PyMemberDef kFinderMembers[] = {FINDER_OBJ(_fLogicalList),
                                FINDER_OBJ(_fCurrentClassChanges),
                                FINDER_OBJ(_fCurrentFunctionChanges),
                                FINDER_OBJ(_fCurrentContentsChanges),
                                FINDER_OBJ(_fScopesSeen),
                                FINDER_SSIZE(_fEndIndexForScopesSeen),
                                FINDER_SSIZE(_fNextChangeIndex),
                                FINDER_SSIZE(_fLastProcessedIndex),
                                FINDER_SSIZE(_fLastAddedScopeIndentLevel),
                                {nullptr, 0, 0, 0, nullptr}};

// ---------------------------------------------------------------------------
// Type slots

PyObject *Finder_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Finder *self = reinterpret_cast<Finder *>(o);
  // Replaces the method table after the base type has made the object. Doing it here gives an
  // object created without __init__ its methods as well.
  self->base.vtab = &gFinderVtab.base;
  // The fields start as None and not null, since Py_SETREF and the methods expect a real object in
  // them.
  for (PyObject **f : {&self->_fLogicalList, &self->_fCurrentClassChanges, &self->_fCurrentFunctionChanges,
                       &self->_fCurrentContentsChanges, &self->_fScopesSeen})
    *f = NewRef(Py_None);
  self->_fEndIndexForScopesSeen = 0;
  self->_fNextChangeIndex = -1;
  self->_fLastProcessedIndex = -1;
  self->_fLastAddedScopeIndentLevel = -1;
  return o;
}

int Finder_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"logical_list", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("CChangeFinder", args, kwds, kw, 1, 1, a) < 0) return -1;
  if (destroyable::InitBase(&g.d, o, nullptr) < 0) return -1;
  // None or an exact list is accepted. The unchecked list macros can then be used on it, and a
  // subclass cannot change how items are read.
  if (a[0] != Py_None && !PyList_CheckExact(a[0])) {
    tvb::RaiseExpected("list", a[0]);
    return -1;
  }
  Finder *self = reinterpret_cast<Finder *>(o);
  Py_INCREF(a[0]);
  // The list is shared and not copied, so the caller's edits show up here. Py_SETREF also makes a
  // second __init__ release the earlier list.
  Py_SETREF(self->_fLogicalList, a[0]);
  return DropNone(F_Clear(self, 0));
}

int Finder_traverse(PyObject *o, visitproc visit, void *arg) {
  Finder *self = reinterpret_cast<Finder *>(o);
  // The object fields have to be reported so that the collector can find cycles running through
  // the list or the sets.
  Py_VISIT(self->_fLogicalList);
  Py_VISIT(self->_fCurrentClassChanges);
  Py_VISIT(self->_fCurrentFunctionChanges);
  Py_VISIT(self->_fCurrentContentsChanges);
  Py_VISIT(self->_fScopesSeen);
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

// The collector's clear leaves None in the five object fields.
int Finder_clear(PyObject *o) {
  Finder *self = reinterpret_cast<Finder *>(o);
  for (PyObject **f : {&self->_fLogicalList, &self->_fCurrentClassChanges, &self->_fCurrentFunctionChanges,
                       &self->_fCurrentContentsChanges, &self->_fScopesSeen}) {
    // Other objects of the cycle may still reach the finder after this, and its code expects
    // non-null fields.
    Py_INCREF(Py_None);
    Py_XSETREF(*f, Py_None);
  }
  return destroyable::ClearBase(&g.d, o);
}

void Finder_dealloc(PyObject *o) {
  // Untracked first, so the collector cannot walk the object while its fields are being released.
  PyObject_GC_UnTrack(o);
  Finder *self = reinterpret_cast<Finder *>(o);
  // Null is fine here, unlike in the collector's clear, as nothing refers to the object any more.
  // The base part goes last because it ends the object's life.
  Py_CLEAR(self->_fLogicalList);
  Py_CLEAR(self->_fCurrentClassChanges);
  Py_CLEAR(self->_fCurrentFunctionChanges);
  Py_CLEAR(self->_fCurrentContentsChanges);
  Py_CLEAR(self->_fScopesSeen);
  destroyable::DeallocBase(&g.d, o);
}

}  // namespace

// Must run after the base type and its method table in g.d are set up and before the first finder
// is made, since Finder_new uses both.
int InitFinderType() {
  // The base entries are copied first, so inherited methods stay reachable through the finder's
  // table; the lines below fill in its own.
  gFinderVtab.base = *g.d.vtab;
  gFinderVtab._Clear = F_Clear;
  gFinderVtab._PrepareForFind = F_PrepareForFind;
  gFinderVtab.FindChanges = F_FindChanges;
  gFinderVtab._FindChangesEntireListAdded = F_FindChangesEntireListAdded;
  gFinderVtab._GetLeafScopeWithIndex = F_GetLeafScopeWithIndex;
  gFinderVtab._ProcessRemovedLogicals = F_ProcessRemovedLogicals;
  gFinderVtab._ProcessAddedLogicals = F_ProcessAddedLogicals;
  gFinderVtab._ProcessNonDedentedComment = F_ProcessNonDedentedComment;
  gFinderVtab._ProcessDedentedComments = F_ProcessDedentedComments;
  gFinderVtab._LogicalInScopeChanged = F_LogicalInScopeChanged;
  gFinderVtab._ScanForwardForChangedScopes = F_ScanForwardForChangedScopes;
  gFinderVtab._SetLogicalScopeNames = F_SetLogicalScopeNames;
  gFinderVtab._UpdateLogicalScopeName = F_UpdateLogicalScopeName;
  gFinderVtab._UpdateContainingScope = F_UpdateContainingScope;
  gFinderVtab._UpdateScopesSeen = F_UpdateScopesSeen;
  gFinderVtab._PropagateScopeIndexChangeForward = F_PropagateScopeIndexChangeForward;
  gFinderVtab._FindScopeIndexForLogical = F_FindScopeIndexForLogical;
  gFinderVtab._UpdateScopesSeenWithStartScopeLogical = F_UpdateScopesSeenWithStartScopeLogical;
  gFinderVtab._FindScopeNameContainingLogical = F_FindScopeNameContainingLogical;
  gFinderVtab._DbgAssertScopeNamesCorrect = F_DbgAssertScopeNamesCorrect;

  PyTypeObject &t = CChangeFinderType;
  // The base type is known only at run time, so it is not part of the static initializer. It and
  // the slots below must be in place before PyType_Ready, which inherits the remaining slots from
  // the base.
  t.tp_base = g.d.type;
  // With the GC flag a traverse function is required, and objects must be allocated and freed by
  // the collector's routines.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "CChangeFinder(logical_list): keeps the scope names on a file's statement spans right after edits "
      "and reports the scopes that changed.";
  t.tp_new = Finder_new;
  t.tp_init = Finder_init;
  t.tp_traverse = Finder_traverse;
  t.tp_clear = Finder_clear;
  t.tp_dealloc = Finder_dealloc;
  t.tp_methods = kFinderMethods;
  t.tp_members = kFinderMembers;
  return 0;
}

}  // namespace blocktextstore::impl
