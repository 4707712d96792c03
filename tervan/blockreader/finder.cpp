// Scope bodies by indentation: the scope-stack items and their free list,
// the scope body finder, and the tests on single definition spans.
#include "tervan/blockreader/br_internal.h"

namespace blockreader::impl {

// Both dispatch tables start zeroed and are filled by InitStackItemType and InitFinderType. Those
// must run before an item or a finder is created, because Item_new and Finder_new merely store a
// pointer into these tables.
_CScopeStackItemVtab gStackItemVtab;
_CScopeBodyFinderVtab gFinderVtab;
// Name and instance size are set statically; the other slots stay zero until InitStackItemType
// assigns them. CheckItem compares against this exact type object.
PyTypeObject ScopeStackItemType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader._CScopeStackItem",
                                   sizeof(_CScopeStackItem)};
PyTypeObject ScopeBodyFinderType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockreader._CScopeBodyFinder",
                                    sizeof(_CScopeBodyFinder)};

// ---------------------------------------------------------------------------
// Generic field handling

void FieldsToNone(PyObject *o, const Py_ssize_t *offsets) {
  // An offset of 0 ends the table. It can't be a real field, because the object header sits at
  // offset 0. Py_XSETREF also accepts a field that is still null, so this works both on a freshly
  // allocated object and on one already in use.
  for (const Py_ssize_t *f = offsets; *f; f++) {
    Py_INCREF(Py_None);
    Py_XSETREF(FieldAt(o, *f), Py_None);
  }
}

int VisitFields(PyObject *o, const Py_ssize_t *offsets, visitproc visit, void *arg) {
  // Py_VISIT skips null fields and returns from this function with the first nonzero result of the
  // visitor, which Finder_traverse passes on in turn.
  for (const Py_ssize_t *f = offsets; *f; f++) Py_VISIT(FieldAt(o, *f));
  return 0;
}

// Cleared fields become None and not null, so code that still reaches the object while a reference
// cycle is being broken finds a valid pointer. Ready then rejects such a finder, as None is not a
// list.
void ClearFields(PyObject *o, const Py_ssize_t *offsets) { FieldsToNone(o, offsets); }

// ---------------------------------------------------------------------------
// Span tests

namespace {

// Equality of a line type with a constant: 1, 0, -1.
int TypeIs(PyObject *t, PyObject *constant) {
  // Identity comes first because it settles the common case of a shared constant without reading
  // the text.
  if (t == constant) return 1;
  // Line types are short texts of different lengths: most tests end here;
  // two exact texts of one length compare by their data.
  if (PyUnicode_CheckExact(t) && PyUnicode_CheckExact(constant) && PyUnicode_IS_READY(t) &&
      PyUnicode_IS_READY(constant)) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    // Exact strings in canonical form have one storage width per content, so a different length or
    // width already proves them unequal. The width test also keeps memcmp from comparing buffers
    // of different element sizes.
    if (len != PyUnicode_GET_LENGTH(constant) || PyUnicode_KIND(t) != PyUnicode_KIND(constant)) return 0;
    // The byte count is length times kind: 8 characters at kind 1 compare 8 bytes, at kind 2 they
    // compare 16.
    return memcmp(PyUnicode_DATA(t), PyUnicode_DATA(constant), static_cast<size_t>(len) * PyUnicode_KIND(t)) == 0;
  }
  // Subclasses of str and objects of other types land here, where their own comparison may run
  // Python code and fail with -1.
  return PyObject_RichCompareBool(t, constant, Py_EQ);
}

// fType of a span (new reference).
PyObject *TypeOf(PyObject *logical) {
  // Native spans are read straight from the struct; any other object needs an fType attribute,
  // whose lookup may run Python code. Callers own the result in both cases and must release it.
  if (IsSpan(logical)) return NewRef(reinterpret_cast<CStmtSpan *>(logical)->fType);
  return PyObject_GetAttrString(logical, "fType");
}

// "Object of type X is not a list" in the words of the binding layer.
int CheckList(PyObject *o, const char *argname) {
  if (PyList_Check(o)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected list, got %.200s)", argname,
               Py_TYPE(o)->tp_name);
  return -1;
}

}  // namespace

// Tests the span type against the class constant, then against the function constant. The result
// is 1, 0 or -1 with an exception set; a failed first comparison is returned as it is and the
// second one is not tried.
int IsScopeDefNative(PyObject *logical) {
  PyObject *t = TypeOf(logical);
  if (!t) return -1;
  int r = TypeIs(t, *stmtspan::api.kClassDef);
  if (r == 0) r = TypeIs(t, *stmtspan::api.kFunctionDef);
  Py_DECREF(t);
  return r;
}

