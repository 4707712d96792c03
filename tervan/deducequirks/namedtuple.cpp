// The named-tuple handler and the argument parser it uses.
#include "tervan/deducequirks/dq_internal.h"

namespace deducequirks {

static inline _CHandler *AsH(PyObject *o) { return reinterpret_cast<_CHandler *>(o); }
static inline CNamedTupleDefn *AsDefn(PyObject *o) { return reinterpret_cast<CNamedTupleDefn *>(o); }

// NonNestedSplit of text between start and end (end < 0 counts from the end).
static PyObject *SplitAt(PyObject *text, PyObject *sep, Py_ssize_t start, Py_ssize_t end, bool strip) {
  Ref st(PyLong_FromSsize_t(start)), en(PyLong_FromSsize_t(end));
  if (!st || !en) return nullptr;
  PyObject *r = NF("NonNestedSplit", text, sep, st.get(), en.get(), strip ? Py_True : Py_False);
  if (r && !PyList_Check(r)) {
    tvb::RaiseExpected("list", r);
    Py_CLEAR(r);
  }
  return r;
}
static Py_ssize_t Utf8Len(PyObject *text) {
  if (PyBytes_Check(text)) return PyBytes_GET_SIZE(text);
  Py_ssize_t n = 0;
  if (!PyUnicode_AsUTF8AndSize(text, &n)) return -1;
  return n;
}
// Index of sep in the whole text at depth 0 outside string literals, or -1; -2 on error.
static Py_ssize_t FindWhole(PyObject *text, const char *sep) {
  Py_ssize_t n = Utf8Len(text);
  if (n < 0) return -2;
  Ref st(PyLong_FromLong(0)), en(PyLong_FromSsize_t(n));
  if (!st || !en) return -2;
  Ref r(NF("NonNestedFind", text, S(sep), st.get(), en.get()));
  if (!r) return -2;
  Py_ssize_t at = PyLong_AsSsize_t(r.get());
  return (at == -1 && PyErr_Occurred()) ? -2 : at;
}
static PyObject *Strip(PyObject *s) { return Meth(s, "strip"); }

// The value of a string literal as str, or None.
static PyObject *LiteralStr(PyObject *text) {
  PyObject *v = NF("ObjectForStringLiteral", text);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return None();
  }
  if (v == Py_None || PyUnicode_Check(v)) return v;
  if (PyBytes_Check(v)) {
    PyObject *s = AsStr(v);
    Py_DECREF(v);
    return s;
  }
  Py_DECREF(v);
  return None();
}

static bool IsOpen(Py_UCS4 c) { return c == '(' || c == '['; }
static bool IsClose(Py_UCS4 c) { return c == ')' || c == ']'; }

static PyObject *NewDefn(PyObject *loc, PyObject *cls_name, PyObject *names, PyObject *hints) {
  return Call(reinterpret_cast<PyObject *>(&DefnType), loc, cls_name, names, hints);
}

static int SingleKind(PyObject *single, long *kind) {
  Ref k(PyObject_GetAttrString(single, "kind"));
  if (!k) return -1;
  *kind = PyLong_Check(k.get()) ? PyLong_AsLong(k.get()) : -1;
  return (*kind == -1 && PyErr_Occurred()) ? -1 : 0;
}

static int IsTypingLocOf(_CHandler *self, PyObject *obj_with_loc) {
  if (NotNone(self->_fLocCache, "IsTypingLoc") < 0) return -1;
  Ref loc(PyObject_GetAttrString(obj_with_loc, "loc"));
  if (!loc) return -1;
  return Truth(Meth(self->_fLocCache, "IsTypingLoc", loc.get()));
}

// ---------------------------------------------------------------------------
// Recognition

static int NT_IsTypingNamedTuple(_CHandler *self, PyObject *single, int generic_ok, int specialized_ok, int) {
  int t = IsTypingLocOf(self, single);
  if (t <= 0) return t < 0 ? -2 : 0;
  long kind;
  if (SingleKind(single, &kind) < 0) return -2;
  if (kind != g.kClassKind && kind != g.kFunctionKind) return 0;
  Ref name(Meth(single, "GetDefinedScopeName"));
  if (!name) return -2;
  if (!PyUnicode_Check(name.get())) return 0;
  if (generic_ok && PyUnicode_CompareWithASCIIString(name.get(), "NamedTuple|0|") == 0) return 1;
  if (specialized_ok) return StartsWith(name.get(), "NamedTuple|0|[") ? 1 : 0;
  return 0;
}

static int NT_IsTypingNamedTupleInstance(_CHandler *self, PyObject *single, int) {
  int t = IsTypingLocOf(self, single);
  if (t <= 0) return t < 0 ? -2 : 0;
  if ((t = Truth(Meth(single, "IsInstance"))) <= 0) return t < 0 ? -2 : 0;
  t = Truth(Meth(single, "ClassNameMatches", S("NamedTuple")));
  return t < 0 ? -2 : t;
}

// ---------------------------------------------------------------------------
// Definitions

static PyObject *AddFieldFromHintArg(PyObject *field_arg, PyObject *names, PyObject *hints) {
  Ref arg(AsStr(field_arg));
  if (!arg) return nullptr;
  if (PyUnicode_GET_LENGTH(arg.get()) == 0) return None();
  Ref name_text, hint(None());
  if (IsOpen(FirstChar(arg.get()))) {
    Ref parts(SplitAt(arg.get(), S(","), 1, -1, true));
    if (!parts) return nullptr;
    if (PyList_GET_SIZE(parts.get()) == 0) return None();
    name_text = NewRef(PyList_GET_ITEM(parts.get(), 0));
    if (PyList_GET_SIZE(parts.get()) > 1 && !(hint = AsStr(PyList_GET_ITEM(parts.get(), 1)))) return nullptr;
  } else {
    name_text = NewRef(arg.get());
  }
  Ref name(LiteralStr(name_text.get()));
  if (!name || PyList_Append(names, name.get()) < 0 || PyList_Append(hints, hint.get()) < 0) return nullptr;
  return None();
}

