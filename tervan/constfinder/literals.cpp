// tervan.constfinder: CLiteralSupport, what the engine learns from literal
// expressions: the builtins class of a literal, specialised tuples, inferred
// dict hints and the hints of token ranges.
#include "tervan/constfinder/cf_internal.h"

namespace constfinder {

// Only the name and instance size are given here. The base type, flags, slots, methods and getters
// are assigned by SetUpLiteralType, which has to run before the type is used.
PyTypeObject CLiteralSupport_Type = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.constfinder.CLiteralSupport",
                                     sizeof(CLiteralSupportObject)};
// LS_new points each new instance at this one table, and the methods below call one another
// through it. Its entries are empty until SetUpLiteralType fills them.
CLiteralSupportVtab gLiteralVtab;

namespace {

using Self = CLiteralSupportObject;
inline Self *AsLS(PyObject *o) { return reinterpret_cast<Self *>(o); }
inline PyObject *Obj(void *p) { return reinterpret_cast<PyObject *>(p); }
// Calls between the methods go through this table with skip 0, so a subclass's Python redefinition
// takes part in them too.
inline CLiteralSupportVtab *VT(Self *self) { return LiteralVtab(self); }

// A Python subclass's redefinition of `name`, or null (also on error: check
// PyErr_Occurred()). The class itself has none.
PyObject *Override(Self *self, int skip, const char *name, void *py_impl) {
  // The exact type is ruled out by a pointer comparison, so the attribute search is paid for only
  // by instances of subclasses.
  if (skip || Py_TYPE(self) == &CLiteralSupport_Type) return nullptr;
  return tvb::FindOverride(Obj(self), &CLiteralSupport_Type, S(name), py_impl);
}

// Expects `self` and `skip` in the enclosing function and returns from that function when an
// override exists. It has to stand first in a body, before any reference is owned, since its
// returns release nothing but the override itself. The arguments are passed as borrowed
// references, and the override's result, null included, becomes the method's result.
#define LS_DISPATCH(name, pyimpl, ...)                                                      \
  do {                                                                                      \
    PyObject *ov_ = Override(self, skip, name, reinterpret_cast<void *>(pyimpl));           \
    if (ov_) {                                                                              \
      PyObject *args_[] = {__VA_ARGS__};                                                    \
      PyObject *r_ = PyObject_Vectorcall(ov_, args_, sizeof(args_) / sizeof(args_[0]), nullptr); \
      Py_DECREF(ov_);                                                                       \
      return r_;                                                                            \
    }                                                                                       \
    if (PyErr_Occurred()) return nullptr;                                                   \
  } while (0)

// Declared ahead of their definitions because the method bodies pass these addresses to Override.
PyObject *Py_AddResolvedsForLiteral(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_SpecializedTupleSingle(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_HintForToks(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_InferredHintForDict(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_HintSetToSingleHint(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_AddForSingleToken(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_AddResolvedsForLiteralSingle(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *Py_ClassNameForLiteral(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// The builtins module's location (new reference; None while unknown).
PyObject *BuiltinLoc(Self *self) {
  // A null or None cache is an error here, while a None that comes back from GetBuiltinLoc is a
  // normal result. Callers therefore test for null first and then for None, which they treat as
  // "nothing to add".
  PyObject *cache = self->_fLocCache;
  if (!cache || cache == Py_None) return NoneAttr("GetBuiltinLoc");
  auto *lc = reinterpret_cast<namefacts::CLocationCacheObject *>(cache);
  return namefacts::LocCacheVtab(lc)->GetBuiltinLoc(lc, 0);
}

// Returns a borrowed pointer that must not be released. `attr` is the name the caller is about to
// use on the engine and serves only the error raised when there is no engine.
deducecore::CDeduceCore *Engine(Self *self, const char *attr) {
  if (!self->_fEngine || self->_fEngine == Py_None) {
    NoneAttr(attr);
    return nullptr;
  }
  return reinterpret_cast<deducecore::CDeduceCore *>(self->_fEngine);
}

// set.add / set.update on the caller's set.
int SetAdd(PyObject *set, PyObject *item) {
  // Real sets take the direct C call. Another object is asked for its own `add` method, whose
  // return value is dropped because only failure matters.
  if (PyAnySet_Check(set)) return PySet_Add(set, item);
  if (set == Py_None) {
    NoneAttr("add");
    return -1;
  }
  PyObject *r = PyObject_CallMethodOneArg(set, S("add"), item);
  Py_XDECREF(r);
  return r ? 0 : -1;
}

// `items` goes to the set's own `update` method, so whatever iterable that method accepts will do.
// Returns 0, or -1 with an exception set.
int SetUpdate(PyObject *set, PyObject *items) {
  if (set == Py_None) {
    NoneAttr("update");
    return -1;
  }
  PyObject *r = PyObject_CallMethodOneArg(set, S("update"), items);
  Py_XDECREF(r);
  return r ? 0 : -1;
}

// S gives a borrowed string, so a reference is added here and callers can release the result like
// any other they own.
PyObject *NewStr(const char *s) { return Py_NewRef(S(s)); }

// Tokens of `literal` and their ids: 0, or -1 on error.
int TokenizeWithIds(PyObject *literal, PyObject **tokens, PyObject **ids) {
  *ids = PyList_New(0);
  // The list is created here and handed to Tokenize, which fills it with the ids while it returns
  // the tokens.
  if (!*ids) return -1;
  quickreach::TokenizeOpt opt{2, Py_None, *ids, 0};
  *tokens = quickreach::api.Tokenize(literal, 0, &opt);
  // On this and the next failure both outputs end up null, so a caller's cleanup with Py_XDECREF
  // releases nothing twice.
  if (!*tokens) {
    Py_CLEAR(*ids);
    return -1;
  }
  // The callers find a position in the id list and then use the same index in the token list.
  // Lists of different lengths would make them read the wrong token or run past the end, so a
  // mismatch is an error.
  if (!PyList_Check(*tokens) || !PyList_Check(*ids) || PyList_GET_SIZE(*tokens) != PyList_GET_SIZE(*ids)) {
    PyErr_SetString(PyExc_RuntimeError, "tokens and token ids differ in number");
    Py_CLEAR(*tokens);
    Py_CLEAR(*ids);
    return -1;
  }
  return 0;
}

// Looks for the token id `to_find` between `start` and `end` and returns its index. The callers
// read -1 as "not found" and -2 with an exception set as failure.
Py_ssize_t NextTok(PyObject *ids, Py_ssize_t to_find, Py_ssize_t start, Py_ssize_t end) {
  namefacts::NextMatchingTokTypeIndexOpt opt{3, start, end, 1};
  return gNf.NextMatchingTokTypeIndex(ids, to_find, 0, &opt);
}

// The id at i of the id list as an int; -3 on error.
int IdAt(PyObject *ids, Py_ssize_t i) {
  // PyList_GetItem checks the range and raises IndexError, and its result is borrowed. The error
  // value is -3 because -1 already means "token type not known" to _ClassNameForLiteral.
  PyObject *v = PyList_GetItem(ids, i);
  if (!v) return -3;
  int id;
  if (tvb::AsInt(v, &id) < 0) return -3;
  return id;
}

// " ".join(tokens[start:end])
PyObject *JoinRange(PyObject *tokens, Py_ssize_t start, Py_ssize_t end) {
  // The slice is a temporary list that the join needs. For the tokens (, 1, the comma, 2 and ) the
  // full range gives "( 1 , 2 )", which differs from the source in spacing but splits into tokens
  // again.
  PyObject *part = PyList_GetSlice(tokens, start, end);
  if (!part) return nullptr;
  PyObject *r = PyUnicode_Join(S(" "), part);
  Py_DECREF(part);
  return r;
}

// ---------------------------------------------------------------------------
// _ClassNameForLiteral

bool EndsWithBrace(PyObject *literal) {
  // Tells a whole display such as "{1: 2}" from a lone "{" token, for which the answer is false.
  // An empty literal and an object that is neither str nor bytes also give false.
  if (PyUnicode_Check(literal)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(literal);
    return n > 0 && PyUnicode_READ_CHAR(literal, n - 1) == '}';
  }
  if (PyBytes_Check(literal)) {
    Py_ssize_t n = PyBytes_GET_SIZE(literal);
    return n > 0 && PyBytes_AS_STRING(literal)[n - 1] == '}';
  }
  return false;
}

// Sorts a literal by the type of its first token and returns a builtins class name such as
// "int|0|", or None when the token starts no literal. A caller that already knows the token type
// passes it in `opt`; without it, or with -1, the type is looked up here.
PyObject *ClassNameForLiteral(Self *self, PyObject *literal, int skip, const ClassNameForLiteralOpt *opt) {
  int tok = opt && opt->n >= 1 ? opt->initial_tok_type : -1;
  PyObject *tok_obj = nullptr;
  // The dispatch is written out instead of using LS_DISPATCH because the token type is a C int and
  // needs a Python object for the override. Doing this inside the subclass test spares the exact
  // type that allocation.
  if (!skip && Py_TYPE(self) != &CLiteralSupport_Type) {
    tok_obj = PyLong_FromLong(tok);
    if (!tok_obj) return nullptr;
    PyObject *ov = Override(self, skip, "_ClassNameForLiteral", reinterpret_cast<void *>(Py_ClassNameForLiteral));
    if (ov) {
      PyObject *args[2] = {literal, tok_obj};
      PyObject *r = PyObject_Vectorcall(ov, args, 2, nullptr);
      Py_DECREF(ov);
      Py_DECREF(tok_obj);
      return r;
    }
    // Reached when no override was found, or when the search failed. The boxed number is released
    // before the error check so that both ways out leave nothing behind.
    Py_DECREF(tok_obj);
    if (PyErr_Occurred()) return nullptr;
  }
  // Tested on the text before any token type is considered, so "None" gets its own class whatever
  // type the caller passed.
  if (StrIs(literal, "None")) return NewStr("None|0|");
  if (tok == -1) {
    tok = quickreach::api.GetTokenType(literal, 0, nullptr);
    // -1 can be an ordinary answer as well as the error value, so only a pending exception counts
    // as failure. A plain -1 goes on to the default case and gives None.
    if (tok == -1 && PyErr_Occurred()) return nullptr;
  }
  switch (tok) {
    case quickreach::kTokenId_STRING:
      return NewStr("str|0|");
    // The imaginary suffix is tested first, so "2.5J" gives complex and never reaches the float
    // test. Setting bit 0x20 turns "J" (0x4A) into "j" (0x6A), which lets one comparison cover
    // both cases.
    case quickreach::kTokenId_NUMBER: {
      // an imaginary literal (1j, 2.5J) is a complex number
      if (PyUnicode_Check(literal) && PyUnicode_GET_LENGTH(literal) > 1 &&
          (PyUnicode_READ_CHAR(literal, PyUnicode_GET_LENGTH(literal) - 1) | 0x20) == 'j')
        return NewStr("complex|0|");
      int f = gNf.IsFloat(literal, 0);
      if (f < 0 && PyErr_Occurred()) return nullptr;
      return NewStr(f > 0 ? "float|0|" : "int|0|");
    }
    case quickreach::kTokenId_LBRACE: {
      // _HintForToks passes only the first token of a range. For a display that token is "{"
      // alone, which can't tell a dict from a set, so None is returned and the caller resolves the
      // whole text instead.
      if (!EndsWithBrace(literal)) Py_RETURN_NONE;
      int d = gNf.IsDictLiteral(literal, 0);
      if (d < 0 && PyErr_Occurred()) return nullptr;
      return NewStr(d > 0 ? "dict|0|" : "set|0|");
    }
    case quickreach::kTokenId_LSQB:
      return NewStr("list|0|");
    case quickreach::kTokenId_LPAR:
      return NewStr("tuple|0|");
    default:
      Py_RETURN_NONE;
  }
}

// ---------------------------------------------------------------------------
// _AddResolvedsForLiteral, _AddResolvedsForLiteralSingle, _AddForSingleToken

PyObject *AddResolvedsForLiteral(Self *self, PyObject *resolved, PyObject *cls_name, PyObject *literal,
                                 PyObject *loc, PyObject *scope, PyObject *ctx, int skip) {
  // Adds the plain builtins instance first and then, for tuples and dicts with known text, a more
  // precise entry beside it. For "(1, 'a')" the set receives the bare tuple instance and also the
  // specialised one. The result is None on success and null on error; `resolved` may already have
  // been changed when a later step fails.
  LS_DISPATCH("_AddResolvedsForLiteral", Py_AddResolvedsForLiteral, resolved, cls_name, literal, loc, scope, ctx);
  PyObject *lit = nullptr, *bl = nullptr, *cls = nullptr, *single = nullptr, *extra = nullptr, *result = nullptr;
  // The text may arrive as bytes, so it is turned into a str once and the later steps work on
  // that. None is kept as it is and means that only the class name is known.
  if (literal != Py_None) {
    lit = textkit::api.AsStr(literal, 0, nullptr);
    if (!lit) return nullptr;
  } else {
    lit = Py_NewRef(Py_None);
  }
  bl = BuiltinLoc(self);
  if (!bl) goto done;
  if (bl == Py_None) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  // Without a class name the class is worked out from the text. A text that starts no literal adds
  // nothing and is not an error.
  if (cls_name == Py_None) {
    cls = VT(self)->_ClassNameForLiteral(self, lit, 0, nullptr);
    if (!cls) goto done;
    if (cls == Py_None) {
      result = Py_NewRef(Py_None);
      goto done;
    }
  } else {
    cls = Py_NewRef(cls_name);
  }
  // Names given by callers go through this call before the comparisons with "tuple|0|" and
  // "dict|0|" below. Py_SETREF keeps the old name alive until the new one has been made, and on
  // failure `cls` is null, which the cleanup accepts.
  Py_SETREF(cls, gNf.EnsureScopeNameIndicies(cls, 0));
  if (!cls) goto done;
  single = gNf.CreateSingleResolvedForInstance(bl, cls, 0);
  if (!single || SetAdd(resolved, single) < 0) goto done;
  // With no text there are no elements to look at, so the plain instance is all that can be added.
  if (lit == Py_None) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  if (StrIs(cls, "tuple|0|")) {
    extra = VT(self)->_SpecializedTupleSingle(self, lit, loc, scope, ctx, 0);
  } else if (StrIs(cls, "dict|0|")) {
    extra = VT(self)->_InferredHintForDict(self, lit, loc, scope, ctx, 0);
  } else {
    result = Py_NewRef(Py_None);
    goto done;
  }
  if (!extra) goto done;
  // None means the elements gave nothing more precise, and the plain instance added above stands
  // alone.
  if (extra != Py_None && SetAdd(resolved, extra) < 0) goto done;
  result = Py_NewRef(Py_None);
done:
  Py_XDECREF(lit);
  Py_XDECREF(bl);
  Py_XDECREF(cls);
  Py_XDECREF(single);
  Py_XDECREF(extra);
  return result;
}

PyObject *AddResolvedsForLiteralSingle(Self *self, PyObject *resolved, PyObject *single, PyObject *ctx, int skip) {
  // Takes a single whose ibytes hold a type name and a literal text. It adds the literal itself,
  // placed in the builtins module, and then hands the name and text to _AddResolvedsForLiteral for
  // the class entries.
  LS_DISPATCH("_AddResolvedsForLiteralSingle", Py_AddResolvedsForLiteralSingle, resolved, single, ctx);
  if (single == Py_None) return NoneAttr("ibytes");
  auto *s = reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(single);
  PyObject *pair = gNf.UnpackLiteralInfo(s->ibytes, 0);
  if (!pair) return nullptr;
  // The pair is checked by hand because PyTuple_GET_ITEM below checks neither type nor size. The
  // errors follow the wording of a Python unpacking, with -1 standing for "not a tuple".
  if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
    Py_ssize_t n = PyTuple_Check(pair) ? PyTuple_GET_SIZE(pair) : -1;
    Py_DECREF(pair);
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else if (n >= 0)
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    else
      PyErr_SetString(PyExc_TypeError, "cannot unpack a literal info that is not a tuple");
    return nullptr;
  }
  // Both items are borrowed from the pair, so the pair is released only at the end, after their
  // last use.
  PyObject *type_name = PyTuple_GET_ITEM(pair, 0), *text = PyTuple_GET_ITEM(pair, 1);
  PyObject *result = nullptr, *bl = nullptr, *info = nullptr;
  if (StrIs(type_name, "None")) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  bl = BuiltinLoc(self);
  if (!bl) goto done;
  if (bl == Py_None) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  info = Obj(gNf.SingleResolvedInfo(s->ibytes, bl, *gNf.kModuleScopeName, Py_None, 0));
  if (!info || SetAdd(resolved, info) < 0) goto done;
  // The literal is examined with the single's own location and scope, so names inside a tuple are
  // looked up where the single belongs and not in the builtins module.
  result = VT(self)->_AddResolvedsForLiteral(self, resolved, type_name, text, s->loc, s->scope_name, ctx, 0);
done:
  Py_XDECREF(info);
  Py_XDECREF(bl);
  Py_DECREF(pair);
  return result;
}

PyObject *AddForSingleToken(Self *self, PyObject *resolved, PyObject *tok, PyObject *loc, PyObject *scope,
                            PyObject *ctx, int skip) {
  // Numbers, strings and tokens of the left parenthesis type are treated as literals in the
  // caller's location and scope. Any other token is taken as a name and resolved in the scope of
  // the whole expression held by `ctx`. "None" adds nothing.
  LS_DISPATCH("_AddForSingleToken", Py_AddForSingleToken, resolved, tok, loc, scope, ctx);
  if (StrIs(tok, "None")) Py_RETURN_NONE;
  int id = quickreach::api.GetTokenType(tok, 0, nullptr);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (id == quickreach::kTokenId_NUMBER || id == quickreach::kTokenId_STRING || id == quickreach::kTokenId_LPAR)
    return VT(self)->_AddResolvedsForLiteral(self, resolved, Py_None, tok, loc, scope, ctx, 0);
  if (ctx == Py_None) return NoneAttr("fWholeExpr");
  PyObject *whole = PyObject_GetAttr(ctx, S("fWholeExpr"));
  if (!whole) return nullptr;
  // `term` stays null on each failure below, so one test after the releases covers all of them.
  PyObject *term = nullptr;
  if (whole == Py_None) {
    NoneAttr("loc");
  } else {
    // Each attribute is fetched only if the one before it succeeded, so no Python call is made
    // while an exception is pending.
    PyObject *wloc = PyObject_GetAttr(whole, S("loc"));
    PyObject *wscope = wloc ? PyObject_GetAttr(whole, S("scope_name")) : nullptr;
    if (wscope) term = gNf.FullyScopedName(wloc, wscope, tok, 0);
    Py_XDECREF(wloc);
    Py_XDECREF(wscope);
  }
  Py_DECREF(whole);
  if (!term) return nullptr;
  deducecore::CDeduceCore *core = Engine(self, "Resolve");
  PyObject *found = nullptr;
  if (core) {
    deducecore::CtxOpt opt{1, ctx};
    found = deducecore::CoreVtab(core)->Resolve(core, term, 0, &opt);
  }
  Py_DECREF(term);
  if (!found) return nullptr;
  // None from Resolve means nothing was found. It is not iterable, so it must not reach SetUpdate,
  // and the call still succeeds.
  int rc = found == Py_None ? 0 : SetUpdate(resolved, found);
  Py_DECREF(found);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Hints: _HintSetToSingleHint, _HintForToks, _SpecializedTupleSingle,
// _InferredHintForDict

PyObject *HintSetToSingleHint(Self *self, PyObject *hint_set, int skip) {
  // Reduces a set of hints to one. An empty set, or one that contains the any-hint, gives the
  // any-hint, because a union with it says nothing more. Otherwise the names are sorted and
  // joined: {"str|0|", "int|0|"} gives "int|0| | str|0|".
  LS_DISPATCH("_HintSetToSingleHint", Py_HintSetToSingleHint, hint_set);
  PyObject *any = *gNf.kTypingModuleSymbolDotAnyStr;
  Py_ssize_t n = PyObject_Length(hint_set);
  if (n < 0) return nullptr;
  if (n == 0) return Py_NewRef(any);
  int has = PySequence_Contains(hint_set, any);
  if (has < 0) return nullptr;
  if (has) return Py_NewRef(any);
  PyObject *items = PySequence_List(hint_set);
  if (!items) return nullptr;
  // The order of strings in a set can change from run to run. Sorting makes equal sets give the
  // same text, which matters because the text becomes part of names that are compared.
  if (PyList_Sort(items) < 0) {
    Py_DECREF(items);
    return nullptr;
  }
  PyObject *r = PyUnicode_Join(S(" | "), items);
  Py_DECREF(items);
  return r;
}

// Gives the hint, as a str, of the tokens from start_i up to but not including end_i. The class of
// the first token picks the route: a tuple is specialised from the joined text, another literal
// class is used as it is, and anything else is resolved by the engine.
PyObject *HintForToks(Self *self, PyObject *tok_list, PyObject *tok_type_list, Py_ssize_t start_i, Py_ssize_t end_i,
                      PyObject *loc, PyObject *scope, PyObject *ctx, int skip) {
  // Written out like the dispatch in ClassNameForLiteral, since the two indexes must become Python
  // ints for the override. If either conversion fails, the null result is returned with the
  // exception set.
  if (!skip && Py_TYPE(self) != &CLiteralSupport_Type) {
    PyObject *ov = Override(self, skip, "_HintForToks", reinterpret_cast<void *>(Py_HintForToks));
    if (ov) {
      PyObject *s = PyLong_FromSsize_t(start_i), *e = PyLong_FromSsize_t(end_i), *r = nullptr;
      if (s && e) {
        PyObject *args[7] = {tok_list, tok_type_list, s, e, loc, scope, ctx};
        r = PyObject_Vectorcall(ov, args, 7, nullptr);
      }
      Py_XDECREF(s);
      Py_XDECREF(e);
      Py_DECREF(ov);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // The PyList calls below need real lists. The error names the type of whichever argument is not
  // one, looking at the token list first.
  if (!PyList_Check(tok_list) || !PyList_Check(tok_type_list)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable",
                 Py_TYPE(PyList_Check(tok_list) ? tok_type_list : tok_list)->tp_name);
    return nullptr;
  }
  // Borrowed from the list. An index outside the list, a negative one included, raises IndexError
  // here, which also rules out an empty token list.
  PyObject *first = PyList_GetItem(tok_list, start_i);
  if (!first) return nullptr;
  int id = IdAt(tok_type_list, start_i);
  if (id == -3) return nullptr;
  // Passing the known id saves _ClassNameForLiteral from asking for the token type again.
  ClassNameForLiteralOpt opt{1, id};
  PyObject *cls = VT(self)->_ClassNameForLiteral(self, first, 0, &opt);
  if (!cls) return nullptr;
  PyObject *hint = nullptr;
  if (StrIs(cls, "tuple|0|")) {
    PyObject *text = JoinRange(tok_list, start_i, end_i);
    PyObject *single = text ? VT(self)->_SpecializedTupleSingle(self, text, loc, scope, ctx, 0) : nullptr;
    Py_XDECREF(text);
    if (single) {
      // When the elements can't be specialised the hint falls back to plain "tuple|0|".
      hint = single == Py_None ? Py_NewRef(cls) : PyObject_GetAttr(single, S("scope_name"));
      Py_DECREF(single);
    }
  } else if (cls != Py_None) {
    // The first token settles it, so a range that starts with "[" has the hint "list|0|" whatever
    // its elements are.
    hint = Py_NewRef(cls);
  } else {
    // A range of one token is used directly, which avoids building a slice and joining it.
    PyObject *text = end_i == start_i + 1 ? Py_NewRef(first) : JoinRange(tok_list, start_i, end_i);
    // Each step from here to the hint runs only if the one before it gave a result. A failure
    // leaves `hint` null and is reported once, after the releases.
    PyObject *term = text ? gNf.FullyScopedName(loc, scope, text, 0) : nullptr;
    Py_XDECREF(text);
    deducecore::CDeduceCore *core = term ? Engine(self, "Resolve") : nullptr;
    PyObject *found = nullptr;
    if (core) {
      deducecore::CtxOpt copt{1, ctx};
      found = deducecore::CoreVtab(core)->Resolve(core, term, 0, &copt);
    }
    Py_XDECREF(term);
    if (found) {
      hint = deducecore::CoreVtab(core)->_TypeHintForResolved(core, found, loc, scope, ctx, 0);
      Py_DECREF(found);
    }
  }
  Py_DECREF(cls);
  if (!hint) return nullptr;
  // The callers join hints with PyUnicode_Join, which accepts only str items.
  PyObject *r = textkit::api.AsStr(hint, 0, nullptr);
  Py_DECREF(hint);
  return r;
}

PyObject *SpecializedTupleSingle(Self *self, PyObject *literal, PyObject *loc, PyObject *scope, PyObject *ctx,
                                 int skip) {
  // Splits the text at its commas, gets a hint for each item and adds them to the tuple class as
  // subscripts. For "(1, 'a')" the closing bracket is token 4. The comma at 2 gives the range 1 to
  // 2 and "int|0|", the rest gives 3 to 4 and "str|0|", and the subscript text is "[int|0|,
  // str|0|]".
  LS_DISPATCH("_SpecializedTupleSingle", Py_SpecializedTupleSingle, literal, loc, scope, ctx);
  PyObject *bl = BuiltinLoc(self);
  if (!bl) return nullptr;
  // The reference to None owned here is passed on as the result, so nothing needs releasing.
  if (bl == Py_None) return bl;
  // Everything used after `done` starts as null, so the cleanup can run from any point. The
  // counters are declared here without values because C++ does not let a goto jump over an
  // initialised variable; the inner blocks further down keep their variables out of the way for
  // the same reason.
  PyObject *tokens = nullptr, *ids = nullptr, *hints = nullptr, *result = nullptr, *sub = nullptr;
  Py_ssize_t ntok, end, i;
  if (TokenizeWithIds(literal, &tokens, &ids) < 0) goto done;
  ntok = PyList_GET_SIZE(tokens);
  if (ntok == 0 || !StrIs(PyList_GET_ITEM(tokens, 0), "(") || !StrIs(PyList_GET_ITEM(tokens, ntok - 1), ")")) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  hints = PyList_New(0);
  if (!hints) goto done;
  end = ntok - 1;
  i = 1;
  // `end` does not change in the loop, so this test only keeps "()" out, whose `end` is 1. The
  // loop itself is left by the break at the bottom.
  while (end > 1) {
    Py_ssize_t k = NextTok(ids, quickreach::kTokenId_COMMA, i, end);
    if (k == -2 && PyErr_Occurred()) goto done;
    // No further comma means the last item runs up to the closing bracket. A comma right at the
    // start of an item means the item is empty, and the whole text is given up with None.
    if (k == -1) {
      k = end;
    } else if (k == i) {
      result = Py_NewRef(Py_None);
      goto done;
    }
    if (tvb::AppendNew(hints, VT(self)->_HintForToks(self, tokens, ids, i, k, loc, scope, ctx, 0)) < 0) goto done;
    i = k + 1;
    // Also handles a trailing comma. In "(1,)" the comma is token 2 and the bracket token 3, so
    // `i` becomes 3 and the loop ends with one hint and no empty item.
    if (i >= end) break;
  }
  // An empty tuple has no element hints to build a subscript from, so the caller keeps the plain
  // class.
  if (PyList_GET_SIZE(hints) == 0) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  {
    PyObject *joined = PyUnicode_Join(S(", "), hints);
    if (!joined) goto done;
    sub = PyUnicode_FromFormat("[%U]", joined);
    Py_DECREF(joined);
    if (!sub) goto done;
  }
  {
    deducecore::CDeduceCore *core = Engine(self, "_fTypingSupportImpl");
    if (!core) goto done;
    PyObject *ts = PyObject_GetAttr(Obj(core), S("_fTypingSupportImpl"));
    if (!ts) goto done;
    if (ts == Py_None) {
      Py_DECREF(ts);
      NoneAttr("_PrefixSubscripts");
      goto done;
    }
    // PyObject_VectorcallMethod takes the object itself as args[0] and counts it among the 5. The
    // offset flag lets the callee overwrite args[0] for the time of the call, which a local array
    // can allow.
    PyObject *args[5] = {ts, sub, bl, *gNf.kModuleScopeName, ctx};
    PyObject *text = PyObject_VectorcallMethod(S("_PrefixSubscripts"), args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr);
    Py_DECREF(ts);
    if (!text) goto done;
    // The %U format below requires a str, and the method is looked up by name at run time, so its
    // result type has to be checked.
    if (!PyUnicode_Check(text)) {
      tvb::RaiseExpected("str", text);
      Py_DECREF(text);
      goto done;
    }
    PyObject *cls = PyUnicode_FromFormat("tuple|0|%U", text);
    Py_DECREF(text);
    if (!cls) goto done;
    result = gNf.CreateSingleResolvedForInstance(bl, cls, 0);
    Py_DECREF(cls);
  }
done:
  Py_XDECREF(bl);
  Py_XDECREF(tokens);
  Py_XDECREF(ids);
  Py_XDECREF(hints);
  Py_XDECREF(sub);
  return result;
}

// Adds the class name of token i to `hints` when it has one: 0 / -1.
int AddTokenClass(Self *self, PyObject *tokens, PyObject *ids, Py_ssize_t i, PyObject *hints) {
  int id = IdAt(ids, i);
  if (id == -3) return -1;
  ClassNameForLiteralOpt opt{1, id};
  // PyList_GET_ITEM makes no range check of its own; IdAt has already checked `i` against the id
  // list, which TokenizeWithIds made equal in length.
  PyObject *cls = VT(self)->_ClassNameForLiteral(self, PyList_GET_ITEM(tokens, i), 0, &opt);
  if (!cls) return -1;
  int rc = cls == Py_None ? 0 : PySet_Add(hints, cls);
  Py_DECREF(cls);
  return rc;
}

PyObject *InferredHintForDict(Self *self, PyObject *literal, PyObject *loc, PyObject *scope, PyObject *ctx,
                              int skip) {
  // Walks the key and value pairs, collects the classes of one-token keys and values in two sets
  // and reduces each to one hint. For "{'a': 1}" the colon is token 2 and the closing brace token
  // 4, so the key gives "str|0|", the value "int|0|", and the text is "dict|0|[str|0|, int|0|]".
  LS_DISPATCH("_InferredHintForDict", Py_InferredHintForDict, literal, loc, scope, ctx);
  PyObject *bl = BuiltinLoc(self);
  if (!bl) return nullptr;
  if (bl == Py_None) return bl;
  PyObject *tokens = nullptr, *ids = nullptr, *keys = nullptr, *values = nullptr, *result = nullptr;
  PyObject *kh = nullptr, *vh = nullptr;
  Py_ssize_t ntok, end, i;
  if (TokenizeWithIds(literal, &tokens, &ids) < 0) goto done;
  ntok = PyList_GET_SIZE(tokens);
  if (ntok == 0 || !StrIs(PyList_GET_ITEM(tokens, 0), "{") || !StrIs(PyList_GET_ITEM(tokens, ntok - 1), "}")) {
    result = Py_NewRef(Py_None);
    goto done;
  }
  keys = PySet_New(nullptr);
  values = PySet_New(nullptr);
  if (!keys || !values) goto done;
  end = ntok - 1;
  i = 1;
  // As with tuples, the test only keeps the empty display "{}" out. Both sets then stay empty,
  // both hints are the any-hint, and the result is None.
  while (end > 1) {
    Py_ssize_t c = NextTok(ids, quickreach::kTokenId_COLON, i, end);
    if (c == -2 && PyErr_Occurred()) goto done;
    // An item without a colon, such as "**d" at the end of the text, or with nothing before the
    // colon, is not a plain pair. No hint is given for the dict at all.
    if (c == -1 || c <= i) {
      result = Py_NewRef(Py_None);
      goto done;
    }
    // The search starts at the colon, so the comma found is one that follows this pair's key. The
    // last pair has none and ends at the closing brace.
    Py_ssize_t m = NextTok(ids, quickreach::kTokenId_COMMA, c, end);
    if (m == -2 && PyErr_Occurred()) goto done;
    if (m == -1) m = end;
    if (m <= c) {
      result = Py_NewRef(Py_None);
      goto done;
    }
    // Only a key of exactly one token is classified here, and on the next line only a value of one
    // token: in "'a': 1" the colon is at i + 1 and the pair ends at c + 2. Longer keys and values,
    // and single tokens that are not literals, add nothing to the sets.
    if (c == i + 1 && AddTokenClass(self, tokens, ids, i, keys) < 0) goto done;
    if (m == c + 2 && AddTokenClass(self, tokens, ids, c + 1, values) < 0) goto done;
    i = m + 1;
    if (i >= end) break;
  }
  kh = VT(self)->_HintSetToSingleHint(self, keys, 0);
  // The second reduction runs only if the first succeeded, so testing `vh` alone covers both.
  vh = kh ? VT(self)->_HintSetToSingleHint(self, values, 0) : nullptr;
  if (!vh) goto done;
  {
    PyObject *any = *gNf.kTypingModuleSymbolDotAnyStr;
    int ka = PyObject_RichCompareBool(kh, any, Py_EQ);
    int va = ka < 0 ? -1 : PyObject_RichCompareBool(vh, any, Py_EQ);
    if (va < 0) goto done;
    // When neither side is known the hint would say no more than the plain dict class, which
    // _AddResolvedsForLiteral has already added. One known side is enough to go on.
    if (ka && va) {
      result = Py_NewRef(Py_None);
      goto done;
    }
    PyObject *text = PyUnicode_FromFormat("dict|0|[%S, %S]", kh, vh);
    if (!text) goto done;
    PyObject *utf8 = textkit::api.AsUtf8(text, 0, nullptr);
    Py_DECREF(text);
    if (!utf8) goto done;
    // The prefix marks the name as an inferred hint. Two bytes objects are joined by the
    // formatter, and other types go through the general Python addition.
    PyObject *ibytes = PyBytes_Check(*gNf.kInferredTypeHintPrefix) && PyBytes_Check(utf8)
                           ? PyBytes_FromFormat("%s%s", PyBytes_AS_STRING(*gNf.kInferredTypeHintPrefix),
                                                PyBytes_AS_STRING(utf8))
                           : PyNumber_Add(*gNf.kInferredTypeHintPrefix, utf8);
    Py_DECREF(utf8);
    if (!ibytes) goto done;
    deducecore::CDeduceCore *core = Engine(self, "_SingleResolvedInfo");
    // `core` is borrowed from this object, so only `ibytes` is released afterwards. Without an
    // engine the result stays null and the exception set by Engine is returned.
    if (core) result = deducecore::CoreVtab(core)->_SingleResolvedInfo(core, ibytes, bl, *gNf.kModuleScopeName, 0,
                                                                        nullptr);
    Py_DECREF(ibytes);
  }
done:
  Py_XDECREF(bl);
  Py_XDECREF(tokens);
  Py_XDECREF(ids);
  Py_XDECREF(keys);
  Py_XDECREF(values);
  Py_XDECREF(kh);
  Py_XDECREF(vh);
  return result;
}

// ---------------------------------------------------------------------------
// Python forms.

int CheckStrArg(PyObject *o, const char *name) { return tvb::CheckArgType(o, &PyUnicode_Type, name); }

// The Python forms check their arguments and call the table entry with skip set to 1. A subclass
// that calls super() from its own redefinition arrives here, and with skip 0 the body would find
// that redefinition again and recurse without end.
PyObject *Py_AddResolvedsForLiteral(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "cls_name", "literal", "loc", "scope", "ctx", nullptr};
  PyObject *a[6];
  if (tvb::ParseArgs("_AddResolvedsForLiteral", args, nargs, kwnames, kw, 6, 6, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PySet_Type, "resolved") < 0 || CheckStrArg(a[1], "cls_name") < 0 || CheckCtx(a[5]) < 0)
    return nullptr;
  // The text may be None, str or bytes. CheckArgType is called only for a value that is none of
  // these, to raise the error naming the argument.
  if (a[2] != Py_None && !PyUnicode_Check(a[2]) && !PyBytes_Check(a[2])) {
    tvb::CheckArgType(a[2], &PyUnicode_Type, "literal");
    return nullptr;
  }
  return VT(AsLS(self))->_AddResolvedsForLiteral(AsLS(self), a[0], a[1], a[2], a[3], a[4], a[5], 1);
}

PyObject *Py_SpecializedTupleSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"literal", "loc", "scope", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_SpecializedTupleSingle", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  if (CheckStrArg(a[0], "literal") < 0 || CheckCtx(a[3]) < 0) return nullptr;
  return VT(AsLS(self))->_SpecializedTupleSingle(AsLS(self), a[0], a[1], a[2], a[3], 1);
}

PyObject *Py_HintForToks(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"tok_list", "tok_type_list", "start_i", "end_i", "loc", "scope", "ctx", nullptr};
  PyObject *a[7];
  // The seven arguments are all required. The two indexes arrive as Python ints and are converted
  // to C sizes below, before the table entry is called.
  if (tvb::ParseArgs("_HintForToks", args, nargs, kwnames, kw, 7, 7, a) < 0) return nullptr;
  Py_ssize_t s, e;
  if (tvb::CheckArgType(a[0], &PyList_Type, "tok_list") < 0 ||
      tvb::CheckArgType(a[1], &PyList_Type, "tok_type_list") < 0 || tvb::AsSsize(a[2], &s) < 0 ||
      tvb::AsSsize(a[3], &e) < 0 || CheckCtx(a[6]) < 0)
    return nullptr;
  return VT(AsLS(self))->_HintForToks(AsLS(self), a[0], a[1], s, e, a[4], a[5], a[6], 1);
}

PyObject *Py_InferredHintForDict(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"literal", "loc", "scope", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_InferredHintForDict", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  if (CheckStrArg(a[0], "literal") < 0 || CheckCtx(a[3]) < 0) return nullptr;
  return VT(AsLS(self))->_InferredHintForDict(AsLS(self), a[0], a[1], a[2], a[3], 1);
}

PyObject *Py_HintSetToSingleHint(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint_set", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_HintSetToSingleHint", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PySet_Type, "hint_set") < 0) return nullptr;
  return VT(AsLS(self))->_HintSetToSingleHint(AsLS(self), a[0], 1);
}

PyObject *Py_AddForSingleToken(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "tok", "loc", "scope", "ctx", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_AddForSingleToken", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &PySet_Type, "resolved") < 0 || CheckStrArg(a[1], "tok") < 0 || CheckCtx(a[4]) < 0)
    return nullptr;
  return VT(AsLS(self))->_AddForSingleToken(AsLS(self), a[0], a[1], a[2], a[3], a[4], 1);
}

PyObject *Py_AddResolvedsForLiteralSingle(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "single", "ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_AddResolvedsForLiteralSingle", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // The body casts `single` to the C struct and reads its fields directly, so the argument's type
  // has to be checked before the call.
  if (tvb::CheckArgType(a[0], &PySet_Type, "resolved") < 0 ||
      tvb::CheckArgType(a[1], gNf.CSingleResolvedInfo, "single") < 0 || CheckCtx(a[2]) < 0)
    return nullptr;
  return VT(AsLS(self))->_AddResolvedsForLiteralSingle(AsLS(self), a[0], a[1], a[2], 1);
}

PyObject *Py_ClassNameForLiteral(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"literal", "initial_tok_type", nullptr};
  // Zeroed because the second argument is optional and is tested for null below. When it is
  // omitted, initial_tok_type keeps its -1 and the type is found from the text.
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_ClassNameForLiteral", args, nargs, kwnames, kw, 1, 2, a) < 0) return nullptr;
  if (CheckStrArg(a[0], "literal") < 0) return nullptr;
  ClassNameForLiteralOpt opt{1, -1};
  if (a[1] && tvb::AsInt(a[1], &opt.initial_tok_type) < 0) return nullptr;
  return VT(AsLS(self))->_ClassNameForLiteral(AsLS(self), a[0], 1, &opt);
}

// ---------------------------------------------------------------------------
// Allocation, construction, collection, pickling.

PyObject *LS_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  // The base type allocates the object, and its table pointer is then replaced by the one for this
  // class. The two fields hold None until LS_init runs, so an instance whose __init__ was never
  // called raises an ordinary exception when a method needs them.
  PyObject *o = gD.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  Self *s = AsLS(o);
  s->base.vtab = &gLiteralVtab.base;
  Py_XSETREF(s->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(s->_fLocCache, Py_NewRef(Py_None));
  return o;
}

int CheckLocCache(PyObject *cache) {
  // BuiltinLoc casts the stored cache without looking at its type, so each value that is stored
  // from outside must pass this check or be None.
  if (cache == Py_None || PyObject_TypeCheck(cache, gNf.CLocationCache)) return 0;
  tvb::RaiseExpected(gNf.CLocationCache->tp_name, cache);
  return -1;
}

int LS_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("CLiteralSupport", args, kwds, kw, 1, 1, a) < 0) return -1;
  if (CheckEngine(a[0]) < 0) return -1;
  // The base part is initialised before the fields are set. Py_SETREF can be used below, without a
  // null test, because LS_new has already put None in both fields.
  if (destroyable::InitBase(&gD, self, nullptr) < 0) return -1;
  Self *s = AsLS(self);
  Py_SETREF(s->_fEngine, Py_NewRef(a[0]));
  // CheckEngine can let None through, but None has no location cache, so construction fails here
  // with the attribute error Python would raise.
  if (a[0] == Py_None) {
    NoneAttr("_fLocCache");
    return -1;
  }
  PyObject *cache = PyObject_GetAttr(a[0], S("_fLocCache"));
  if (!cache) return -1;
  if (CheckLocCache(cache) < 0) {
    Py_DECREF(cache);
    return -1;
  }
  // The reference returned by PyObject_GetAttr moves into the field, so it is not released here.
  // The cache is read once, and a later change of the engine's attribute is not seen.
  Py_SETREF(s->_fLocCache, cache);
  return 0;
}

// Both references are reported so that the collector can find cycles that run through the engine
// or the cache.
int LS_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(AsLS(self)->_fEngine);
  Py_VISIT(AsLS(self)->_fLocCache);
  return destroyable::TraverseBase(&gD, self, visit, arg);
}
// Puts None in the fields instead of null. That breaks the cycles just as well, and code that
// still reads the object sees the same state as after LS_new.
int LS_clear(PyObject *self) {
  Py_XSETREF(AsLS(self)->_fEngine, Py_NewRef(Py_None));
  Py_XSETREF(AsLS(self)->_fLocCache, Py_NewRef(Py_None));
  return destroyable::ClearBase(&gD, self);
}
void LS_dealloc(PyObject *self) {
  // The collector must stop tracking the object before its fields go, or a collection started by
  // one of the releases could visit it half taken apart.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(AsLS(self)->_fEngine);
  Py_CLEAR(AsLS(self)->_fLocCache);
  destroyable::DeallocBase(&gD, self);
}

PyObject *LS_reduce(PyObject *self, PyObject *) {
  Self *s = AsLS(self);
  // The order and number of these items are what PyRestoreCLiteralSupport checks and reads: two
  // flags as ints, then the engine and the cache. A change here needs the same change there.
  PyObject *state = Py_BuildValue("(iiOO)", s->base.fAlwaysDestroyOnMainThread, s->base.fDestroyed,
                                  OrNone(s->_fEngine), OrNone(s->_fLocCache));
  if (!state) return nullptr;
  PyObject *r = tvb::ReduceWith(gModule, "_RestoreCLiteralSupport", self, state);
  Py_DECREF(state);
  return r;
}

PyObject *Get_fEngine(PyObject *self, void *) { return Py_NewRef(OrNone(AsLS(self)->_fEngine)); }
PyObject *Get_fLocCache(PyObject *self, void *) { return Py_NewRef(OrNone(AsLS(self)->_fLocCache)); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef kMethods[] = {
    {"_AddResolvedsForLiteral", TVB_FAST(Py_AddResolvedsForLiteral), kFast,
     "_AddResolvedsForLiteral(resolved, cls_name, literal, loc, scope, ctx): adds the literal's builtins instance "
     "(and its specialised tuple or inferred dict single) to resolved."},
    {"_SpecializedTupleSingle", TVB_FAST(Py_SpecializedTupleSingle), kFast,
     "_SpecializedTupleSingle(literal, loc, scope, ctx) -> the specialised tuple instance of a tuple display, or "
     "None."},
    {"_HintForToks", TVB_FAST(Py_HintForToks), kFast,
     "_HintForToks(tok_list, tok_type_list, start_i, end_i, loc, scope, ctx) -> the hint of a token range."},
    {"_InferredHintForDict", TVB_FAST(Py_InferredHintForDict), kFast,
     "_InferredHintForDict(literal, loc, scope, ctx) -> the inferred dict hint single of a dict display, or None."},
    {"_HintSetToSingleHint", TVB_FAST(Py_HintSetToSingleHint), kFast,
     "_HintSetToSingleHint(hint_set) -> one hint for a set of hints."},
    {"_AddForSingleToken", TVB_FAST(Py_AddForSingleToken), kFast,
     "_AddForSingleToken(resolved, tok, loc, scope, ctx): adds what a one-token term is to resolved."},
    {"_AddResolvedsForLiteralSingle", TVB_FAST(Py_AddResolvedsForLiteralSingle), kFast,
     "_AddResolvedsForLiteralSingle(resolved, single, ctx): adds what a typed-literal single is to resolved."},
    {"_ClassNameForLiteral", TVB_FAST(Py_ClassNameForLiteral), kFast,
     "_ClassNameForLiteral(literal, initial_tok_type=-1) -> the builtins class scope name of a literal, or None."},
    {"__reduce__", LS_reduce, METH_NOARGS, nullptr},
    {nullptr}};

// There are no setters, so Python code can read the two fields but not replace them past the type
// checks in LS_init.
PyGetSetDef kGetSet[] = {{"_fEngine", Get_fEngine, nullptr, nullptr, nullptr},
                         {"_fLocCache", Get_fLocCache, nullptr, nullptr, nullptr},
                         {nullptr}};

}  // namespace

PyObject *PyRestoreCLiteralSupport(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls", "state", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_RestoreCLiteralSupport", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  // Subclasses are accepted, so an instance of a Python subclass is restored as its own class.
  if (!PyType_Check(a[0]) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(a[0]), &CLiteralSupport_Type)) {
    tvb::RaiseExpected("a CLiteralSupport class", a[0]);
    return nullptr;
  }
  PyObject *st = a[1];
  // The state comes from outside, so its shape is checked before the unchecked PyTuple_GET_ITEM
  // reads. The flags must be ints, which includes bool.
  if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 4 || !PyLong_Check(PyTuple_GET_ITEM(st, 0)) ||
      !PyLong_Check(PyTuple_GET_ITEM(st, 1))) {
    PyErr_SetString(PyExc_ValueError, "invalid state of CLiteralSupport");
    return nullptr;
  }
  // These are the checks LS_init makes, repeated because __init__ is not run here and the fields
  // are later cast to their C types.
  if (CheckEngine(PyTuple_GET_ITEM(st, 2)) < 0 || CheckLocCache(PyTuple_GET_ITEM(st, 3)) < 0) return nullptr;
  auto *cls = reinterpret_cast<PyTypeObject *>(a[0]);
  PyObject *empty = PyTuple_New(0);
  if (!empty) return nullptr;
  PyObject *o = cls->tp_new(cls, empty, nullptr);
  // Runs the base initialisation with no arguments. If tp_new failed, -1 leads to the same exit,
  // where Py_XDECREF accepts the null object.
  int rc = o ? destroyable::InitBase(&gD, o, empty) : -1;
  Py_DECREF(empty);
  if (rc < 0) {
    Py_XDECREF(o);
    return nullptr;
  }
  Self *s = AsLS(o);
  // The saved flags are written after InitBase so that they replace whatever it set.
  s->base.fAlwaysDestroyOnMainThread = PyObject_IsTrue(PyTuple_GET_ITEM(st, 0));
  s->base.fDestroyed = PyObject_IsTrue(PyTuple_GET_ITEM(st, 1));
  Py_XSETREF(s->_fEngine, Py_NewRef(PyTuple_GET_ITEM(st, 2)));
  Py_XSETREF(s->_fLocCache, Py_NewRef(PyTuple_GET_ITEM(st, 3)));
  return o;
}