// Honours a replacement of IsScopeDef in the module's dictionary: if Python code has bound another
// function to that name, that function decides. With the original in place the native test runs
// without a call through Python. Returns 1, 0 or -1 with an exception set.
int IsScopeDef(PyObject *logical) {
  // The module's IsScopeDef is looked up again only after its dictionary
  // changed (the version tag moves with every change of the dictionary).
  static uint64_t native_at = 0;
  auto *md = reinterpret_cast<PyDictObject *>(g.moduleDict);
  // A native_at of 0 means that no version has been confirmed yet, so the first call takes the
  // slow path. The exact dict test guards the cast above, since a subclass could answer lookups in
  // its own way.
  if (PyDict_CheckExact(g.moduleDict) && native_at != 0 && md->ma_version_tag == native_at)
    return IsScopeDefNative(logical);
  PyObject *fn = PyDict_GetItemWithError(g.moduleDict, n.IsScopeDef);  // borrowed
  // The version is remembered just when the lookup found the original function, so a dictionary
  // holding a replacement is looked up again at the next call.
  if (fn == g.origIsScopeDef && PyDict_CheckExact(g.moduleDict)) native_at = md->ma_version_tag;
  if (!fn) {
    // A null from the lookup can mean a missing key or a failed lookup; NameError is raised for
    // the first, and an exception already set is kept.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", n.IsScopeDef);
    return -1;
  }
  if (fn == g.origIsScopeDef) return IsScopeDefNative(logical);
  // The dictionary lends its reference, and the called function could rebind the name and so free
  // itself while running; the extra reference keeps it alive.
  Py_INCREF(fn);
  PyObject *r = PyObject_CallOneArg(fn, logical);
  Py_DECREF(fn);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Same result convention as IsScopeDefNative: 1, 0, or -1 with an exception set.
int IsComment(PyObject *logical) {
  PyObject *t = TypeOf(logical);
  if (!t) return -1;
  int r = TypeIs(t, *stmtspan::api.kComment);
  Py_DECREF(t);
  return r;
}

// A return of -1 signals failure only together with a pending exception, so callers must test
// PyErr_Occurred as well and must not call this with an exception already set.
long IndentOf(PyObject *logical) {
  if (IsSpan(logical)) return reinterpret_cast<CStmtSpan *>(logical)->fIndentLevel;
  PyObject *v = PyObject_GetAttrString(logical, "fIndentLevel");
  if (!v) return -1;
  long r = PyLong_AsLong(v);
  Py_DECREF(v);
  return r;
}

// Scans the tokens of a function definition from the left and stops at the first "async" (1) or
// "def" (0). Spans of other types, class definitions included, give 0 without a scan. For "async
// def f" the first token decides; for "def f" the scan ends before the name or parameters are
// read.
int IsAsyncDef(PyObject *scope_def) {
  PyObject *t = TypeOf(scope_def);
  if (!t) return -1;
  int r = TypeIs(t, *stmtspan::api.kFunctionDef);
  Py_DECREF(t);
  // Covers both "not a function" (0) and a failed comparison (-1), which share the same early way
  // out.
  if (r <= 0) return r;
  Py_ssize_t count;
  PyObject *getter = nullptr;
  if (IsSpan(scope_def)) {
    // The getter stays null for a native span, and the loop uses that to choose between the
    // struct's dispatch table and the Python method.
    count = reinterpret_cast<CStmtSpan *>(scope_def)->fTokenCount;
  } else {
    PyObject *c = PyObject_GetAttrString(scope_def, "fTokenCount");
    if (!c) return -1;
    count = PyLong_AsSsize_t(c);
    Py_DECREF(c);
    if (count == -1 && PyErr_Occurred()) return -1;
    getter = PyObject_GetAttrString(scope_def, "GetTokenString");
    if (!getter) return -1;
  }
  // Token access on a foreign span may run Python code that drops the caller's reference, so the
  // span is held for the whole loop.
  Py_INCREF(scope_def);
  int result = 0;
  for (Py_ssize_t i = 0; i < count; i++) {
    PyObject *tok;
    if (getter) {
      PyObject *idx = PyLong_FromSsize_t(i);
      tok = idx ? PyObject_CallOneArg(getter, idx) : nullptr;
      Py_XDECREF(idx);
    } else {
      CStmtSpan *s = reinterpret_cast<CStmtSpan *>(scope_def);
      tok = s->vtab->GetTokenString(s, i, 0, nullptr);
    }
    if (!tok) {
      result = -1;
      break;
    }
    // A token that is not a str matches neither word and is passed over, so the comparison below
    // is never given a non-string.
    bool is_str = PyUnicode_Check(tok);
    int is_async = is_str && PyUnicode_CompareWithASCIIString(tok, "async") == 0;
    int is_def = is_str && PyUnicode_CompareWithASCIIString(tok, "def") == 0;
    Py_DECREF(tok);
    if (is_async) {
      result = 1;
      break;
    }
    if (is_def) break;
  }
  Py_XDECREF(getter);
  Py_DECREF(scope_def);
  return result;
}

namespace {

// True for an exact ASCII str whose first character is a letter or "_".
bool StartsAsName(PyObject *tok) {
  // Anything but a non-empty exact ASCII str answers false, which in FindDecoratorLogicals merely
  // means that the token type is looked up in full. A name starting with a non-ASCII letter
  // therefore still gets the right answer, by the slower way.
  if (!PyUnicode_CheckExact(tok) || !PyUnicode_IS_COMPACT_ASCII(tok) || PyUnicode_GET_LENGTH(tok) == 0) return false;
  const unsigned char c = *static_cast<const unsigned char *>(PyUnicode_DATA(tok));
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Walks upwards from the line before scope_i and collects decorator lines, stepping over comments
// and spans without tokens, until some other line stops it. With "@a" at 3, a comment at 4, "@b"
// at 5 and the definition at 6, the result is [@a, @b]. A scope_i of 0 or less gives an empty
// list. The result is a new list owned by the caller.
PyObject *FindDecoratorLogicals(Py_ssize_t scope_i, PyObject *logical_list) {
  if (CheckList(logical_list, "logical_list") < 0) return nullptr;
  PyObject *result = PyList_New(0);
  if (!result) return nullptr;
  Py_INCREF(logical_list);
  for (Py_ssize_t i = scope_i - 1; i >= 0; i--) {
    // PyList_GET_ITEM does no bounds check, so the index is tested at each turn: scope_i may lie
    // past the end (5 for a list of 3 starts at index 4), and the attribute code of a foreign span
    // may have shortened the list meanwhile.
    if (i >= PyList_GET_SIZE(logical_list)) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      goto fail;
    }
    {
      PyObject *span = NewRef(PyList_GET_ITEM(logical_list, i));
      PyObject *toks =
          IsSpan(span) ? NewRef(reinterpret_cast<CStmtSpan *>(span)->fToks) : PyObject_GetAttrString(span, "fToks");
      if (!toks) {
        Py_DECREF(span);
        goto fail;
      }
      Py_ssize_t ntoks = PyObject_Length(toks);
      if (ntoks < 0) {
        Py_DECREF(toks);
        Py_DECREF(span);
        goto fail;
      }
      if (ntoks == 0) {
        // A span without tokens neither counts as a decorator nor ends the search.
        Py_DECREF(toks);
        Py_DECREF(span);
        continue;
      }
      PyObject *first = PySequence_GetItem(toks, 0);
      Py_DECREF(toks);
      if (!first) {
        Py_DECREF(span);
        goto fail;
      }
      // A token that starts with a letter or "_" (the def line above most
      // definitions) is a name, a keyword or a string: neither "@" nor a
      // comment, and its type need not be looked up.
      int tt = -2;
      if (!StartsAsName(first)) {
        quickreach::GetTokenTypeOpt opt = {2, 0, 0};
        tt = quickreach::api.GetTokenType(first, 0, &opt);
      }
      Py_DECREF(first);
      if (tt == -1 && PyErr_Occurred()) {
        Py_DECREF(span);
        goto fail;
      }
      if (tt == quickreach::kTokenId_AT) {
        // The walk goes from bottom to top, so inserting at the front restores file order. The
        // list takes its own reference, which is why the span is released in both outcomes.
        int rc = PyList_Insert(result, 0, span);
        Py_DECREF(span);
        if (rc < 0) goto fail;
        continue;
      }
      Py_DECREF(span);
      if (tt == quickreach::kTokenId_COMMENT) continue;
      // The first line that is neither decorator, comment nor empty ends the run; decorators above
      // it belong to another definition.
      break;
    }
  }
  Py_DECREF(logical_list);
  return result;
fail:
  Py_DECREF(logical_list);
  Py_DECREF(result);
  return nullptr;
}

// ---------------------------------------------------------------------------
// _CScopeStackItem

namespace {

using Item = _CScopeStackItem;

// Empties a list field in place.
int EmptyList(PyObject *list) {
  // A field that is not a list counts as already empty. That happens after Item_clear, which sets
  // the list fields to None.
  if (!PyList_Check(list)) return 0;
  return PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr);
}

// Brings an item back to the state Item_new gives it, so that it can be handed out again. The
// three lists are emptied in place and keep their identity, so whoever still holds one sees it
// become empty; PopCompletedScopeBody copies the body first for this reason. On failure the item
// is left partly cleared and null is returned. Not to be confused with Item_clear, the garbage
// collector's slot.
PyObject *Item_Clear(Item *self, int) {
  // Releasing the old fields and destroying the scanner can run Python code that drops the last
  // outside reference, so the item holds itself alive until the end.
  Py_INCREF(self);
  PyObject *r = nullptr;
  Py_SETREF(self->scope_name, NewRef(*g.nf.kModuleScopeName));
  Py_SETREF(self->scope_def, NewRef(Py_None));
  self->scope_index = -1;
  self->is_async_def = 0;
  Py_SETREF(self->containing_class_def, NewRef(Py_None));
  if (EmptyList(self->body) == 0 && EmptyList(self->decorator_logicals) == 0) {
    bool ok = true;
    if (self->scanner != Py_None) {
      // The scanner gets its own reference for the call, because its destroy method could reach
      // this item and change the field.
      PyObject *scanner = NewRef(self->scanner);
      PyObject *d = PyObject_CallMethodNoArgs(scanner, n.destroy);
      Py_DECREF(scanner);
      ok = d != nullptr;
      Py_XDECREF(d);
      // The scanner field is reset once destroy has succeeded; after a failure it still refers to
      // the scanner and the exception reaches the caller.
      if (ok) Py_SETREF(self->scanner, NewRef(Py_None));
    }
    if (ok && EmptyList(self->child_method_list) == 0) {
      self->not_parsed_count = 0;
      r = NewRef(Py_None);
    }
  }
  Py_DECREF(self);
  return r;
}

PyObject *Py_Item_Clear(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Clear", nargs, kwnames) < 0) return nullptr;
  return Item_Clear(reinterpret_cast<Item *>(self), 1);
}

// tp_alloc returns zeroed memory, so fields not assigned here, such as is_async_def and
// not_parsed_count, start at 0. The type is tracked by the garbage collector from that moment on,
// and a collection during PyList_New may meet null fields, which Py_VISIT tolerates.
PyObject *Item_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if (tvb::ParseTupleArgs("_CScopeStackItem", args, kwds, nullptr, 0, 0, nullptr) < 0) return nullptr;
  PyObject *o = type->tp_alloc(type, 0);
  if (!o) return nullptr;
  Item *self = reinterpret_cast<Item *>(o);
  self->vtab = &gStackItemVtab;
  self->scope_name = NewRef(*g.nf.kModuleScopeName);
  self->scope_def = NewRef(Py_None);
  self->scanner = NewRef(Py_None);
  self->containing_class_def = NewRef(Py_None);
  // The value -1 means that no index has been set; Item_Clear restores the same value.
  self->scope_index = -1;
  self->decorator_logicals = PyList_New(0);
  self->body = PyList_New(0);
  self->child_method_list = PyList_New(0);
  if (!self->decorator_logicals || !self->body || !self->child_method_list) {
    // Deallocation copes with the half-built object, since Py_CLEAR ignores null fields.
    Py_DECREF(o);
    return nullptr;
  }
  return o;
}

int Item_traverse(PyObject *o, visitproc visit, void *arg) {
  Item *self = reinterpret_cast<Item *>(o);
  Py_VISIT(self->scope_name);
  Py_VISIT(self->scope_def);
  Py_VISIT(self->decorator_logicals);
  Py_VISIT(self->body);
  Py_VISIT(self->scanner);
  Py_VISIT(self->child_method_list);
  Py_VISIT(self->containing_class_def);
  return 0;
}

// Garbage collector slot that breaks reference cycles by setting the fields to None, the lists
// too. Unlike Item_Clear it calls no destroy method and leaves the numbers alone.
int Item_clear(PyObject *o) {
  Item *self = reinterpret_cast<Item *>(o);
  for (PyObject **f : {&self->scope_name, &self->scope_def, &self->decorator_logicals, &self->body,
                       &self->scanner, &self->child_method_list, &self->containing_class_def}) {
    Py_INCREF(Py_None);
    Py_XSETREF(*f, Py_None);
  }
  return 0;
}

void Item_dealloc(PyObject *o) {
  // Untracking comes first so that a collection started by the releases below can't visit a
  // half-torn object.
  PyObject_GC_UnTrack(o);
  Item *self = reinterpret_cast<Item *>(o);
  for (PyObject **f : {&self->scope_name, &self->scope_def, &self->decorator_logicals, &self->body,
                       &self->scanner, &self->child_method_list, &self->containing_class_def})
    Py_CLEAR(*f);
  Py_TYPE(o)->tp_free(o);
}

PyObject *Item_GetScopeName(PyObject *o, void *) { return NewRef(reinterpret_cast<Item *>(o)->scope_name); }

int Item_SetScopeName(PyObject *o, PyObject *v, void *) {
  // A null value means that Python deletes the attribute; it is stored as None, so the field never
  // becomes null.
  if (!v) v = Py_None;
  if (v != Py_None && !PyUnicode_Check(v)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(v)->tp_name);
    return -1;
  }
  Py_INCREF(v);
  Py_SETREF(reinterpret_cast<Item *>(o)->scope_name, v);
  return 0;
}