static PyObject *NT_GetDefnFromTypingNamedTupleTrailer(_CHandler *self, PyObject *trailer, PyObject *loc,
                                                       PyObject *scope, int) {
  if (!PyUnicode_Check(trailer)) {
    tvb::RaiseExpected("unicode", trailer);
    return nullptr;
  }
  if (!IsOpen(FirstChar(trailer)) || !IsClose(LastChar(trailer))) return None();
  Ref args(SplitAt(trailer, S(","), 1, -1, true));
  if (!args) return nullptr;
  Py_ssize_t nargs = PyList_GET_SIZE(args.get());
  if (nargs < 2) return None();
  Ref names(PyList_New(0)), hints(PyList_New(0));
  if (!names || !hints) return nullptr;
  PyObject *second = PyList_GET_ITEM(args.get(), 1);
  if (!PyUnicode_Check(second) || PyUnicode_GET_LENGTH(second) == 0) return None();
  Py_ssize_t eq = FindWhole(second, "=");
  if (eq == -2) return nullptr;
  if (eq < 0) {
    if (!IsOpen(FirstChar(second)) || !IsClose(LastChar(second))) return None();
    Ref fields(SplitAt(second, S(","), 1, -1, true));
    if (!fields) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.get()); i++) {
      Ref r(Meth(reinterpret_cast<PyObject *>(self), "_AddFieldFromHintArg", PyList_GET_ITEM(fields.get(), i),
                 names.get(), hints.get()));
      if (!r) return nullptr;
    }
  } else {
    for (Py_ssize_t i = 1; i < nargs; i++) {
      PyObject *a = PyList_GET_ITEM(args.get(), i);
      Py_ssize_t n = Utf8Len(a);
      if (n < 0) return nullptr;
      Ref parts(SplitAt(a, S("="), 0, n, false));
      if (!parts) return nullptr;
      if (PyList_GET_SIZE(parts.get()) != 2) continue;
      Ref k0(Strip(PyList_GET_ITEM(parts.get(), 0))), k1(Strip(PyList_GET_ITEM(parts.get(), 1)));
      if (!k0 || !k1) return nullptr;
      Ref s0(AsStr(k0.get())), s1(AsStr(k1.get()));
      if (!s0 || !s1 || PyList_Append(names.get(), s0.get()) < 0 || PyList_Append(hints.get(), s1.get()) < 0)
        return nullptr;
    }
  }
  Ref fs(NF("FullyScopedName", loc, scope, PyList_GET_ITEM(args.get(), 0)));
  if (!fs) return nullptr;
  if (NotNone(self->_fEngine, "_UnwrapTermAndPopPrefixes") < 0) return nullptr;
  Ref term(Meth(self->_fEngine, "_UnwrapTermAndPopPrefixes", fs.get()));
  if (!term) return nullptr;
  Ref tname(PyObject_GetAttrString(term.get(), "name"));
  Ref tscope(tname ? PyObject_GetAttrString(term.get(), "scope_name") : nullptr);
  Ref tloc(tscope ? PyObject_GetAttrString(term.get(), "loc") : nullptr);
  if (!tloc) return nullptr;
  Ref value(LiteralStr(tname.get()));
  if (!value) return nullptr;
  if (value.get() == Py_None) return None();  // the name is no string literal
  Ref cls_name(NF("JoinTwoScopeNames", tscope.get(), value.get()));
  if (!cls_name) return nullptr;
  return NewDefn(tloc.get(), cls_name.get(), names.get(), hints.get());
}

static PyObject *NT_GetSpecializedClassName(_CHandler *self, PyObject *nt_defn, PyObject *ctx, int) {
  if (!PyObject_TypeCheck(nt_defn, &DefnType)) {
    tvb::RaiseExpected("CNamedTupleDefn", nt_defn);
    return nullptr;
  }
  CNamedTupleDefn *d = AsDefn(nt_defn);
  PyObject *cls_name = d->cls_name;
  Ref parent, leaf;
  if (PyUnicode_Check(cls_name)) {
    if (!(parent = NF("ParentScopeName", cls_name))) return nullptr;
    Py_ssize_t plen = PyUnicode_Check(parent.get()) ? PyUnicode_GET_LENGTH(parent.get()) : 0;
    Py_ssize_t n = PyUnicode_GET_LENGTH(cls_name);
    // The leaf after the parent's "." (the parent is written as the scope prefix).
    if (plen > 0 && plen < n && PyUnicode_READ_CHAR(cls_name, plen) == '.')
      leaf = PyUnicode_Substring(cls_name, plen + 1, n);
    else
      leaf = NewRef(cls_name);
    if (!leaf) return nullptr;
  } else {
    parent = NewRef(g.kModuleScopeName);
    leaf = NewRef(cls_name);
  }
  Ref quoted(PyObject_Repr(leaf.get()));
  Ref qb(quoted ? AsUtf8(quoted.get()) : nullptr);
  Ref prefixed(qb ? NF("PrefixWithLocationAndScope", qb.get(), d->loc, parent.get()) : nullptr);
  Ref f(prefixed ? AsStr(prefixed.get()) : nullptr);
  if (!f) return nullptr;
  Ref pairs(PyList_New(0));
  if (!pairs) return nullptr;
  Ref names_keep(NewRef(d->field_name_list)), hints_keep(NewRef(d->field_hint_list));
  PyObject *names = names_keep.get(), *hints = hints_keep.get();
  if (names != Py_None) {
    // A hint is read where the definition writes it, as the class name is:
    // a class of that module (a field of type Leaf) is no name of typing's.
    Ref where(NewRef(d->loc));
    Ref where_scope(NewRef(parent && PyUnicode_Check(parent.get()) ? parent.get() : g.kModuleScopeName));
    Py_ssize_t nh = hints != Py_None ? PyList_GET_SIZE(hints) : 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); i++) {
      Ref name_ref(NewRef(PyList_GET_ITEM(names, i)));
      Ref qn(PyObject_Repr(name_ref.get()));
      if (!qn) return nullptr;
      nh = hints != Py_None ? PyList_GET_SIZE(hints) : 0;
      Ref hint_ref(NewRef(i < nh ? PyList_GET_ITEM(hints, i) : Py_None));
      PyObject *hint = hint_ref.get();
      Ref h;
      if (hint == Py_None) {
        h = PyUnicode_FromString("");
      } else {
        if (NotNone(self->_fTypingSupport, "_HintTextForLocation") < 0) return nullptr;
        auto *ts = Ts(self);
        h = deducecore::TypingVtab(ts)->_HintTextForLocation(ts, hint, where.get(), where_scope.get(), ctx, 0);
        if (h && !PyUnicode_Check(h.get())) h = AsStr(h.get());
      }
      if (!h) return nullptr;
      if (tvb::AppendNew(pairs.get(), PyUnicode_FromFormat("(%U,%U)", qn.get(), h.get())) < 0) return nullptr;
    }
  }
  Ref joined(PyUnicode_Join(S(","), pairs.get()));
  if (!joined) return nullptr;
  return PyUnicode_FromFormat("NamedTuple|0|[(%U),[%U]]", f.get(), joined.get());
}

