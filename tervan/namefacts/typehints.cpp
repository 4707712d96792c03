// Module functions over type-hint text: token substitution, the
// alternatives of a "|" union, display text of subscripts, and the display
// name of a named tuple.
#include "tervan/namefacts/nf_own.h"

#include <initializer_list>

namespace namefacts {

namespace {

// ---------------------------------------------------------------------------
// SubstituteTypeHints(hint, mapping, multi_tok_mapping=None)

PyObject *PySubstituteTypeHints(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // Walks the tokens of the UTF-8 text and gathers output in pieces: the untouched bytes before a
  // mapped token, then its replacement. Bytes between tokens are copied as they stand, so spacing
  // and punctuation survive.
  static const char *const kw[] = {"hint", "mapping", "multi_tok_mapping", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("SubstituteTypeHints", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  PyObject *mapping = a[1];
  if (ArgType(mapping, &PyDict_Type, "mapping") < 0) return nullptr;
  PyObject *text = tk::AsUtf8(a[0]);
  if (!text) return nullptr;
  if (!PyBytes_Check(text)) {
    Py_DECREF(text);
    return ExpectedType("bytes", a[0]);
  }
  quickreach::Api &q = quickreach::api;
  PyObject *tok_obj = PyObject_CallOneArg(reinterpret_cast<PyObject *>(q.CStringTokenizerType), text);
  if (!tok_obj) {
    Py_DECREF(text);
    return nullptr;
  }
  auto *tok = reinterpret_cast<quickreach::CStringTokenizer *>(tok_obj);
  const char *p = PyBytes_AS_STRING(text);
  Py_ssize_t n = PyBytes_GET_SIZE(text);
  PyObject *out = nullptr;  // list of str chunks, made at the first replacement
  Py_ssize_t copy_pos = 0;
  bool failed = false;
  while (!failed && !tok->fDone) {
    PyObject *t = tok->vtab->CurrTokAsStr(tok, 0);
    if (!t) {
      failed = true;
      break;
    }
    PyObject *value = nullptr;
    // None is kept apart from a dict because PyDict_GetItemWithError needs a real dict. The error
    // set here is picked up by the PyErr_Occurred test below, after the token has been released.
    if (mapping == Py_None) {
      NoneHasNoAttr("get");
    } else {
      value = PyDict_GetItemWithError(mapping, t);  // borrowed
    }
    Py_DECREF(t);
    // A null value alone is ambiguous: a missing key leaves no exception and the token stays as it
    // is, while a failed hash or comparison leaves one and ends the loop.
    if (PyErr_Occurred()) {
      failed = true;
      break;
    }
    // A key mapped to None counts as unmapped, so its token is kept.
    if (value && value != Py_None) {
      if (!PyUnicode_Check(value)) {
        ExpectedType("unicode", value);
        failed = true;
        break;
      }
      if (!out && !(out = PyList_New(0))) {
        failed = true;
        break;
      }
      Py_ssize_t start = tok->fStartPos, end = tok->fEndPos;
      // Positions are byte offsets into the UTF-8 text, not character indexes. They must move
      // forward and stay within n, or the copies below would get a negative length or read past
      // the buffer.
      if (start < copy_pos || end < start || end > n) {
        PyErr_SetString(PyExc_SystemError, "token positions outside the text");
        failed = true;
        break;
      }
      // With "List[Foo]", Foo mapped to Bar and the token at bytes 5 to 8, this adds "List[" and
      // "Bar" and sets copy_pos to 8. The tail after the loop is then "]", giving "List[Bar]".
      PyObject *chunk = tk::AsStrFromPtr(p, copy_pos, start);
      // PyList_Append takes its own reference, so chunk is released here while value stays
      // borrowed from the mapping.
      if (!chunk || PyList_Append(out, chunk) < 0 || PyList_Append(out, value) < 0) failed = true;
      Py_XDECREF(chunk);
      copy_pos = end;
    }
    if (!failed) {
      PyObject *r = tok->vtab->Next(tok, 0);
      if (!r) failed = true;
      Py_XDECREF(r);
    }
  }
  PyObject *result = nullptr;
  if (!failed) {
    // No list means nothing was replaced, so the whole text is converted in one go.
    if (!out) {
      result = tk::AsStr(text);
    } else {
      PyObject *tail = tk::AsStrFromPtr(p, copy_pos, n);
      if (tail && PyList_Append(out, tail) == 0) result = PyUnicode_Join(S(""), out);
      Py_XDECREF(tail);
    }
  }
  Py_XDECREF(out);
  Py_DECREF(tok_obj);
  Py_DECREF(text);
  return result;
}

// ---------------------------------------------------------------------------
// SplitUnionTypeHint(hint)

bool AllDigits(PyObject *s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // An empty piece is not an index. Without this test the loop would accept it and two adjacent
  // bars would be merged as if they enclosed a number.
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
    if (!Py_UNICODE_ISDIGIT(c)) return false;
  }
  return true;
}

PyObject *Strip(PyObject *s) { return CallMethod(s, "strip"); }

PyObject *PySplitUnionTypeHint(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("SplitUnionTypeHint", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  PyObject *hint = a[0];
  if (!PyUnicode_Check(hint)) return ExpectedType("unicode", hint);
  // An empty hint has no alternatives, so the result is an empty list and not a list holding one
  // empty string.
  if (PyUnicode_GET_LENGTH(hint) == 0) return PyList_New(0);
  PyObject *bar = PyBytes_FromString("|");
  if (!bar) return nullptr;
  PyObject *parts = NonNestedSplit(hint, bar, 0, nullptr);
  Py_DECREF(bar);
  if (!parts) return nullptr;
  if (!PyList_Check(parts)) {
    Py_DECREF(parts);
    PyErr_SetString(PyExc_TypeError, "NonNestedSplit did not return a list");
    return nullptr;
  }
  // The size is read again on each pass because merging shortens the list. The final piece is left
  // for the strip after the loop.
  for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(parts); i++) {
    // Every scope index |N| that the split tore out of this alternative is
    // merged back, so a name such as Outer|0|.Inner|1| stays whole.
    for (;;) {
      if (i + 1 >= PyList_GET_SIZE(parts)) break;
      PyObject *cur = PyList_GET_ITEM(parts, i);
      PyObject *next = PyList_GET_ITEM(parts, i + 1);
      Py_ssize_t len = PyUnicode_GET_LENGTH(cur);
      // A piece that ends in a space was followed by a union bar, not by a scope index, so merging
      // stops there. This also ends the run once a merge has pulled in the space after a closing
      // bar.
      if (!(len > 0 && PyUnicode_READ_CHAR(cur, len - 1) != ' ' && AllDigits(next))) break;
      bool has_after = i + 2 < PyList_GET_SIZE(parts);
      // For "A|0|.B|1| | None" the pieces are "A", "0", ".B", "1", " " and " None". The first
      // merge gives "A|0|.B", the second "A|0|.B|1| ", and stripping leaves "A|0|.B|1|" beside
      // "None". If the index is the last piece, an empty string stands in for the text after it.
      PyObject *merged = PyUnicode_FromFormat("%U|%U|%U", cur, next, has_after ? PyList_GET_ITEM(parts, i + 2) : S(""));
      // The merged text is built before this deletion because cur, next and the piece after them
      // are borrowed from the list. One or two entries go, depending on whether a piece followed
      // the index.
      if (!merged || PyList_SetSlice(parts, i + 1, has_after ? i + 3 : i + 2, nullptr) < 0) {
        Py_XDECREF(merged);
        Py_DECREF(parts);
        return nullptr;
      }
      // PyList_SetItem takes over the reference to merged and drops the old piece, so cur must not
      // be used afterwards.
      PyList_SetItem(parts, i, merged);
    }
    PyObject *stripped = Strip(PyList_GET_ITEM(parts, i));
    if (!stripped) {
      Py_DECREF(parts);
      return nullptr;
    }
    PyList_SetItem(parts, i, stripped);
  }
  // Merging may have made an already stripped entry the last one; stripping it again changes
  // nothing. An empty list gives -1 and is returned as it is.
  Py_ssize_t last = PyList_GET_SIZE(parts) - 1;
  if (last >= 0) {
    PyObject *stripped = Strip(PyList_GET_ITEM(parts, last));
    if (!stripped) {
      Py_DECREF(parts);
      return nullptr;
    }
    PyList_SetItem(parts, last, stripped);
  }
  return parts;
}

// ---------------------------------------------------------------------------
// _GetDisplaySubscripts(subscripts, loc, scope, loc_cache=None)

PyObject *PyGetDisplaySubscripts(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"subscripts", "loc", "scope", "loc_cache", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_GetDisplaySubscripts", args, nargs, kwnames, kw, 3, 4, a) < 0) return nullptr;
  PyObject *mgr = nullptr, *engine = nullptr, *support = nullptr, *context = nullptr, *loc_cache = nullptr,
           *items = nullptr, *result = nullptr;
  // The block runs once; break jumps to the shared cleanup, where pointers not yet set are still
  // null and result is null unless it was completed.
  do {
    mgr = AnalysisMgr();
    if (!mgr) break;
    engine = PyObject_GetAttrString(mgr, "fDeduceCore");
    if (!engine) break;
    support = PyObject_GetAttrString(engine, "_fTypingGenericSupport");
    if (!support) break;
    context = PyObject_CallMethod(engine, "NewContext", nullptr);
    if (!context) break;
    // An omitted argument and an explicit None both fall back to the manager's cache. Either way
    // loc_cache is an owned reference, so the cleanup can release it without asking where it came
    // from.
    loc_cache = a[3] && a[3] != Py_None ? NewRef(a[3]) : PyObject_GetAttrString(mgr, "fLocCache");
    if (!loc_cache) break;
    PyObject *subs = a[0];
    if (!PyUnicode_Check(subs)) {
      ExpectedType("unicode", subs);
      break;
    }
    PyObject *comma = PyBytes_FromString(",");
    if (!comma) break;
    NonNestedSplitOpt opt{3, 1, -1, 1};
    items = NonNestedSplit(subs, comma, 0, &opt);
    Py_DECREF(comma);
    if (!items) break;
    if (!PyList_Check(items)) {
      PyErr_SetString(PyExc_TypeError, "NonNestedSplit did not return a list");
      break;
    }
    // all_any stays true until some item proves to be something else, so an empty item list also
    // yields the empty string.
    bool all_any = true, failed = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items) && !failed; i++) {
      PyObject *fsn = FullyScopedName(a[1], a[2], PyList_GET_ITEM(items, i), 0);
      PyObject *term = fsn ? CallModuleAttr("UnwrapTermAndPopPrefixes", fsn, loc_cache, nullptr) : nullptr;
      Py_XDECREF(fsn);
      if (!term) {
        failed = true;
        break;
      }
      PyObject *any = PyObject_CallMethod(support, "IsAnything", "OO", term, context);
      // Three outcomes: 1 for Any, 0 for a term to resolve, and -1 for an error, which leaves
      // shown null and so fails below.
      int t = any ? PyObject_IsTrue(any) : -1;
      Py_XDECREF(any);
      PyObject *shown = nullptr;
      if (t > 0) {
        shown = NewRef(S("Any"));
      } else if (t == 0) {
        PyObject *resolved = PyObject_CallMethod(engine, "Resolve", "OO", term, context);
        PyObject *it = resolved ? PyObject_GetIter(resolved) : nullptr;
        Py_XDECREF(resolved);
        // Just the first resolved value supplies the name. PyIter_Next returns null both at the
        // end and on error, so the exception test below decides between falling back to the term's
        // own name and failing.
        PyObject *first = it ? PyIter_Next(it) : nullptr;
        Py_XDECREF(it);
        if (first) {
          PyObject *pair = PyObject_CallMethod(first, "GetDisplayName", "O", Py_True);
          PyObject *head = pair ? PySequence_GetItem(pair, 0) : nullptr;
          Py_XDECREF(pair);
          shown = head ? PyObject_GetAttrString(head, "name") : nullptr;
          Py_XDECREF(head);
          Py_DECREF(first);
        } else if (!PyErr_Occurred()) {
          shown = PyObject_GetAttrString(term, "name");
        }
        all_any = false;
      }
      Py_DECREF(term);
      // The list is reused for the output: the display name overwrites the item it came from, and
      // PyList_SetItem takes over shown even when it fails.
      if (!shown || PyList_SetItem(items, i, shown) < 0) failed = true;
    }
    if (failed) break;
    // Subscripts that are all Any say nothing, so "Any, Any" shows as an empty string, while a mix
    // such as Any and Foo shows as "[Any, Foo]" with Any kept in place.
    if (all_any) {
      result = NewRef(S(""));
      break;
    }
    PyObject *joined = PyUnicode_Join(S(", "), items);
    if (!joined) break;
    result = PyUnicode_FromFormat("[%U]", joined);
    Py_DECREF(joined);
  } while (false);
  Py_XDECREF(mgr);
  Py_XDECREF(engine);
  Py_XDECREF(support);
  Py_XDECREF(context);
  Py_XDECREF(loc_cache);
  Py_XDECREF(items);
  return result;
}

// ---------------------------------------------------------------------------
// _GetNamedTupleDisplayName(single, loc_cache)

PyObject *PyGetNamedTupleDisplayName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // Returns a pair of name and kind. Both are None when the value is not from a typing location or
  // is neither type hint, class nor instance; a typing value that is not a NamedTuple gives None
  // with its kind.
  static const char *const kw[] = {"single", "loc_cache", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetNamedTupleDisplayName", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  PyObject *single = a[0], *loc_cache = a[1];
  PyObject *loc = PyObject_GetAttrString(single, "loc");
  if (!loc) return nullptr;
  int typing = MethodTruth(loc_cache, "IsTypingLoc", loc);
  Py_DECREF(loc);
  if (typing < 0) return nullptr;
  if (!typing) return Py_BuildValue("(OO)", Py_None, Py_None);
  PyObject *text = nullptr;
  char kind = 0;
  int t = MethodTruth(single, "IsTypeHint");
  if (t < 0) return nullptr;
  // The type hint test comes first and settles the kind as instance, so the class and instance
  // tests run just for values that are not type hints.
  if (t) {
    PyObject *b = CallMethod(single, "GetTypeHintBytes");
    text = b ? tk::AsStr(b) : nullptr;
    Py_XDECREF(b);
    kind = kInstanceKind;
  } else {
    t = MethodTruth(single, "IsClass");
    if (t < 0) return nullptr;
    if (t) {
      text = CallMethod(single, "GetDefinedScopeName");
      kind = kClassKind;
    } else {
      t = MethodTruth(single, "IsInstance");
      if (t < 0) return nullptr;
      if (!t) return Py_BuildValue("(OO)", Py_None, Py_None);
      text = CallMethod(single, "GetClassNameOfInstance");
      kind = kInstanceKind;
    }
  }
  if (!text) return nullptr;
  PyObject *kind_obj = PyLong_FromLong((long)kind);
  if (!kind_obj) {
    Py_DECREF(text);
    return nullptr;
  }
  PyObject *name = nullptr;
  bool failed = false;
  // A None text is not an error: the name stays unset and the kind is still returned.
  if (text != Py_None) {
    PyObject *split = SplitSuffixes3(text);
    if (!split) {
      failed = true;
    } else {
      // Both items are borrowed from split, so it must outlive their use and is released last.
      PyObject *base = PyTuple_GET_ITEM(split, 0), *subs = PyTuple_GET_ITEM(split, 2);
      if (PyUnicode_Check(base) && PyUnicode_CompareWithASCIIString(base, "NamedTuple") == 0 && PyUnicode_Check(subs) &&
          PyUnicode_GET_LENGTH(subs) >= 2) {
        PyObject *comma = PyBytes_FromString(",");
        NonNestedSplitOpt opt{3, 1, -1, 1};
        PyObject *items = comma ? NonNestedSplit(subs, comma, 0, &opt) : nullptr;
        Py_XDECREF(comma);
        if (!items) {
          failed = true;
        } else if (PyList_Check(items) && PyList_GET_SIZE(items) > 0) {
          // Each step runs only if the one before succeeded, so the first failure carries null
          // down to name with its exception intact. The first subscript is looked up in the scope
          // of single, but the string literal made from it is qualified with the location and
          // scope of the unwrapped term.
          PyObject *sl = PyObject_GetAttrString(single, "loc");
          PyObject *ss = sl ? PyObject_GetAttrString(single, "scope_name") : nullptr;
          PyObject *fsn = ss ? FullyScopedName(sl, ss, PyList_GET_ITEM(items, 0), 0) : nullptr;
          PyObject *term = fsn ? CallModuleAttr("UnwrapTermAndPopPrefixes", fsn, nullptr) : nullptr;
          PyObject *tl = term ? PyObject_GetAttrString(term, "loc") : nullptr;
          PyObject *ts = tl ? PyObject_GetAttrString(term, "scope_name") : nullptr;
          PyObject *tn = ts ? PyObject_GetAttrString(term, "name") : nullptr;
          PyObject *value = tn ? ObjectForStringLiteral(tn, 0) : nullptr;
          name = value ? FullyScopedName(tl, ts, value, 0) : nullptr;
          if (!name) failed = true;
          for (PyObject *o : {sl, ss, fsn, term, tl, ts, tn, value}) Py_XDECREF(o);
        }
        Py_XDECREF(items);
      }
      Py_DECREF(split);
    }
  }
  Py_DECREF(text);
  if (failed) {
    Py_DECREF(kind_obj);
    return nullptr;
  }
  // The N format hands both references to the tuple, so neither is released here, and None needs
  // its own new reference.
  return Py_BuildValue("(NN)", name ? name : NewRef(Py_None), kind_obj);
}

}  // namespace

// The functions above have internal linkage and are reached from outside through these rows; the
// row of nulls ends the table.
PyMethodDef kTypeHintMethods[] = {
    {"SubstituteTypeHints", NF_FASTCALL(PySubstituteTypeHints),
     " Return source after substituting all tokens in mapping "},
    {"_GetNamedTupleDisplayName", NF_FASTCALL(PyGetNamedTupleDisplayName),
     " Returns display name for a named tuple class / instance.  Returns\n  None if single is not a named tuple "},
    {"_GetDisplaySubscripts", NF_FASTCALL(PyGetDisplaySubscripts),
     " Returns [ ] with just the type names and not the loc or scope prefixes "},
    {"SplitUnionTypeHint", NF_FASTCALL(PySplitUnionTypeHint),
     " Split a type hint that may contain a union via the | operator "},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace namefacts