// The order of this tuple and its format must match the format in Item_setstate: seven objects
// with the two integers before containing_class_def and scope_index last. A field added in one
// place has to be added in the other.
PyObject *Item_reduce(PyObject *o, PyObject *) {
  Item *self = reinterpret_cast<Item *>(o);
  return Reduce(o, "_Restore_CScopeStackItem",
                Py_BuildValue("(OOOOOOiiOi)", self->scope_name, self->scope_def, self->decorator_logicals, self->body,
                              self->scanner, self->child_method_list, self->is_async_def, self->not_parsed_count,
                              self->containing_class_def, self->scope_index));
}

// Validates the whole tuple before touching the item, so a rejected state leaves it unchanged. The
// three list fields must be real lists because other methods use the unchecked list macros on
// them.
PyObject *Item_setstate(PyObject *o, PyObject *state) {
  PyObject *name, *def, *decorators, *body, *scanner, *methods, *cls_def;
  int is_async, not_parsed, index;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOO!O!OO!iiOi", &name, &def, &PyList_Type, &decorators,
                                                  &PyList_Type, &body, &scanner, &PyList_Type, &methods, &is_async,
                                                  &not_parsed, &cls_def, &index)) {
    // A wrong tuple length or element type comes back as TypeError and is turned into one uniform
    // ValueError. Other exceptions, such as an integer overflow, pass through unchanged.
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "invalid state of _CScopeStackItem");
    }
    return nullptr;
  }
  if (name != Py_None && !PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_ValueError, "invalid state of _CScopeStackItem");
    return nullptr;
  }
  Item *self = reinterpret_cast<Item *>(o);
  PyObject **objs[] = {&self->scope_name, &self->scope_def, &self->decorator_logicals, &self->body,
                       &self->scanner, &self->child_method_list, &self->containing_class_def};
  PyObject *vals[] = {name, def, decorators, body, scanner, methods, cls_def};
  // The parsed values are borrowed from the state tuple, so each one gets its own reference here.
  // Both arrays must keep the same field order.
  for (size_t i = 0; i < 7; i++) Py_XSETREF(*objs[i], NewRef(vals[i]));
  self->is_async_def = is_async;
  self->not_parsed_count = not_parsed;
  self->scope_index = index;
  Py_RETURN_NONE;
}

PyMethodDef kItemMethods[] = {{"Clear", TVB_FAST(Py_Item_Clear), METH_FASTCALL | METH_KEYWORDS,
                               "Back to the values of a new item."},
                              {"__reduce__", Item_reduce, METH_NOARGS, nullptr},
                              {"__setstate__", Item_setstate, METH_O, nullptr},
                              {nullptr, nullptr, 0, nullptr}};
PyGetSetDef kItemGetSets[] = {{"scope_name", Item_GetScopeName, Item_SetScopeName, nullptr, nullptr},
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Returns a new reference to an item in its initial state. Items on the free list were cleared by
// DelStackItem before they were put there, so nothing is reset here.
PyObject *NewStackItem() {
  PyObject *fl = g.gStackItemFreeList;
  Py_ssize_t len = PyList_GET_SIZE(fl);
  if (len > 0) {
    // The reference is taken before the slot is removed, because the free list may hold the last
    // one. Taking the final element also avoids shifting the others.
    PyObject *item = NewRef(PyList_GET_ITEM(fl, len - 1));
    if (PyList_SetSlice(fl, len - 1, len, nullptr) < 0) {
      Py_DECREF(item);
      return nullptr;
    }
    return item;
  }
  return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ScopeStackItemType));
}