static PyObject *NT_GetDefnFromSpecializedClsSingle(_CHandler *self, PyObject *single, int) {
  int t = Truth(Meth(single, "IsTypeHint"));
  if (t < 0) return nullptr;
  Ref loc(PyObject_GetAttrString(single, "loc"));
  Ref scope(loc ? PyObject_GetAttrString(single, "scope_name") : nullptr);
  if (!scope) return nullptr;
  if (t) {
    Ref hb(Meth(single, "GetTypeHintBytes"));
    if (!hb) return nullptr;
    if (!PyBytes_Check(hb.get())) return None();
    Ref rest(NewRef(hb.get()));
    Py_ssize_t pl = PyBytes_GET_SIZE(g.kTypingModuleSymbolDot);
    if (PyBytes_GET_SIZE(hb.get()) >= pl &&
        memcmp(PyBytes_AS_STRING(hb.get()), PyBytes_AS_STRING(g.kTypingModuleSymbolDot), pl) == 0)
      rest = PyBytes_FromStringAndSize(PyBytes_AS_STRING(hb.get()) + pl, PyBytes_GET_SIZE(hb.get()) - pl);
    Ref text(rest ? AsStr(rest.get()) : nullptr);
    if (!text) return nullptr;
    Ref pieces(NF("SplitTrailers", text.get()));
    if (!pieces) return nullptr;
    if (pieces.get() == Py_None || !PyList_Check(pieces.get())) return None();
    Py_ssize_t n = PyList_GET_SIZE(pieces.get());
    for (Py_ssize_t i = 0; i + 1 < n; i++) {
      if (!StartsWith(PyList_GET_ITEM(pieces.get(), i), "NamedTuple")) continue;
      PyObject *tr = PyList_GET_ITEM(pieces.get(), i + 1);
      if (!PyUnicode_Check(tr) || FirstChar(tr) != '(' || LastChar(tr) != ')') return None();
      return NT_GetDefnFromTypingNamedTupleTrailer(self, tr, loc.get(), scope.get(), 0);
    }
    return None();
  }
  int is_cls = Truth(Meth(single, "IsClass"));
  if (is_cls < 0) return nullptr;
  if (!is_cls) {
    int is_inst = Truth(Meth(single, "IsInstance"));
    if (is_inst <= 0) return is_inst < 0 ? nullptr : None();
  }
  long kind;
  if (SingleKind(single, &kind) < 0) return nullptr;
  Ref cls(kind == g.kClassKind ? Meth(single, "GetDefinedScopeName") : Meth(single, "GetClassNameOfInstance"));
  if (!cls) return nullptr;
  if (cls.get() == Py_None) return None();
  Ref split(NF("SplitScopeNameFromSuffixes", cls.get()));
  if (!split) return nullptr;
  if (!PyTuple_Check(split.get()) || PyTuple_GET_SIZE(split.get()) != 3) return None();
  PyObject *subs = PyTuple_GET_ITEM(split.get(), 2);
  if (subs == Py_None) return None();
  return NT_GetDefnFromTypingNamedTupleTrailer(self, subs, loc.get(), scope.get(), 0);
}

static PyObject *NT_GetDefnFromSubclass(_CHandler *self, PyObject *single, PyObject *ctx, int) {
  Ref cls;
  int t = Truth(Meth(single, "IsInstance"));
  if (t < 0) return nullptr;
  if (t) {
    cls = Meth(single, "GetClassNameOfInstance");
  } else {
    if ((t = Truth(Meth(single, "IsClass"))) <= 0) return t < 0 ? nullptr : None();
    cls = Meth(single, "GetDefinedScopeName");
  }
  if (!cls) return nullptr;
  if (cls.get() == Py_None) return None();
  Ref loc(PyObject_GetAttrString(single, "loc"));
  if (!loc) return nullptr;
  if (NotNone(self->_fTypingSupport, "GetClassDetailsByName") < 0) return nullptr;
  auto *ts = Ts(self);
  Ref details(deducecore::TypingVtab(ts)->GetClassDetailsByName(ts, loc.get(), cls.get(), ctx, 0));
  if (!details) return nullptr;
  if (details.get() == Py_None) return None();
  if (!PyObject_TypeCheck(details.get(), g.dc.classDetailsType)) {
    tvb::RaiseExpected("CClassDetails", details.get());
    return nullptr;
  }
  PyObject *bases = reinterpret_cast<deducecore::CClassDetails *>(details.get())->fBaseDetailsList;
  if (!bases || bases == Py_None) return None();
  bool found = false;
  {
    Ref it(PyObject_GetIter(bases));
    if (!it) return nullptr;
    while (PyObject *b = PyIter_Next(it.get())) {
      Ref base(b);
      if (b == Py_None) continue;
      if (!PyObject_TypeCheck(b, g.dc.classDetailsType)) {
        tvb::RaiseExpected("CClassDetails", b);
        return nullptr;
      }
      auto *bd = reinterpret_cast<deducecore::CClassDetails *>(b);
      if (!PyUnicode_Check(bd->fDefinedScopeName) ||
          PyUnicode_CompareWithASCIIString(bd->fDefinedScopeName, "NamedTuple|0|") != 0)
        continue;
      int typing = IsTypingLocOf(self, bd->fPrimarySingle);
      if (typing < 0) return nullptr;
      if (typing) {
        found = true;
        break;
      }
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (!found) return None();
  if (NotNone(self->_fEngine, "GetBlockFact") < 0) return nullptr;
  deducecore::CtxOpt opt{1, ctx};
  Ref rec(deducecore::CoreVtab(Eng(self))->GetBlockFact(Eng(self), loc.get(), cls.get(), 0, &opt));
  if (!rec) return nullptr;
  if (rec.get() == Py_None) return None();
  Ref equivs(PyObject_GetAttrString(rec.get(), "type_equivs"));
  if (!equivs) return nullptr;
  Ref triples(PyList_New(0));
  if (!triples) return nullptr;
  if (equivs.get() != Py_None) {
    Ref items(PyMapping_Items(equivs.get()));
    if (!items) return nullptr;
    Ref semi(PyBytes_FromString(";"));
    if (!semi) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
      PyObject *item = PyList_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
      PyObject *name = PyTuple_GET_ITEM(item, 0), *ib = PyTuple_GET_ITEM(item, 1);
      if (!PyBytes_Check(ib)) continue;
      Ref st(PyLong_FromLong(0)), en(PyLong_FromSsize_t(PyBytes_GET_SIZE(ib)));
      if (!st || !en) return nullptr;
      Ref at(NF("NonNestedFindBytes", ib, g.kSetTypeHintPrefix, st.get(), en.get()));
      if (!at) return nullptr;
      if (PyLong_AsSsize_t(at.get()) < 0) {
        if (PyErr_Occurred()) return nullptr;
        continue;
      }
      Ref parts(SplitAt(ib, semi.get(), 0, PyBytes_GET_SIZE(ib), false));
      if (!parts) return nullptr;
      Ref hint, index;
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(parts.get()); j++) {
        PyObject *p = PyList_GET_ITEM(parts.get(), j);
        if (!PyBytes_Check(p)) continue;
        const char *s = PyBytes_AS_STRING(p);
        Py_ssize_t n = PyBytes_GET_SIZE(p);
        long kind = (n >= 2 && s[0] == ':') ? (unsigned char)s[1] : g.kPlainEquivKind;
        if (kind == g.kTypeHintKind) {
          Ref raw(PyBytes_FromStringAndSize(s + g.kPrefixLen, n - g.kPrefixLen));
          if (!raw || !(hint = AsStr(raw.get()))) return nullptr;
        } else if (kind == g.kSetTypeHintKind) {
          if (!(index = NF("GetLogicalIndexFromInfoBytes", p))) return nullptr;
        }
      }
      if (!hint || !index || hint.get() == Py_None || index.get() == Py_None) continue;
      Ref sname(AsStr(name));
      if (!sname) return nullptr;
      if (tvb::AppendNew(triples.get(), PyTuple_Pack(3, index.get(), sname.get(), hint.get())) < 0) return nullptr;
    }
  }
  // Stable sort by index: sort on (index, position).
  Py_ssize_t n = PyList_GET_SIZE(triples.get());
  Ref keyed(PyList_New(n));
  if (!keyed) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *tr = PyList_GET_ITEM(triples.get(), i);
    PyObject *k = Py_BuildValue("(OnO)", PyTuple_GET_ITEM(tr, 0), i, tr);
    if (!k) return nullptr;
    PyList_SET_ITEM(keyed.get(), i, k);
  }
  if (PyList_Sort(keyed.get()) < 0) return nullptr;
  Ref names(PyList_New(0)), hints(PyList_New(0));
  if (!names || !hints) return nullptr;
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *tr = PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), i), 2);
    if (PyList_Append(names.get(), PyTuple_GET_ITEM(tr, 1)) < 0 ||
        PyList_Append(hints.get(), PyTuple_GET_ITEM(tr, 2)) < 0)
      return nullptr;
  }
  return NewDefn(loc.get(), cls.get(), names.get(), hints.get());
}