void SetUpLiteralType() {
  // The base entries are copied from gD's table, so gD has to be loaded before this runs. The
  // entries of this class are then added behind them.
  gLiteralVtab.base = *gD.vtab;
  gLiteralVtab._AddResolvedsForLiteral = AddResolvedsForLiteral;
  gLiteralVtab._SpecializedTupleSingle = SpecializedTupleSingle;
  gLiteralVtab._HintForToks = HintForToks;
  gLiteralVtab._InferredHintForDict = InferredHintForDict;
  gLiteralVtab._HintSetToSingleHint = HintSetToSingleHint;
  gLiteralVtab._AddForSingleToken = AddForSingleToken;
  gLiteralVtab._AddResolvedsForLiteralSingle = AddResolvedsForLiteralSingle;
  gLiteralVtab._ClassNameForLiteral = ClassNameForLiteral;

  PyTypeObject &t = CLiteralSupport_Type;
  // The base type is known only at run time, through gD, which is why the slots are assigned here
  // and not in the static initialiser.
  t.tp_base = gD.type;
  // BASETYPE allows the Python subclasses whose redefinitions Override looks for. HAVE_GC goes
  // together with the traverse and clear slots below and with the untracking in LS_dealloc.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "CLiteralSupport(engine): the engine's support for literal expressions.";
  t.tp_new = LS_new;
  t.tp_init = LS_init;
  t.tp_traverse = LS_traverse;
  t.tp_clear = LS_clear;
  t.tp_dealloc = LS_dealloc;
  t.tp_methods = kMethods;
  t.tp_getset = kGetSet;
}

}  // namespace constfinder