// Clears the item and appends it to the free list. The caller must stop using the item afterwards,
// since a later NewStackItem hands out the same object for another scope. If clearing fails, the
// item is not put on the list.
int DelStackItem(PyObject *item) {
  if (tvb::CheckArgType(item, &ScopeStackItemType, "item", false) < 0) return -1;
  // Clearing before the append keeps the rule that NewStackItem relies on: whatever lies on the
  // free list is ready for use.
  PyObject *r = Item_Clear(reinterpret_cast<Item *>(item), 0);
  if (!r) return -1;
  Py_DECREF(r);
  return PyList_Append(g.gStackItemFreeList, item);
}

namespace {

PyObject *Py_NewStackItem(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("_NewStackItem", nargs, kwnames) < 0) return nullptr;
  return NewStackItem();
}

PyObject *Py_DelStackItem(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"item", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_DelStackItem", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (DelStackItem(a[0]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// _CScopeBodyFinder

using Finder = _CScopeBodyFinder;

inline Item *AsItem(PyObject *o) { return reinterpret_cast<Item *>(o); }

// A scope-stack item read from one of the finder's lists (which Python code
// can reach): TypeError for anything else.
int CheckItem(PyObject *o) {
  // An exact type test loses nothing, because the type is not marked as a base type and so can't
  // be subclassed. It must pass before AsItem is used, as that cast checks nothing.
  if (Py_IS_TYPE(o, &ScopeStackItemType)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", ScopeStackItemType.tp_name, Py_TYPE(o)->tp_name);
  return -1;
}

// Last item of the scope stack (new reference); null without an error when
// the stack is empty, null with TypeError when it is no item.
PyObject *LastOf(PyObject *list) {
  Py_ssize_t len = PyList_GET_SIZE(list);
  if (!len) return nullptr;
  PyObject *last = PyList_GET_ITEM(list, len - 1);
  if (CheckItem(last) < 0) return nullptr;
  return NewRef(last);
}

// The body store module's GetFullNameForScopeDef (new reference), or null;
// kept while the module's dictionary keeps its version.
PyObject *FullNameFunction() {
  static tvb::ModuleAttrSlot slot[1];
  return tvb::CachedModuleAttr(g.blocktextstoreMod, "GetFullNameForScopeDef", n.GetFullNameForScopeDef, slot, 1);
}

// Builds the stack item for a definition: full name from the body store module, async flag, and
// the decorators found above logical_i. For None it returns the item as it came from NewStackItem,
// which stands for the module scope. It doesn't push the item; Finder_init and
// F_MaybeStartNestedScope do that. The trailing unnamed int is ignored, here and in the other
// functions of this shape.
PyObject *F_NewStackItemForScopeDef(Finder *self, PyObject *parent, PyObject *logical, int logical_i, int) {
  (void)parent;
  PyObject *item = NewStackItem();
  if (!item || logical == Py_None) return item;
  Item *it = AsItem(item);
  Py_SETREF(it->scope_def, NewRef(logical));
  PyObject *fn = FullNameFunction();
  PyObject *name = fn ? PyObject_CallOneArg(fn, logical) : nullptr;
  // Py_XDECREF is needed because the function lookup itself may have failed; then name is null as
  // well and the common error exit below is taken.
  Py_XDECREF(fn);
  if (name && name != Py_None && !PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(name)->tp_name);
    Py_CLEAR(name);
  }
  if (!name) {
    Py_DECREF(item);
    return nullptr;
  }
  // Hands over the reference to name, so it is not released again.
  Py_SETREF(it->scope_name, name);
  int is_async = IsAsyncDef(logical);
  // An error from IsAsyncDef skips the decorator search and shares its error exit, so one null
  // test covers both steps.
  PyObject *decorators = is_async < 0 ? nullptr : FindDecoratorLogicals(logical_i, self->_fLogicalList);
  if (!decorators) {
    Py_DECREF(item);
    return nullptr;
  }
  it->is_async_def = is_async;
  Py_SETREF(it->decorator_logicals, decorators);
  return item;
}

// Finds the last pending comment indented deeper than split_level and returns its index, or -1 for
// none. Callers treat everything up to that index as belonging to the inner scope, even shallower
// comments in between: for indents [8, 4, 8] and level 4 the result is 2, for [8, 4] it is 0. As
// -1 also reports errors, PyErr_Occurred tells the two apart.
int F_FindLastPendingCommentForIndent(Finder *self, int split_level, int) {
  PyObject *pending = self->_fPendingCommentLogicals;
  for (Py_ssize_t i = PyList_GET_SIZE(pending) - 1; i >= 0; i--) {
    // (a foreign span's attribute code may have shortened the list)
    if (i >= PyList_GET_SIZE(pending)) continue;
    PyObject *c = PyList_GET_ITEM(pending, i);
    // Indentation of a foreign span is read through Python code that could remove the comment from
    // the list, so it is held during the call.
    Py_INCREF(c);
    long indent = IndentOf(c);
    Py_DECREF(c);
    if (indent == -1 && PyErr_Occurred()) return -1;
    if (indent > split_level) return static_cast<int>(i);
  }
  return -1;
}

// Drops pending comments that belong to the skipped nested scope. With _fIgnoredIndent 4 and
// comments at indents [8, 4], the first goes and the second stays for the enclosing scope. An
// _fIgnoredIndent of -1 means that no scope is being skipped and nothing is dropped.
PyObject *F_DiscardIgnoredComments(Finder *self, int) {
  if (self->_fIgnoredIndent != -1 && PyList_GET_SIZE(self->_fPendingCommentLogicals) > 0) {
    int i = F_FindLastPendingCommentForIndent(self, self->_fIgnoredIndent, 0);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (i >= 0 && PyList_SetSlice(self->_fPendingCommentLogicals, 0, i + 1, nullptr) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Moves pending comments [0, upto) to the end of `body`.
int MovePending(Finder *self, PyObject *body, Py_ssize_t upto) {
  if (upto <= 0) return 0;  // nothing pending: no slices made
  PyObject *pending = self->_fPendingCommentLogicals;
  PyObject *part = PyList_GetSlice(pending, 0, upto);
  if (!part) return -1;
  Py_ssize_t blen = PyList_GET_SIZE(body);
  // The comments are appended before they are removed from the pending list, so a failed append
  // leaves them pending and none is lost.
  int rc = PyList_SetSlice(body, blen, blen, part);
  Py_DECREF(part);
  if (rc < 0) return -1;
  return PyList_SetSlice(pending, 0, upto, nullptr);
}

// Pops the innermost scope, gives it the pending comments that belong to it and appends it to
// fCompletedScopeList. Returns the new top of the stack, or None when the stack has run empty;
// F_MaybeEndNestedScope uses that as its next current scope. Inner scopes are completed before
// outer ones.
PyObject *F_CompleteScope(Finder *self, int) {
  PyObject *stack = self->_fScopeStack;
  Py_ssize_t len = PyList_GET_SIZE(stack);
  if (len == 0) {
    PyErr_SetString(PyExc_IndexError, "pop from empty list");
    return nullptr;
  }
  // The stack may hold the last reference, so one is taken before the item is sliced off.
  PyObject *item = NewRef(PyList_GET_ITEM(stack, len - 1));
  if (CheckItem(item) < 0 || PyList_SetSlice(stack, len - 1, len, nullptr) < 0) {
    Py_DECREF(item);
    return nullptr;
  }
  Item *it = AsItem(item);
  PyObject *pending = self->_fPendingCommentLogicals;
  int rc = 0;
  if (PyList_GET_SIZE(pending) > 0) {
    if (it->scope_def == Py_None) {
      // The module scope has no definition to compare indentation with, so it takes whatever
      // comments are left.
      rc = MovePending(self, it->body, PyList_GET_SIZE(pending));
    } else {
      long indent = IndentOf(it->scope_def);
      if (indent == -1 && PyErr_Occurred()) {
        rc = -1;
      } else {
        int i = F_FindLastPendingCommentForIndent(self, static_cast<int>(indent), 0);
        if (i == -1 && PyErr_Occurred())
          rc = -1;
        else if (i >= 0)
          rc = MovePending(self, it->body, i + 1);
      }
    }
  }
  if (rc == 0) rc = PyList_Append(self->fCompletedScopeList, item);
  Py_DECREF(item);
  if (rc < 0) return nullptr;
  PyObject *last = LastOf(self->_fScopeStack);
  if (!last && PyErr_Occurred()) return nullptr;
  return last ? last : NewRef(Py_None);
}

// True while the finder is inside a nested scope whose lines are to be left out.
// F_MaybeStartNestedScope sets _fIgnoredIndent and F_MaybeEndNestedScope resets it to -1.
inline bool Skipping(Finder *self) { return self->_fIgnoreSubScopes && self->_fIgnoredIndent != -1; }

// Closes the scopes that a line at this indentation ends, and returns the scope the line belongs
// to (new reference), or None when the last scope was closed. A line ends a scope when it is
// indented no deeper than the definition: with definitions at 0 and 4 on the stack, a line at 4
// closes the inner one and a line at 0 closes both.
PyObject *F_MaybeEndNestedScope(Finder *self, PyObject *current, PyObject *logical, int) {
  Py_INCREF(current);
  long indent = IndentOf(logical);
  if (indent == -1 && PyErr_Occurred()) {
    Py_DECREF(current);
    return nullptr;
  }
  while (current != Py_None) {
    long ref;
    // Evaluated anew at each turn: after a skipped scope has ended, the next turn compares the
    // same line with the definition of the current scope.
    bool skipping = Skipping(self);
    if (skipping) {
      ref = self->_fIgnoredIndent;
    } else {
      PyObject *def = AsItem(current)->scope_def;
      // The module scope is not ended by indentation; F_ProcessNextLogical completes it at the end
      // of the list.
      if (def == Py_None) break;
      Py_INCREF(def);
      ref = IndentOf(def);
      Py_DECREF(def);
      if (ref == -1 && PyErr_Occurred()) {
        Py_DECREF(current);
        return nullptr;
      }
    }
    if (indent > ref) break;
    if (skipping) {
      // Must run before _fIgnoredIndent is reset, because the discard uses that value to tell
      // which comments lie inside the skipped scope.
      PyObject *r = F_DiscardIgnoredComments(self, 0);
      if (!r) {
        Py_DECREF(current);
        return nullptr;
      }
      Py_DECREF(r);
      self->_fIgnoredIndent = -1;
    } else {
      // Py_SETREF releases the old scope after assigning the result, so on failure current is
      // already null and there is nothing left to release.
      Py_SETREF(current, F_CompleteScope(self, 0));
      if (!current) return nullptr;
    }
  }
  return current;
}

// Opens a scope if the line is a definition. With _fIgnoreSubScopes set, no item is made and just
// the definition's indentation is noted; otherwise a new item is pushed. The definition line
// itself has already gone into the enclosing body by then, so the new body starts with the line
// after it.
PyObject *F_MaybeStartNestedScope(Finder *self, PyObject *current, PyObject *logical, int) {
  int def = IsScopeDef(logical);
  if (def < 0) return nullptr;
  if (def) {
    if (self->_fIgnoreSubScopes) {
      // The outermost skipped definition sets the level. For definitions at 4 and then 8, the
      // level stays 4, so the skip lasts until a line at 4 or less.
      if (self->_fIgnoredIndent == -1) {
        long indent = IndentOf(logical);
        if (indent == -1 && PyErr_Occurred()) return nullptr;
        self->_fIgnoredIndent = static_cast<int>(indent);
      }
    } else {
      // F_ProcessNextLogical has already advanced _fScanPos, so the index of the current line is
      // one less; the decorator search starts above it.
      PyObject *item = F_NewStackItemForScopeDef(self, current, logical, self->_fScanPos - 1, 0);
      if (!item) return nullptr;
      int rc = PyList_Append(self->_fScopeStack, item);
      Py_DECREF(item);
      if (rc < 0) return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// Takes one line from the list and returns it, or None at the end. Take "def f" (indent 0,
// scope_def_i 0), then x (4), "def g" (4), y (8), z (4). With nested scopes ignored, f's body
// becomes [x, def g, z]. Otherwise g is completed first with [y], and then f with the same three
// lines.
PyObject *F_ProcessNextLogical(Finder *self, int) {
  Py_ssize_t len = PyList_Size(self->_fLogicalList);
  if (len < 0) return nullptr;
  if (self->_fScanPos >= len) {
    // Comments of a skipped scope must go before the scopes are completed, since no later line
    // ends the skip and a module scope would otherwise take every pending comment into its body.
    PyObject *r = F_DiscardIgnoredComments(self, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
    while (PyList_GET_SIZE(self->_fScopeStack) > 0) {
      r = F_CompleteScope(self, 0);
      if (!r) return nullptr;
      Py_DECREF(r);
    }
  }
  // Besides the end of the list, this also covers a starting definition whose scope ended earlier:
  // the stack is empty and further calls keep returning None.
  if (PyList_GET_SIZE(self->_fScopeStack) == 0) Py_RETURN_NONE;
  PyObject *current = LastOf(self->_fScopeStack);
  if (!current) return nullptr;
  // The index is in range here: had the scan position reached the end, the stack would have been
  // emptied above and the function would have returned.
  PyObject *logical = NewRef(PyList_GET_ITEM(self->_fLogicalList, self->_fScanPos));
  self->_fScanPos += 1;
  PyObject *item = nullptr, *r = nullptr;
  int comment = IsComment(logical);
  if (comment < 0) goto done;
  // A comment's own indentation doesn't end a scope. It waits in the pending list until the next
  // ordinary line, or the end, shows which body it belongs to.
  if (comment) {
    if (PyList_Append(self->_fPendingCommentLogicals, logical) == 0) r = NewRef(logical);
    goto done;
  }
  item = F_MaybeEndNestedScope(self, current, logical, 0);
  if (!item) goto done;
  // This line ended the outermost scope. It goes into no body, though the scan position has moved
  // past it.
  if (item == Py_None) {
    r = NewRef(Py_None);
    goto done;
  }
  if (Skipping(self)) {
    // Inside a skipped scope the line itself is left out, and so are the comments gathered before
    // it.
    if (PyList_SetSlice(self->_fPendingCommentLogicals, 0, PyList_GET_SIZE(self->_fPendingCommentLogicals),
                        nullptr) < 0)
      goto done;
  } else {
    // Pending comments go in before the line, which keeps the body in file order.
    if (MovePending(self, AsItem(item)->body, PyList_GET_SIZE(self->_fPendingCommentLogicals)) < 0 ||
        PyList_Append(AsItem(item)->body, logical) < 0)
      goto done;
  }
  r = F_MaybeStartNestedScope(self, item, logical, 0);
  // Success from F_MaybeStartNestedScope is None, which here would mean the end of the scan, so
  // the result is replaced by the line just processed.
  if (r) Py_SETREF(r, NewRef(logical));
done:
  Py_XDECREF(item);
  Py_DECREF(logical);
  Py_DECREF(current);
  return r;
}

PyObject *F_ProcessUntilEnd(Finder *self, int) {
  for (;;) {
    PyObject *r = F_ProcessNextLogical(self, 0);
    if (!r) return nullptr;
    bool end = r == Py_None;
    Py_DECREF(r);
    if (end) break;
  }
  Py_RETURN_NONE;
}

// Returns the body of the most recently completed scope as a new list, or None when none is left.
// As outer scopes complete after inner ones, after a full run the starting scope comes out first.
PyObject *F_PopCompletedScopeBody(Finder *self, int) {
  PyObject *done = self->fCompletedScopeList;
  if (!PyList_Check(done)) {
    PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(done)->tp_name);
    return nullptr;
  }
  Py_ssize_t len = PyList_GET_SIZE(done);
  if (len == 0) Py_RETURN_NONE;
  PyObject *item = NewRef(PyList_GET_ITEM(done, len - 1));
  PyObject *body = nullptr;
  // The type test comes before removal, so a foreign object stays in the list and raises
  // TypeError.
  if (CheckItem(item) == 0 && PyList_SetSlice(done, len - 1, len, nullptr) == 0) {
    // The copy must be made before DelStackItem, which empties the item's own body list in place.
    // If recycling fails, the copy is dropped and the error is returned.
    body = PySequence_List(AsItem(item)->body);
    if (body && DelStackItem(item) < 0) Py_CLEAR(body);
  }
  Py_DECREF(item);
  return body;
}

// Returns the index of the nearest definition above pos, without comparing its indentation with
// that of the line. The result is -1 for a pos of 0 or less or past the end, for a line at indent
// 0, and when no definition is found. An error also gives -1, with an exception set.
int F_FindPriorScopeDefIndex(Finder *self, int pos, int) {
  Py_ssize_t len = PyList_Size(self->_fLogicalList);
  if (len < 0) return -1;
  if (pos <= 0 || pos >= len) return -1;
  PyObject *at = NewRef(PyList_GET_ITEM(self->_fLogicalList, pos));
  long indent = IndentOf(at);
  Py_DECREF(at);
  if (indent == -1 && PyErr_Occurred()) return -1;
  if (indent == 0) return -1;
  for (int i = pos - 1; i >= 0; i--) {
    // A replaced IsScopeDef or a foreign span may shorten the list during the walk, so indices
    // past the new end are skipped.
    if (i >= PyList_GET_SIZE(self->_fLogicalList)) continue;
    PyObject *s = NewRef(PyList_GET_ITEM(self->_fLogicalList, i));
    int d = IsScopeDef(s);
    Py_DECREF(s);
    if (d < 0) return -1;
    if (d) return i;
  }
  return -1;
}

// Returns the items still on the stack to the free list. Completed scopes are not touched. Works
// on a finder that was never initialised, whose stack field is None.
PyObject *F_destroy_impl(Finder *self, int) {
  PyObject *stack = self->_fScopeStack;
  if (!PyList_Check(stack)) Py_RETURN_NONE;
  Py_INCREF(stack);
  // The items are copied out and the stack emptied first, because recycling runs Python code
  // through the scanner's destroy method, which could reach the finder and would otherwise meet
  // half-recycled items on its stack.
  PyObject *items = PySequence_List(stack);
  int rc = items ? PyList_SetSlice(stack, 0, PyList_GET_SIZE(stack), nullptr) : -1;
  Py_DECREF(stack);
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) rc = DelStackItem(PyList_GET_ITEM(items, i));
  Py_XDECREF(items);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms

inline Finder *AsFinder(PyObject *o) { return reinterpret_cast<Finder *>(o); }

// A finder whose lists are set (constructed): else RuntimeError.
int Ready(Finder *self) {
  // Finder_new leaves the list fields at None until __init__ or __setstate__ runs. The F_
  // functions use unchecked list macros on them, so the Python-visible forms must pass this test
  // first.
  if (PyList_Check(self->_fScopeStack) && PyList_Check(self->_fPendingCommentLogicals) &&
      PyList_Check(self->fCompletedScopeList) && PyList_Check(self->_fLogicalList))
    return 0;
  PyErr_SetString(PyExc_RuntimeError, "_CScopeBodyFinder used before it was initialised");
  return -1;
}

// Generates the Python entry for a method without arguments: reject arguments, check that the
// finder is ready, then call the F_ function.
#define NOARG_FORM(fn, pyname)                                                                  \
  PyObject *Py_##fn(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) { \
    if (tvb::NoArgs(pyname, nargs, kwnames) < 0 || Ready(AsFinder(self)) < 0) return nullptr; \
    return F_##fn(AsFinder(self), 1);                                                         \
  }
NOARG_FORM(PopCompletedScopeBody, "PopCompletedScopeBody")
NOARG_FORM(ProcessNextLogical, "ProcessNextLogical")
NOARG_FORM(ProcessUntilEnd, "ProcessUntilEnd")
NOARG_FORM(DiscardIgnoredComments, "_DiscardIgnoredComments")
NOARG_FORM(CompleteScope, "_CompleteScope")
#undef NOARG_FORM

PyObject *Py_destroy_impl(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  // No Ready test here, as F_destroy_impl itself accepts a finder without lists.
  if (tvb::NoArgs("_destroy_impl", nargs, kwnames) < 0) return nullptr;
  return F_destroy_impl(AsFinder(self), 1);
}

// Checks the type of a scope argument before the F_ functions cast it to an item without a test of
// their own.
int ItemArg(PyObject *o, const char *argname) { return tvb::CheckArgType(o, &ScopeStackItemType, argname, true); }

PyObject *Py_MaybeEndNestedScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"current", "logical", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_MaybeEndNestedScope", args, nargs, kwnames, kw, 2, 2, a) < 0 || ItemArg(a[0], "current") < 0 ||
      Ready(AsFinder(self)) < 0)
    return nullptr;
  return F_MaybeEndNestedScope(AsFinder(self), a[0], a[1], 1);
}

PyObject *Py_MaybeStartNestedScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"current", "logical", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_MaybeStartNestedScope", args, nargs, kwnames, kw, 2, 2, a) < 0 ||
      ItemArg(a[0], "current") < 0 || Ready(AsFinder(self)) < 0)
    return nullptr;
  return F_MaybeStartNestedScope(AsFinder(self), a[0], a[1], 1);
}

// Separates the two meanings of -1: with an exception pending it is a failure, otherwise it is the
// regular "not found" and is returned to Python as a number.
PyObject *IntResult(int v) {
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

PyObject *Py_FindLastPendingCommentForIndent(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
  static const char *const kw[] = {"split_level", nullptr};
  PyObject *a[1];
  int level;
  if (tvb::ParseArgs("_FindLastPendingCommentForIndent", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      tvb::AsInt(a[0], &level) < 0 || Ready(AsFinder(self)) < 0)
    return nullptr;
  return IntResult(F_FindLastPendingCommentForIndent(AsFinder(self), level, 1));
}

PyObject *Py_FindPriorScopeDefIndex(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"pos", nullptr};
  PyObject *a[1];
  int pos;
  if (tvb::ParseArgs("_FindPriorScopeDefIndex", args, nargs, kwnames, kw, 1, 1, a) < 0 ||
      tvb::AsInt(a[0], &pos) < 0 || Ready(AsFinder(self)) < 0)
    return nullptr;
  return IntResult(F_FindPriorScopeDefIndex(AsFinder(self), pos, 1));
}

PyObject *Py_NewStackItemForScopeDef(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"parent", "logical", "logical_i", nullptr};
  PyObject *a[3];
  int i;
  if (tvb::ParseArgs("_NewStackItemForScopeDef", args, nargs, kwnames, kw, 3, 3, a) < 0 ||
      ItemArg(a[0], "parent") < 0 || tvb::AsInt(a[2], &i) < 0 || Ready(AsFinder(self)) < 0)
    return nullptr;
  return F_NewStackItemForScopeDef(AsFinder(self), a[0], a[1], i, 1);
}

// The tuple must keep the order that Finder_setstate parses: completed scopes, line list, scan
// position, stack, the two skip settings and the pending comments.
PyObject *Finder_reduce(PyObject *o, PyObject *) {
  Finder *self = AsFinder(o);
  return Reduce(o, "_Restore_CScopeBodyFinder",
                Py_BuildValue("(OOiOiiO)", self->fCompletedScopeList, self->_fLogicalList, self->_fScanPos,
                              self->_fScopeStack, self->_fIgnoreSubScopes, self->_fIgnoredIndent,
                              self->_fPendingCommentLogicals));
}

// Checks the whole state before assigning the finder's own fields. The contents of the lists are
// not inspected here; items are checked by CheckItem when they are taken from the stack or the
// completed list.
PyObject *Finder_setstate(PyObject *o, PyObject *state) {
  PyObject *done, *list, *stack, *pending;
  int pos, ignore, ignored;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "O!O!iO!iiO!", &PyList_Type, &done, &PyList_Type, &list,
                                                  &pos, &PyList_Type, &stack, &ignore, &ignored, &PyList_Type,
                                                  &pending)) {
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "invalid state of _CScopeBodyFinder");
    }
    return nullptr;
  }
  // A negative position would index before the start of the list. One past the end needs no test,
  // as F_ProcessNextLogical treats it as the end of the scan.
  if (pos < 0) {
    PyErr_SetString(PyExc_ValueError, "invalid state of _CScopeBodyFinder");
    return nullptr;
  }
  // The base part is set up first, so a failure there leaves the finder's own fields as they were.
  if (InitRestoredBase(o) < 0) return nullptr;
  Finder *self = AsFinder(o);
  Py_XSETREF(self->fCompletedScopeList, NewRef(done));
  Py_XSETREF(self->_fLogicalList, NewRef(list));
  Py_XSETREF(self->_fScopeStack, NewRef(stack));
  Py_XSETREF(self->_fPendingCommentLogicals, NewRef(pending));
  self->_fScanPos = pos;
  self->_fIgnoreSubScopes = ignore;
  self->_fIgnoredIndent = ignored;
  Py_RETURN_NONE;
}