static PyObject *ValueFinder(_CHandler *self, const char *what) {
  if (NotNone(self->_fEngine, "fValueFinder") < 0) return nullptr;
  PyObject *f = Eng(self)->fValueFinder;
  if (NotNone(f, what) < 0) return nullptr;
  return f;
}

static PyObject *NT_FindNameListFromNode(_CHandler *self, PyObject *node, PyObject *loc, PyObject *scope,
                                         PyObject *ctx, int) {
  PyObject *finder = ValueFinder(self, "FindValuesFromNode");
  if (!finder) return nullptr;
  Ref values(Meth(finder, "FindValuesFromNode", node, loc, scope, ctx));
  if (!values) return nullptr;
  Ref seq(PySequence_List(values.get()));
  if (!seq) return nullptr;
  if (PyList_GET_SIZE(seq.get()) != 1) return None();
  PyObject *v = PyList_GET_ITEM(seq.get(), 0);
  if (PyUnicode_Check(v) || PyBytes_Check(v)) {
    Ref s(AsStr(v));
    if (!s) return nullptr;
    bool comma = PyUnicode_FindChar(s.get(), ',', 0, PyUnicode_GET_LENGTH(s.get()), 1) >= 0;
    Ref pieces(PyUnicode_Split(s.get(), S(comma ? "," : " "), -1));
    Ref out(pieces ? PyList_New(0) : nullptr);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); i++) {
      Ref p(Strip(PyList_GET_ITEM(pieces.get(), i)));
      if (!p) return nullptr;
      if (PyUnicode_GET_LENGTH(p.get()) && PyList_Append(out.get(), p.get()) < 0) return nullptr;
    }
    return out.release();
  }
  // A sequence of str / bytes items, taken as it is.
  Ref it(PyObject_GetIter(v));
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    return None();
  }
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  while (PyObject *item = PyIter_Next(it.get())) {
    Ref keep(item);
    if (!PyUnicode_Check(item) && !PyBytes_Check(item)) return None();
    if (PyList_Append(out.get(), item) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

static PyObject *NT_GetDefnFromCollectionsFunctionCall(_CHandler *self, PyObject *trailer, PyObject *ctx, int) {
  if (!PyUnicode_Check(trailer)) {
    tvb::RaiseExpected("unicode", trailer);
    return nullptr;
  }
  Py_ssize_t n = PyUnicode_GET_LENGTH(trailer);
  Ref inner(PyUnicode_Substring(trailer, n ? 1 : 0, n > 1 ? n - 1 : n));
  Ref decoded(inner ? NF("DecodeStringLiteral", inner.get()) : nullptr);
  Ref text(decoded ? AsStr(decoded.get()) : nullptr);
  if (!text) return nullptr;
  Ref args(ParseArgsToNodes(text.get(), 0));
  if (!args) return nullptr;
  if (args.get() == Py_None || PyList_GET_SIZE(args.get()) < 2) return None();
  Ref whole(WholeExpr(ctx));
  if (!whole) return nullptr;
  Ref loc(PyObject_GetAttrString(whole.get(), "loc"));
  Ref scope(loc ? PyObject_GetAttrString(whole.get(), "scope_name") : nullptr);
  Ref v0(scope ? PyObject_GetAttrString(PyList_GET_ITEM(args.get(), 0), "value") : nullptr);
  if (!v0) return nullptr;
  PyObject *finder = ValueFinder(self, "FindValuesFromNode");
  if (!finder) return nullptr;
  Ref values(Meth(finder, "FindValuesFromNode", v0.get(), loc.get(), scope.get(), ctx));
  Ref seq(values ? PySequence_List(values.get()) : nullptr);
  if (!seq) return nullptr;
  if (PyList_GET_SIZE(seq.get()) != 1 || !PyUnicode_Check(PyList_GET_ITEM(seq.get(), 0))) return None();
  Ref v1(PyObject_GetAttrString(PyList_GET_ITEM(args.get(), 1), "value"));
  if (!v1) return nullptr;
  Ref names(NT_FindNameListFromNode(self, v1.get(), loc.get(), scope.get(), ctx, 0));
  if (!names) return nullptr;
  if (names.get() == Py_None) return None();
  Ref hints(PyList_New(0));
  if (!hints) return nullptr;
  return NewDefn(loc.get(), PyList_GET_ITEM(seq.get(), 0), names.get(), hints.get());
}

static PyObject *NT_ResolveCollectionsFunctionCall(_CHandler *self, PyObject *call_info, PyObject *trailer,
                                                   PyObject *ctx, int) {
  Ref dsn(Meth(call_info, "GetDefinedScopeName"));
  if (!dsn) return nullptr;
  if (!StartsWith(dsn.get(), "namedtuple|")) return None();
  Ref scope(PyObject_GetAttrString(call_info, "scope_name"));
  if (!scope) return nullptr;
  Py_ssize_t slen = PyObject_Length(scope.get());
  if (slen < 0) return nullptr;
  if (slen != 0) return None();
  PyObject *lc = self->_fLocCache;
  if (NotNone(lc, "IsStdlibModule") < 0) return nullptr;
  Ref loc(PyObject_GetAttrString(call_info, "loc"));
  if (!loc) return nullptr;
  int t = Truth(Meth(lc, "IsStdlibModule", loc.get()));
  if (t <= 0) return t < 0 ? nullptr : None();
  Ref imp(Meth(lc, "GetImportNameForLoc", loc.get()));
  if (!imp) return nullptr;
  if (!PyUnicode_Check(imp.get()) || (PyUnicode_CompareWithASCIIString(imp.get(), "collections") != 0 &&
                                      PyUnicode_CompareWithASCIIString(imp.get(), "collections.__init__") != 0))
    return None();
  Ref defn(NT_GetDefnFromCollectionsFunctionCall(self, trailer, ctx, 0));
  if (!defn) return nullptr;
  if (defn.get() == Py_None) return PySet_New(nullptr);
  Ref name(NT_GetSpecializedClassName(self, defn.get(), ctx, 0));
  if (!name) return nullptr;
  if (name.get() == Py_None) return PySet_New(nullptr);
  Ref pyi(Meth(lc, "GetTypingPyiLoc"));
  Ref cls(pyi ? NF("CreateSingleResolvedForClass", pyi.get(), name.get()) : nullptr);
  if (!cls) return nullptr;
  return PySet_New(Ref(PyTuple_Pack(1, cls.get())).get());
}

// ---------------------------------------------------------------------------
// Resolution

static PyObject *NT_ResolveField(_CHandler *self, PyObject *nt_defn, PyObject *trailer, PyObject *ctx, int) {
  if (!PyObject_TypeCheck(nt_defn, &DefnType)) {
    tvb::RaiseExpected("CNamedTupleDefn", nt_defn);
    return nullptr;
  }
  if (!PyUnicode_Check(trailer)) {
    tvb::RaiseExpected("unicode", trailer);
    return nullptr;
  }
  CNamedTupleDefn *d = AsDefn(nt_defn);
  Ref keep_names(NewRef(d->field_name_list)), keep_hints(NewRef(d->field_hint_list));
  Ref keep_loc(NewRef(d->loc)), keep_cls(NewRef(d->cls_name));
  PyObject *names = keep_names.get();
  if (!PyList_Check(names)) return None();
  Py_ssize_t n = PyUnicode_GET_LENGTH(trailer), index = -1;
  Py_UCS4 first = FirstChar(trailer);
  if (first == '.') {
    Ref name(PyUnicode_Substring(trailer, 1, n));
    if (!name) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names) && index < 0; i++) {
      Ref item(NewRef(PyList_GET_ITEM(names, i)));
      int eq = PyObject_RichCompareBool(item.get(), name.get(), Py_EQ);
      if (eq < 0) return nullptr;
      if (eq) index = i;
    }
    if (index < 0) return None();
  } else if (first == '[' && n >= 2 && LastChar(trailer) == ']') {
    Ref inner(PyUnicode_Substring(trailer, 1, n - 1));
    if (!inner) return nullptr;
    Ref num(PyLong_FromUnicodeObject(inner.get(), 10));
    if (!num) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
      PyErr_Clear();
      return None();
    }
    index = PyLong_AsSsize_t(num.get());
    if (index == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return None();
    }
    if (index < 0 || index >= PyList_GET_SIZE(names) || PyList_GET_ITEM(names, index) == Py_None) return None();
  } else {
    return None();
  }
  PyObject *hints = keep_hints.get();
  Ref hint_ref(NewRef((PyList_Check(hints) && index < PyList_GET_SIZE(hints)) ? PyList_GET_ITEM(hints, index)
                                                                               : Py_None));
  PyObject *hint = hint_ref.get();
  if (hint != Py_None && !(PyUnicode_Check(hint) && PyUnicode_CompareWithASCIIString(hint, "None") == 0)) {
    Ref hb(AsUtf8(hint));
    Ref ib(hb ? PyNumber_Add(g.kInferredTypeHintPrefix, hb.get()) : nullptr);
    Ref single(ib ? NF("SingleResolvedInfo", ib.get(), keep_loc.get(), keep_cls.get(), Py_None) : nullptr);
    if (!single) return nullptr;
    return PySet_New(Ref(PyTuple_Pack(1, single.get())).get());
  }
  Ref idx(PyLong_FromSsize_t(index));
  Ref arg(idx ? NF("BuildArgInfo", idx.get(), keep_cls.get()) : nullptr);
  Ref sarg(arg ? AsStr(arg.get()) : nullptr);
  Ref fs(sarg ? NF("FullyScopedName", keep_loc.get(), keep_cls.get(), sarg.get()) : nullptr);
  if (!fs) return nullptr;
  return EngResolve(self, fs.get(), ctx);
}