#define FINDER_METHOD(name, pyname) {pyname, TVB_FAST(Py_##name), METH_FASTCALL | METH_KEYWORDS, nullptr}
PyMethodDef kFinderMethods[] = {
    FINDER_METHOD(destroy_impl, "_destroy_impl"),
    FINDER_METHOD(PopCompletedScopeBody, "PopCompletedScopeBody"),
    FINDER_METHOD(ProcessNextLogical, "ProcessNextLogical"),
    FINDER_METHOD(ProcessUntilEnd, "ProcessUntilEnd"),
    FINDER_METHOD(MaybeEndNestedScope, "_MaybeEndNestedScope"),
    FINDER_METHOD(MaybeStartNestedScope, "_MaybeStartNestedScope"),
    FINDER_METHOD(DiscardIgnoredComments, "_DiscardIgnoredComments"),
    FINDER_METHOD(FindLastPendingCommentForIndent, "_FindLastPendingCommentForIndent"),
    FINDER_METHOD(CompleteScope, "_CompleteScope"),
    FINDER_METHOD(FindPriorScopeDefIndex, "_FindPriorScopeDefIndex"),
    FINDER_METHOD(NewStackItemForScopeDef, "_NewStackItemForScopeDef"),
    {"__reduce__", Finder_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Finder_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The field's name serves as the Python attribute name too. READONLY stops rebinding the attribute
// but not changing the list behind it, which is why list contents are checked again on use.
#define FINDER_OBJ(name) {#name, T_OBJECT, offsetof(Finder, name), READONLY, nullptr}
PyMemberDef kFinderMembers[] = {FINDER_OBJ(fCompletedScopeList),
                                FINDER_OBJ(_fLogicalList),
                                {"_fScanPos", T_INT, offsetof(Finder, _fScanPos), READONLY, nullptr},
                                FINDER_OBJ(_fScopeStack),
                                {"_fIgnoreSubScopes", T_INT, offsetof(Finder, _fIgnoreSubScopes), READONLY, nullptr},
                                {"_fIgnoredIndent", T_INT, offsetof(Finder, _fIgnoredIndent), READONLY, nullptr},
                                FINDER_OBJ(_fPendingCommentLogicals),
                                {nullptr, 0, 0, 0, nullptr}};

// Offsets of the object fields for the generic helpers, ended by 0. An object field added to the
// finder must be listed here, or it will be neither visited by the garbage collector nor released.
const Py_ssize_t kFinderFields[] = {static_cast<Py_ssize_t>(offsetof(Finder, fCompletedScopeList)),
                                    static_cast<Py_ssize_t>(offsetof(Finder, _fLogicalList)),
                                    static_cast<Py_ssize_t>(offsetof(Finder, _fScopeStack)),
                                    static_cast<Py_ssize_t>(offsetof(Finder, _fPendingCommentLogicals)), 0};

PyObject *Finder_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = g.d.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  // Replaces the table pointer that the base type's tp_new works with, so that calls through the
  // base table reach the finder's entries.
  AsFinder(o)->base.vtab = &gFinderVtab.base;
  // Fields must hold real objects before __init__ runs: Finder_init uses Py_SETREF, which does not
  // accept a null old value.
  FieldsToNone(o, kFinderFields);
  AsFinder(o)->_fIgnoredIndent = -1;
  return o;
}

// Checks the arguments, then sets up the lists and pushes the root scope. A scope_def_i inside the
// list must point at a definition: 3 makes that the root and starts the scan at 4. An index
// outside the list, such as -1, selects the module scope and starts the scan at 0.
int Finder_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"logical_list", "scope_def_i", "top_scope_only", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("_CScopeBodyFinder", args, kwds, kw, 3, 3, a) < 0) return -1;
  PyObject *no_signals = PyList_New(0);
  if (!no_signals) return -1;
  int rc = destroyable::InitBase(&g.d, o, no_signals);
  Py_DECREF(no_signals);
  if (rc < 0) return -1;
  PyObject *list = a[0];
  if (list != Py_None && !PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "Argument 'logical_list' has incorrect type (expected list, got %.200s)",
                 Py_TYPE(list)->tp_name);
    return -1;
  }
  Py_ssize_t i;
  if (tvb::AsSsize(a[1], &i) < 0) return -1;
  int top_only = PyObject_IsTrue(a[2]);
  if (top_only < 0) return -1;
  // None passes the type test above but has no length, so it ends here with TypeError.
  Py_ssize_t len = PyObject_Length(list);
  if (len < 0) return -1;
  PyObject *def = NewRef(Py_None);
  if (i >= 0 && i < len) {
    Py_SETREF(def, NewRef(PyList_GET_ITEM(list, i)));
    int is_def = IsScopeDef(def);
    if (is_def <= 0) {
      // A result of 0 means that the line is no definition and raises ValueError; for -1 the
      // exception is already set. If repr fails, its own exception stands.
      if (is_def == 0) {
        PyObject *r = PyObject_Repr(def);
        if (r) {
          PyErr_Format(PyExc_ValueError, "Logical at [%zd] does not start scope: %U", i, r);
          Py_DECREF(r);
        }
      }
      Py_DECREF(def);
      return -1;
    }
  } else {
    i = -1;
  }
  // The scan position is stored as an int, so the limit is checked before the casts below.
  if (i + 1 > INT32_MAX) {
    Py_DECREF(def);
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return -1;
  }
  Finder *self = AsFinder(o);
  Py_SETREF(self->_fLogicalList, NewRef(list));
  self->_fScanPos = static_cast<int>(i + 1);
  PyObject *stack = PyList_New(0), *done = PyList_New(0), *pending = PyList_New(0);
  if (!stack || !done || !pending) {
    // Any of the three lists may have failed, hence the null-tolerant releases; the finder's
    // fields are replaced only once all three exist.
    Py_XDECREF(stack);
    Py_XDECREF(done);
    Py_XDECREF(pending);
    Py_DECREF(def);
    return -1;
  }
  Py_SETREF(self->_fScopeStack, stack);
  Py_SETREF(self->fCompletedScopeList, done);
  Py_SETREF(self->_fPendingCommentLogicals, pending);
  self->_fIgnoreSubScopes = top_only;
  self->_fIgnoredIndent = -1;
  // Must come after _fLogicalList is set, because the decorator search for the root definition
  // reads it.
  PyObject *root = F_NewStackItemForScopeDef(self, Py_None, def, static_cast<int>(i), 0);
  Py_DECREF(def);
  if (!root) return -1;
  rc = PyList_Append(self->_fScopeStack, root);
  Py_DECREF(root);
  return rc;
}