static PyObject *NT_ResolveCall(_CHandler *self, PyObject *left, PyObject *trailer, PyObject *ctx, int) {
  Ref taken, result;
  bool plain = false;
  if (WalkSet(left, [&](PyObject *single) -> int {
        int t = NT_IsTypingNamedTuple(self, single, 1, 1, 0);
        if (t == -2) return -1;
        if (t) {
          if (Take(taken, single) < 0) return -1;
          Ref name(Meth(single, "GetDefinedScopeName"));
          if (!name) return -1;
          if (PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "NamedTuple|0|") == 0) {
            plain = true;
            return 0;
          }
          int is_cls = Truth(Meth(single, "IsClass"));
          if (is_cls <= 0) return is_cls;
          Ref loc(PyObject_GetAttrString(single, "loc"));
          Ref inst(loc ? NF("CreateSingleResolvedForInstance", loc.get(), name.get()) : nullptr);
          return inst ? AddTo(result, inst.get()) : -1;
        }
        long kind;
        if (SingleKind(single, &kind) < 0) return -1;
        if (kind != g.kFunctionKind) return 0;
        Ref ib(PyObject_GetAttrString(single, "ibytes"));
        if (!ib) return -1;
        if (!PyBytes_Check(ib.get())) return 0;
        const char *s = PyBytes_AS_STRING(ib.get());
        Py_ssize_t n = PyBytes_GET_SIZE(ib.get());
        static const char kNt[] = "namedtuple|";
        if (n < g.kPrefixLen + (Py_ssize_t)strlen(kNt) || memcmp(s + g.kPrefixLen, kNt, strlen(kNt)) != 0) return 0;
        Ref ans(NT_ResolveCollectionsFunctionCall(self, single, trailer, ctx, 0));
        if (!ans) return -1;
        if (ans.get() == Py_None) return 0;
        if (Take(taken, single) < 0) return -1;
        return UpdateTo(result, ans.get());
      }) < 0)
    return nullptr;
  if (plain && ctx != Py_None) {
    Ref whole(PyObject_GetAttrString(ctx, "fWholeExpr"));
    if (!whole) return nullptr;
    if (whole.get() != Py_None) {
      Ref loc(PyObject_GetAttrString(whole.get(), "loc"));
      Ref scope(loc ? PyObject_GetAttrString(whole.get(), "scope_name") : nullptr);
      if (!scope) return nullptr;
      Ref defn(NT_GetDefnFromTypingNamedTupleTrailer(self, trailer, loc.get(), scope.get(), 0));
      if (!defn) return nullptr;
      if (defn.get() != Py_None) {
        Ref name(NT_GetSpecializedClassName(self, defn.get(), ctx, 0));
        if (!name) return nullptr;
        if (NotNone(self->_fLocCache, "GetTypingPyiLoc") < 0) return nullptr;
        Ref pyi(Meth(self->_fLocCache, "GetTypingPyiLoc"));
        Ref cls(pyi ? NF("CreateSingleResolvedForClass", pyi.get(), name.get()) : nullptr);
        if (!cls || AddTo(result, cls.get()) < 0) return nullptr;
      }
    }
  }
  if (RemoveTaken(left, taken) < 0) return nullptr;
  return result ? result.release() : None();
}

static PyObject *NT_ResolveGetAttr(_CHandler *self, PyObject *left, PyObject *trailer, PyObject *ctx, int) {
  Ref taken, result;
  if (WalkSet(left, [&](PyObject *single) -> int {
        Ref defn;
        int t = NT_IsTypingNamedTupleInstance(self, single, 0);
        if (t == -2) return -1;
        if (t) {
          defn = NT_GetDefnFromSpecializedClsSingle(self, single, 0);
        } else {
          int inst = Truth(Meth(single, "IsInstance"));
          if (inst <= 0) return inst;
          defn = NT_GetDefnFromSubclass(self, single, ctx, 0);
        }
        if (!defn) return -1;
        if (defn.get() == Py_None) return 0;
        if (Take(taken, single) < 0) return -1;
        Ref ans(NT_ResolveField(self, defn.get(), trailer, ctx, 0));
        if (!ans) return -1;
        return ans.get() == Py_None ? 0 : UpdateTo(result, ans.get());
      }) < 0)
    return nullptr;
  if (RemoveTaken(left, taken) < 0) return nullptr;
  return result ? result.release() : None();
}

static PyObject *NT_AddCompletions(_CHandler *self, PyObject *resolved, PyObject *builder, PyObject *ctx, int) {
  Ref taken;
  if (WalkSet(resolved, [&](PyObject *single) -> int {
        Ref defn;
        int t = NT_IsTypingNamedTupleInstance(self, single, 0);
        if (t == 0) t = NT_IsTypingNamedTuple(self, single, 0, 1, 0);
        if (t == -2) return -1;
        // A class statement deriving from NamedTuple has a body of its own,
        // whose names the builder still offers: only typing's NamedTuple
        // classes and their instances are taken from the set.
        const bool own_body = !t;
        if (t) {
          defn = NT_GetDefnFromSpecializedClsSingle(self, single, 0);
        } else {
          int is_cls = Truth(Meth(single, "IsClass"));
          if (is_cls <= 0) return is_cls;
          if (NotNone(builder, "_fForAttrib") < 0) return -1;
          int for_attrib = Truth(PyObject_GetAttrString(builder, "_fForAttrib"));
          if (for_attrib <= 0) return for_attrib;
          defn = NT_GetDefnFromSubclass(self, single, ctx, 0);
        }
        if (!defn) return -1;
        if (defn.get() == Py_None) return 0;
        if (!own_body && Take(taken, single) < 0) return -1;
        if (NotNone(builder, "_AddFullyScopedToDicts") < 0) return -1;
        int inst = Truth(Meth(single, "IsInstance"));
        if (inst < 0) return -1;
        CNamedTupleDefn *d = AsDefn(defn.get());
        if (inst && PyList_Check(d->field_name_list)) {
          Ref iscope(NF("GetInstanceNameForClass", d->cls_name));
          Ref empty(iscope ? PyTuple_New(0) : nullptr);
          if (!empty) return -1;
          Ref names(NewRef(d->field_name_list));
          for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
            Ref fs(NF("FullyScopedName", d->loc, iscope.get(), PyList_GET_ITEM(names.get(), i)));
            if (!fs) return -1;
            Ref r(Meth(builder, "_AddFullyScopedToDicts", fs.get(), empty.get(), Py_None, Py_None));
            if (!r) return -1;
          }
        }
        if (NotNone(self->_fLocCache, "GetTypingLoc") < 0) return -1;
        Ref tloc(Meth(self->_fLocCache, "GetTypingLoc"));
        Ref nt(tloc ? NF("CreateSingleResolvedForInstance", tloc.get(), S("NamedTuple|0|")) : nullptr);
        Ref set(nt ? PySet_New(nullptr) : nullptr);
        Ref one(PyLong_FromLong(1));
        if (!set || !one || PySet_Add(set.get(), nt.get()) < 0) return -1;
        Ref r(Meth(builder, "_AddAllNamesFromResolved", set.get(), one.get(), ctx));
        return r ? 0 : -1;
      }) < 0)
    return nullptr;
  if (RemoveTaken(resolved, taken) < 0) return nullptr;
  return None();
}

// ---------------------------------------------------------------------------
// _ParseArgsToNodes