int Finder_traverse(PyObject *o, visitproc visit, void *arg) {
  // The finder's own fields are visited before the base part; a nonzero visitor result stops the
  // traversal at once.
  if (int r = VisitFields(o, kFinderFields, visit, arg)) return r;
  return destroyable::TraverseBase(&g.d, o, visit, arg);
}

int Finder_clear(PyObject *o) {
  ClearFields(o, kFinderFields);
  return destroyable::ClearBase(&g.d, o);
}

void Finder_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  // Fields are set to null here and not to None, since the object is going away. The base
  // deallocator comes last because it finishes off the object.
  for (const Py_ssize_t *f = kFinderFields; *f; f++) Py_CLEAR(FieldAt(o, *f));
  destroyable::DeallocBase(&g.d, o);
}

// ---------------------------------------------------------------------------
// Module functions of the span tests

PyObject *Py_FindDecoratorLogicals(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_i", "logical_list", nullptr};
  PyObject *a[2];
  Py_ssize_t i;
  if (tvb::ParseArgs("FindDecoratorLogicals", args, nargs, kwnames, kw, 2, 2, a) < 0 || tvb::AsSsize(a[0], &i) < 0)
    return nullptr;
  return FindDecoratorLogicals(i, a[1]);
}

PyObject *Py_RestoreItem(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_Restore_CScopeStackItem", &ScopeStackItemType);
}