PyObject *ParseArgsToNodes(PyObject *args_text, int defining) {
  Ref stripped(Meth(args_text, "strip"));
  if (!stripped) return nullptr;
  Ref text(AsStr(stripped.get()));
  if (!text) return nullptr;
  if (PyUnicode_GET_LENGTH(text.get()) == 0) return PyList_New(0);
  Ref source(defining ? PyUnicode_FromFormat("def foo(%U):", text.get()) : PyUnicode_FromFormat("foo(%U)", text.get()));
  if (!source) return nullptr;
  Ref qr(PyImport_ImportModule("tervan._quickreach"));
  if (!qr) return nullptr;
  Ref tokens(PyObject_CallMethod(qr.get(), "Tokenize", "O", source.get()));
  if (!tokens) return nullptr;
  if (!PyList_Check(tokens.get())) {
    tvb::RaiseExpected("list", tokens.get());
    return nullptr;
  }
  if (PyList_GET_SIZE(tokens.get()) == 0) return None();
  Ref get_type(PyObject_GetAttrString(qr.get(), "GetTokenType"));
  if (!get_type) return nullptr;
  auto TokType = [&](PyObject *tok) -> long {
    Ref r(Call(get_type.get(), tok));
    if (!r) return -2;
    long v = PyLong_AsLong(r.get());
    return (v == -1 && PyErr_Occurred()) ? -2 : v;
  };
  auto Is = [](PyObject *tok, const char *s) {
    return PyUnicode_Check(tok) && PyUnicode_CompareWithASCIIString(tok, s) == 0;
  };
  PyObject *list = tokens.get();
  for (Py_ssize_t i = 0; i + 3 < PyList_GET_SIZE(list); i++) {
    long t0 = TokType(PyList_GET_ITEM(list, i));
    if (t0 == -2) return nullptr;
    if (t0 != 1 || !Is(PyList_GET_ITEM(list, i + 1), "|") || !Is(PyList_GET_ITEM(list, i + 3), "|")) continue;
    long t2 = TokType(PyList_GET_ITEM(list, i + 2));
    if (t2 == -2) return nullptr;
    if (t2 != 2) continue;
    Ref joined(PyUnicode_FromFormat("%U|%U|", PyList_GET_ITEM(list, i), PyList_GET_ITEM(list, i + 2)));
    if (!joined) return nullptr;
    if (PyList_SetSlice(list, i, i + 4, nullptr) < 0 || PyList_Insert(list, i, joined.get()) < 0) return nullptr;
  }
  Ref singleton(PyImport_ImportModule("singleton"));
  if (!singleton) return nullptr;
  Ref regs(PyObject_CallMethod(singleton.get(), "GetSingletons", nullptr));
  if (!regs) return nullptr;
  Ref mgr(PyObject_GetAttrString(regs.get(), "fAnalysisMgr"));
  if (!mgr) return nullptr;
  Ref node;
  {
    Ref analyzer(PyObject_GetAttrString(mgr.get(), "fPyiLogicalAnalyzer"));
    if (analyzer) node = PyObject_CallMethod(analyzer.get(), "ParseTokenListToNode", "OO", list, Py_False);
    if (!node) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
      PyObject *et, *ev, *tb;
      PyErr_Fetch(&et, &ev, &tb);
      PyErr_NormalizeException(&et, &ev, &tb);
      Ref exc(ev ? ev : NewRef(Py_None));
      Py_XDECREF(et);
      Py_XDECREF(tb);
      Ref builtins(PyImport_ImportModule("builtins"));
      Ref print(builtins ? PyObject_GetAttrString(builtins.get(), "print") : nullptr);
      if (!print) return nullptr;
      Ref l1(PyUnicode_FromFormat("Failed to parse arguments: %R", text.get()));
      Ref l2(l1 ? PyUnicode_FromFormat("  exc = %R", exc.get()) : nullptr);
      Ref l3(l2 ? PyUnicode_FromFormat("  defining = %s, token_list = %R", defining ? "True" : "False", list)
                : nullptr);
      if (!l3) return nullptr;
      for (PyObject *line : {l1.get(), l2.get(), l3.get()}) {
        Ref r(Call(print.get(), line));
        if (!r) return nullptr;
      }
      return None();
    }
  }
  Ref tp(PyImport_ImportModule("tervan.treeprobe"));
  if (!tp) return nullptr;
  if (defining) {
    Ref cls(PyObject_GetAttrString(tp.get(), "CFuncdefStmt"));
    if (!cls) return nullptr;
    int ok = PyObject_IsInstance(node.get(), cls.get());
    if (ok <= 0) return ok < 0 ? nullptr : None();
    Ref params(Meth(node.get(), "GetParameters"));
    if (!params) return nullptr;
    if (params.get() == Py_None) return None();
    return PyObject_CallMethod(tp.get(), "GetDefiningArgInfoList", "O", params.get());
  }
  Ref cls(PyObject_GetAttrString(tp.get(), "CAtomExpr"));
  if (!cls) return nullptr;
  int ok = PyObject_IsInstance(node.get(), cls.get());
  if (ok <= 0) return ok < 0 ? nullptr : None();
  Ref trailers(Meth(node.get(), "GetTrailers"));
  if (!trailers) return nullptr;
  Ref tl(PySequence_List(trailers.get()));
  if (!tl) return nullptr;
  if (PyList_GET_SIZE(tl.get()) != 1) return None();
  PyObject *trailer = PyList_GET_ITEM(tl.get(), 0);
  Ref zero(PyLong_FromLong(0)), one(PyLong_FromLong(1));
  Ref c0(zero ? Meth(trailer, "GetChildText", zero.get()) : nullptr);
  Ref c1(c0 && one ? Meth(trailer, "GetChildText", one.get()) : nullptr);
  if (!c1) return nullptr;
  if (Is(c0.get(), "(") && Is(c1.get(), ")")) return PyList_New(0);
  Ref nested(Meth(trailer, "GetNestedNode"));
  if (!nested) return nullptr;
  if (nested.get() == Py_None) return None();
  return PyObject_CallMethod(tp.get(), "GetUsedArgInfoList", "O", nested.get());
}

// ---------------------------------------------------------------------------
// Python forms

#define NT_PY(fname, n, ...)                                                                          \
  static PyObject *Py##fname(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) { \
    static const char *const kw[] = {__VA_ARGS__, nullptr};                                           \
    PyObject *a[n] = {};                                                                              \
    if (tvb::ParseArgs(#fname, args, nargs, kwnames, kw, n, n, a) < 0) return nullptr;

static PyObject *FlagResult(int r) {
  if (r == -2) return nullptr;
  return PyBool_FromLong(r);
}
static int CheckSingle(PyObject *o) {
  if (PyObject_TypeCheck(o, g.singleResolvedType)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument 'single' has incorrect type (expected %.200s, got %.200s)",
               g.singleResolvedType->tp_name, Py_TYPE(o)->tp_name);
  return -1;
}

NT_PY(_ResolveField, 3, "nt_defn", "trailer", "ctx")
return NT_ResolveField(AsH(self), a[0], a[1], a[2], 1);
}
NT_PY(_GetDefnFromSubclass, 2, "single", "ctx")
if (CheckSingle(a[0]) < 0) return nullptr;
if (a[1] != Py_None && g.inferContextType && !PyObject_TypeCheck(a[1], g.inferContextType)) {
  PyErr_Format(PyExc_TypeError, "Argument 'ctx' has incorrect type (expected %.200s, got %.200s)",
               g.inferContextType->tp_name, Py_TYPE(a[1])->tp_name);
  return nullptr;
}
return NT_GetDefnFromSubclass(AsH(self), a[0], a[1], 1);
}
NT_PY(_GetSpecializedClassName, 2, "nt_defn", "ctx")
return NT_GetSpecializedClassName(AsH(self), a[0], a[1], 1);
}
NT_PY(_ResolveCollectionsFunctionCall, 3, "call_info", "trailer", "ctx")
if (!PyObject_TypeCheck(a[0], g.singleResolvedType)) {
  PyErr_Format(PyExc_TypeError, "Argument 'call_info' has incorrect type (expected %.200s, got %.200s)",
               g.singleResolvedType->tp_name, Py_TYPE(a[0])->tp_name);
  return nullptr;
}
return NT_ResolveCollectionsFunctionCall(AsH(self), a[0], a[1], a[2], 1);
}
NT_PY(_GetDefnFromCollectionsFunctionCall, 2, "trailer", "ctx")
return NT_GetDefnFromCollectionsFunctionCall(AsH(self), a[0], a[1], 1);
}
NT_PY(_FindNameListFromNode, 4, "node", "loc", "scope", "ctx")
return NT_FindNameListFromNode(AsH(self), a[0], a[1], a[2], a[3], 1);
}
NT_PY(_GetDefnFromTypingNamedTupleTrailer, 3, "trailer", "loc", "scope")
return NT_GetDefnFromTypingNamedTupleTrailer(AsH(self), a[0], a[1], a[2], 1);
}
NT_PY(_GetDefnFromSpecializedClsSingle, 1, "nt_single")
return NT_GetDefnFromSpecializedClsSingle(AsH(self), a[0], 1);
}
NT_PY(_IsTypingNamedTupleInstance, 1, "single")
return FlagResult(NT_IsTypingNamedTupleInstance(AsH(self), a[0], 1));
}
NT_PY(_IsTypingNamedTuple, 3, "single", "generic_ok", "specialized_ok")
int gok = PyObject_IsTrue(a[1]), sok = gok < 0 ? -1 : PyObject_IsTrue(a[2]);
if (sok < 0) return nullptr;
return FlagResult(NT_IsTypingNamedTuple(AsH(self), a[0], gok, sok, 1));
}
NT_PY(_AddFieldFromHintArg, 3, "field_arg", "field_name_list", "field_hint_list")
return AddFieldFromHintArg(a[0], a[1], a[2]);
}

#define NT_DEF(fname, doc) {#fname, TVB_FAST(Py##fname), METH_FASTCALL | METH_KEYWORDS, doc}
static PyMethodDef NT_methods[] = {
    NT_DEF(_ResolveField, "_ResolveField(nt_defn, trailer, ctx) -> set or None"),
    NT_DEF(_GetDefnFromSubclass, "_GetDefnFromSubclass(single, ctx) -> CNamedTupleDefn or None"),
    NT_DEF(_GetSpecializedClassName, "_GetSpecializedClassName(nt_defn, ctx) -> str"),
    NT_DEF(_ResolveCollectionsFunctionCall, "_ResolveCollectionsFunctionCall(call_info, trailer, ctx) -> set or None"),
    NT_DEF(_GetDefnFromCollectionsFunctionCall,
           "_GetDefnFromCollectionsFunctionCall(trailer, ctx) -> CNamedTupleDefn or None"),
    NT_DEF(_FindNameListFromNode, "_FindNameListFromNode(node, loc, scope, ctx) -> list or None"),
    NT_DEF(_GetDefnFromTypingNamedTupleTrailer,
           "_GetDefnFromTypingNamedTupleTrailer(trailer, loc, scope) -> CNamedTupleDefn or None"),
    NT_DEF(_GetDefnFromSpecializedClsSingle, "_GetDefnFromSpecializedClsSingle(nt_single) -> CNamedTupleDefn or None"),
    NT_DEF(_IsTypingNamedTupleInstance, "_IsTypingNamedTupleInstance(single) -> bool"),
    NT_DEF(_IsTypingNamedTuple, "_IsTypingNamedTuple(single, generic_ok, specialized_ok) -> bool"),
    NT_DEF(_AddFieldFromHintArg, "_AddFieldFromHintArg(field_arg, field_name_list, field_hint_list) -> None"),
    {nullptr}};

void SetupNamedTuple() {
  gNamedTupleVtab.base.ResolveGetAttr = NT_ResolveGetAttr;
  gNamedTupleVtab.base.ResolveGetItem = NT_ResolveGetAttr;
  gNamedTupleVtab.base.ResolveCall = NT_ResolveCall;
  gNamedTupleVtab.base.AddCompletions = NT_AddCompletions;
  gNamedTupleVtab._ResolveField = NT_ResolveField;
  gNamedTupleVtab._GetDefnFromSubclass = NT_GetDefnFromSubclass;
  gNamedTupleVtab._GetSpecializedClassName = NT_GetSpecializedClassName;
  gNamedTupleVtab._ResolveCollectionsFunctionCall = NT_ResolveCollectionsFunctionCall;
  gNamedTupleVtab._GetDefnFromCollectionsFunctionCall = NT_GetDefnFromCollectionsFunctionCall;
  gNamedTupleVtab._FindNameListFromNode = NT_FindNameListFromNode;
  gNamedTupleVtab._GetDefnFromTypingNamedTupleTrailer = NT_GetDefnFromTypingNamedTupleTrailer;
  gNamedTupleVtab._GetDefnFromSpecializedClsSingle = NT_GetDefnFromSpecializedClsSingle;
  gNamedTupleVtab._IsTypingNamedTupleInstance = NT_IsTypingNamedTupleInstance;
  gNamedTupleVtab._IsTypingNamedTuple = NT_IsTypingNamedTuple;
  SetupFinalHandler(NamedTupleType, NT_methods,
                    " NamedTuple support: field access, indexing, calls and completions of named tuples made by "
                    "typing.NamedTuple (class and functional forms) and collections.namedtuple ");
}

}  // namespace deducequirks