PyObject *Py_RestoreFinder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_Restore_CScopeBodyFinder", &ScopeBodyFinderType);
}

PyObject *Py_IsAsyncDef(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scope_def", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsAsyncDef", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = IsAsyncDef(a[0]);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

}  // namespace

PyMethodDef kStackItemFunctions[] = {
    {"_NewStackItem", TVB_FAST(Py_NewStackItem), METH_FASTCALL | METH_KEYWORDS,
     "A scope-stack item from the free list, or a new one."},
    {"_DelStackItem", TVB_FAST(Py_DelStackItem), METH_FASTCALL | METH_KEYWORDS,
     "Clears a scope-stack item and puts it on the free list."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kLateFunctions[] = {
    {"FindDecoratorLogicals", TVB_FAST(Py_FindDecoratorLogicals), METH_FASTCALL | METH_KEYWORDS,
     "FindDecoratorLogicals(scope_i, logical_list): the decorator spans above a definition, in file order."},
    {"IsAsyncDef", TVB_FAST(Py_IsAsyncDef), METH_FASTCALL | METH_KEYWORDS,
     "IsAsyncDef(scope_def): the span is an async function definition."},
    {nullptr, nullptr, 0, nullptr}};

// Counterpart for the text store type, whose restore function shares the table below with those of
// the item and the finder.
PyObject *Py_RestoreStore(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  return Restore(args, nargs, kwnames, "_RestoreCBlockTextStore", &CBlockTextStoreType);
}

// The first two names must stay equal to the strings that Item_reduce and Finder_reduce pass to
// Reduce, as saved states are restored through these functions.
PyMethodDef kRestoreFunctions[] = {
    {"_Restore_CScopeStackItem", TVB_FAST(Py_RestoreItem), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_Restore_CScopeBodyFinder", TVB_FAST(Py_RestoreFinder), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_RestoreCBlockTextStore", TVB_FAST(Py_RestoreStore), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Fills the item's table and type slots. Py_TPFLAGS_HAVE_GC goes together with the traverse and
// clear slots, and the deallocator relies on it when it untracks the object.
int InitStackItemType() {
  gStackItemVtab.Clear = Item_Clear;
  PyTypeObject &t = ScopeStackItemType;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "One scope of the scope body finder.";
  t.tp_new = Item_new;
  t.tp_traverse = Item_traverse;
  t.tp_clear = Item_clear;
  t.tp_dealloc = Item_dealloc;
  t.tp_methods = kItemMethods;
  t.tp_getset = kItemGetSets;
  return 0;
}

// Needs g.d to be filled in already, since both the base type's table and its type object are
// taken from it.
int InitFinderType() {
  // The base table is copied by value, so inherited entries work through the finder's own table;
  // later changes to the base table don't show up here.
  gFinderVtab.base = *g.d.vtab;
  gFinderVtab._destroy_impl = F_destroy_impl;
  gFinderVtab.PopCompletedScopeBody = F_PopCompletedScopeBody;
  gFinderVtab.ProcessNextLogical = F_ProcessNextLogical;
  gFinderVtab.ProcessUntilEnd = F_ProcessUntilEnd;
  gFinderVtab._MaybeEndNestedScope = F_MaybeEndNestedScope;
  gFinderVtab._MaybeStartNestedScope = F_MaybeStartNestedScope;
  gFinderVtab._DiscardIgnoredComments = F_DiscardIgnoredComments;
  gFinderVtab._FindLastPendingCommentForIndent = F_FindLastPendingCommentForIndent;
  gFinderVtab._CompleteScope = F_CompleteScope;
  gFinderVtab._FindPriorScopeDefIndex = F_FindPriorScopeDefIndex;
  gFinderVtab._NewStackItemForScopeDef = F_NewStackItemForScopeDef;
  PyTypeObject &t = ScopeBodyFinderType;
  // The base type supplies the leading part of the object; Finder_new, traverse, clear and dealloc
  // hand that part to the base's own functions.
  t.tp_base = g.d.type;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "_CScopeBodyFinder(logical_list, scope_def_i, top_scope_only): scope bodies of a span list by indentation.";
  t.tp_new = Finder_new;
  t.tp_init = Finder_init;
  t.tp_traverse = Finder_traverse;
  t.tp_clear = Finder_clear;
  t.tp_dealloc = Finder_dealloc;
  t.tp_methods = kFinderMethods;
  t.tp_members = kFinderMembers;
  return 0;
}

}  // namespace blockreader::impl
