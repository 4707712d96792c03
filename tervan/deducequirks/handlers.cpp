// The type-variable, specialised-tuple and enum handlers.
#include "tervan/deducequirks/dq_internal.h"

namespace deducequirks {

// The cast does no check, so o must already be a handler. The Python wrappers below pass it the
// self of a method bound to a handler type.
static inline _CHandler *AsH(PyObject *o) { return reinterpret_cast<_CHandler *>(o); }

// The value of a string literal as str, or None (also for text the literal
// reader refuses).
static PyObject *StringLiteralValue(PyObject *text) {
  // A null from the literal reader means it raised. Errors under Exception are cleared and become
  // None, so text that is no string literal is an ordinary answer here. Errors outside Exception,
  // such as KeyboardInterrupt, go on to the caller as null.
  PyObject *v = NF("ObjectForStringLiteral", text);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    return None();
  }
  // A str, or None itself, is handed on with the reference already held. The branches below
  // replace v, so they must release it first or after use.
  if (v == Py_None || PyUnicode_Check(v)) return v;
  if (PyBytes_Check(v)) {
    PyObject *s = AsStr(v);
    Py_DECREF(v);
    return s;
  }
  Py_DECREF(v);
  return None();
}

// Cuts text from start to end at those separators that are not inside nested brackets or the like,
// as a new reference. The result is checked to be a list because callers read it with the
// unchecked PyList_GET_SIZE and PyList_GET_ITEM macros.
static PyObject *Split(PyObject *text, const char *sep, long start, PyObject *end) {
  Ref st(PyLong_FromLong(start));
  if (!st) return nullptr;
  PyObject *r = NF("NonNestedSplit", text, S(sep), st.get(), end, Py_True);
  if (r && !PyList_Check(r)) {
    // The message is built from r, so r is released after it and not before.
    tvb::RaiseExpected("list", r);
    Py_CLEAR(r);
  }
  return r;
}
// Start 1 and end -1 leave out the first and last characters, which are the brackets: "[int,str]"
// is split as "int,str". Both call trailers and subscript texts come through here, so the text
// must still carry its brackets.
static PyObject *SplitInner(PyObject *text, const char *sep) {
  Ref end(PyLong_FromLong(-1));
  return end ? Split(text, sep, 1, end.get()) : nullptr;
}

// ===========================================================================
// _CTypeVarSupport

static PyObject *TV_ResolveCall(_CHandler *self, PyObject *left, PyObject *trailer, PyObject *ctx, int) {
  // The walk collects in taken each single that is a class, has a typing location and is named
  // TypeVar. In the lambda 0 means "not this one, go on" and a negative value stops with an
  // exception. The tests run in that order, so the location is read from classes alone.
  Ref taken;
  PyObject *lc = self->_fLocCache;
  if (WalkSet(left, [&](PyObject *single) -> int {
        int t = Truth(Meth(single, "IsClass"));
        if (t <= 0) return t;
        if (NotNone(lc, "IsTypingLoc") < 0) return -1;
        Ref loc(PyObject_GetAttrString(single, "loc"));
        if (!loc) return -1;
        if ((t = Truth(Meth(lc, "IsTypingLoc", loc.get()))) <= 0) return t;
        if ((t = Truth(Meth(single, "ClassNameMatches", S("TypeVar")))) <= 0) return t;
        return Take(taken, single);
      }) < 0)
    return nullptr;
  // None tells the dispatcher that this handler has no answer; left has not been changed at this
  // point.
  if (!taken) return None();
  Ref parts(SplitInner(trailer, ","));
  if (!parts) return nullptr;
  // These defaults stand when the call has no arguments, or when its first one is not a string
  // literal: value stays None and the name part of the class name stays ''.
  Ref value(None());
  Ref quoted(PyUnicode_FromString("''"));
  if (!quoted) return nullptr;
  if (PyList_GET_SIZE(parts.get()) > 0) {
    // The list's own reference goes away with PySequence_DelItem, so first holds one of its own.
    // Taking the name out of parts leaves just the candidates for constraints in the loop below.
    Ref first(NewRef(PyList_GET_ITEM(parts.get(), 0)));
    if (PySequence_DelItem(parts.get(), 0) < 0) return nullptr;
    value = StringLiteralValue(first.get());
    if (!value) return nullptr;
    if (value.get() != Py_None) {
      // The name is put between single quotes in the class name, so a value that itself has a
      // single quote would break that form. Such a value keeps the default ''. A plain T becomes
      // 'T'.
      int has_quote = PyUnicode_FindChar(value.get(), '\'', 0, PyUnicode_GET_LENGTH(value.get()), 1) >= 0;
      if (!has_quote) quoted = PyUnicode_FromFormat("'%U'", value.get());
      if (!quoted) return nullptr;
    }
  }
  Ref constraints(PyList_New(0));
  if (!constraints) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); i++) {
    PyObject *p = PyList_GET_ITEM(parts.get(), i);
    // A part with an equals sign is taken for a keyword argument and left out. For TypeVar("T",
    // str, int, bound=Base) the constraints are str and int. The sign is looked for anywhere in
    // the part, not just after a leading name.
    int has_eq = PyUnicode_Check(p) && PyUnicode_FindChar(p, '=', 0, PyUnicode_GET_LENGTH(p), 1) >= 0;
    if (!has_eq && PyList_Append(constraints.get(), p) < 0) return nullptr;
  }
  // Sorting makes the class name independent of the order in the source: constraints written as
  // str, int and as int, str end in the same name.
  if (PyList_Sort(constraints.get()) < 0) return nullptr;
  if (NotNone(lc, "GetTypingLoc") < 0) return nullptr;
  Ref element;
  // The typing module's own AnyStr: the cache's ready-made element.
  if (ctx != Py_None && value.get() != Py_None && PyUnicode_CompareWithASCIIString(value.get(), "AnyStr") == 0) {
    // The name alone is not enough, since user code may define an AnyStr too. The whole expression
    // being worked on must also lie at a typing location. Without a whole expression, or when the
    // cache has no ready element, element stays empty and the general form below is built.
    Ref whole(PyObject_GetAttrString(ctx, "fWholeExpr"));
    if (!whole) return nullptr;
    if (whole.get() != Py_None) {
      Ref wloc(PyObject_GetAttrString(whole.get(), "loc"));
      if (!wloc) return nullptr;
      int t = Truth(Meth(lc, "IsTypingLoc", wloc.get()));
      if (t < 0) return nullptr;
      if (t) {
        Ref any(PyObject_GetAttrString(lc, "fAnyStrSingleResolved"));
        if (!any) return nullptr;
        if (any.get() != Py_None) element = any.release();
      }
    }
  }
  if (!element) {
    // For the name T with constraints int and str the text is TypeVar|0|['T',int,str]. Without
    // constraints the comma stays, as in TypeVar|0|['T',].
    Ref joined(PyUnicode_Join(S(","), constraints.get()));
    if (!joined) return nullptr;
    Ref name(PyUnicode_FromFormat("TypeVar|0|[%U,%U]", quoted.get(), joined.get()));
    Ref tloc(Meth(lc, "GetTypingLoc"));
    if (!name || !tloc) return nullptr;
    element = NF("CreateSingleResolvedForInstance", tloc.get(), name.get());
    if (!element) return nullptr;
  }
  // The answer is a set of one element, however many singles were taken, because the element
  // depends on the call's text and not on the single. RemoveTaken comes last, so an error before
  // it returns without taking anything out of left.
  Ref result(PySet_New(nullptr));
  if (!result || PySet_Add(result.get(), element.get()) < 0) return nullptr;
  if (RemoveTaken(left, taken) < 0) return nullptr;
  return result.release();
}

// The table holds just its end marker. ResolveCall is still reachable from Python, through the
// entry inherited from the handler base, which goes by way of the vtable.
static PyMethodDef TV_methods[] = {{nullptr}};

// The slot is written over the copy of the base table, so Exec must have copied gHandlerVtab into
// gTypeVarVtab.base first. Run the other way round, the copy would put the default back.
void SetupTypeVar() {
  gTypeVarVtab.base.ResolveCall = TV_ResolveCall;
  SetupFinalHandler(TypeVarType, TV_methods,
                    " TypeVar support: a call of the typing module's TypeVar gives an instance of a specialised "
                    "TypeVar class whose name carries the variable's name and its constraints ");
}

// ===========================================================================
// _CSpecializedTupleSupport

static PyObject *ST_ResolveGetItemSingleArg(_CHandler *, PyObject *, PyObject *, PyObject *, int);
static PyObject *ST_ResolveGetItemSingleSliceArg(_CHandler *, PyObject *, PyObject *, PyObject *, int);

// Collects the results for those singles that the typing support calls specialised tuples. The
// subscript is split into its parts for each of them, and a single part goes on to
// ST_ResolveGetItemSingleArg, which also handles slices. The singles taken are removed from left
// at the end, so that later handlers do not see them.
static PyObject *ST_ResolveGetItem(_CHandler *self, PyObject *left, PyObject *trailer, PyObject *ctx, int) {
  Ref taken, result;
  if (WalkSet(left, [&](PyObject *single) -> int {
        if (NotNone(self->_fTypingSupport, "IsSpecializedTupleSingle") < 0) return -1;
        auto *ts = Ts(self);
        int t = deducecore::TypingVtab(ts)->IsSpecializedTupleSingle(ts, single, 0);
        // The typing slot reports an error as -2, or as another negative value with an exception
        // pending. A negative value without an exception is not an error and counts as a yes, like
        // other non-zero values.
        if (t == -2 || (t < 0 && PyErr_Occurred())) return -1;
        if (!t) return 0;
        if (Take(taken, single) < 0) return -1;
        Ref args(SplitInner(trailer, ","));
        if (!args) return -1;
        // A subscript with more than one part, such as t[0, 1], adds nothing to the result. The
        // single has been taken by then, so it is still removed from left.
        if (PyList_GET_SIZE(args.get()) != 1) return 0;
        Ref r(ST_ResolveGetItemSingleArg(self, single, PyList_GET_ITEM(args.get(), 0), ctx, 0));
        if (!r) return -1;
        return UpdateTo(result, r.get());
      }) < 0)
    return nullptr;
  if (RemoveTaken(left, taken) < 0) return nullptr;
  // result stays null when no single gave an answer, and None then tells the dispatcher to go on
  // without one.
  return result ? result.release() : None();
}

// Finds the integers that the text s may stand for. The text is placed in the scope of the
// context's whole expression, the engine's value finder is asked for its values, and those that
// are not ints are dropped. With the values 1 and "a" the list is [1]. An empty list means that no
// integer is known. A bool is an int in Python, so True and False are kept.
static PyObject *ST_FindIntVals(_CHandler *self, PyObject *s, PyObject *ctx, int) {
  Ref whole(WholeExpr(ctx));
  if (!whole) return nullptr;
  Ref wloc(PyObject_GetAttrString(whole.get(), "loc"));
  // When the first lookup fails, wscope is null as well, so the one test below covers both
  // lookups.
  Ref wscope(wloc ? PyObject_GetAttrString(whole.get(), "scope_name") : nullptr);
  if (!wscope) return nullptr;
  Ref fs(NF("FullyScopedName", wloc.get(), wscope.get(), s));
  if (!fs) return nullptr;
  if (NotNone(self->_fEngine, "fValueFinder") < 0) return nullptr;
  PyObject *finder = Eng(self)->fValueFinder;
  if (NotNone(finder, "FindValues") < 0) return nullptr;
  Ref values(Meth(finder, "FindValues", fs.get(), ctx));
  if (!values) return nullptr;
  Ref out(PyList_New(0));
  Ref it(PyObject_GetIter(values.get()));
  if (!out || !it) return nullptr;
  while (PyObject *v = PyIter_Next(it.get())) {
    int rc = PyLong_Check(v) ? PyList_Append(out.get(), v) : 0;
    Py_DECREF(v);
    if (rc < 0) return nullptr;
  }
  // PyIter_Next gives null both at the end and on an error, so the pending exception tells the two
  // apart.
  if (PyErr_Occurred()) return nullptr;
  return out.release();
}

// Brings an index into range by Python's rules, working on int objects so that a huge value cannot
// overflow. For length 3 a plain index -1 becomes 2, while 3 and -4 give None. With for_slice set
// the value is clamped instead: -5 becomes 0 and 7 becomes 3, so a slice bound never gives None.
static PyObject *ST_NormalizeIndexVal(_CHandler *, PyObject *index, PyObject *length, int for_slice, int) {
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref idx(NewRef(index));
  int neg = PyObject_RichCompareBool(idx.get(), zero.get(), Py_LT);
  if (neg < 0) return nullptr;
  // The length is added once. An index further back than the start is still negative afterwards,
  // and the two branches below treat that as out of range or as 0.
  if (neg && !(idx = PyNumber_Add(length, idx.get()))) return nullptr;
  if (!for_slice) {
    int ge0 = PyObject_RichCompareBool(idx.get(), zero.get(), Py_GE);
    int ltn = ge0 > 0 ? PyObject_RichCompareBool(idx.get(), length, Py_LT) : 0;
    if (ge0 < 0 || ltn < 0) return nullptr;
    return ltn ? idx.release() : None();
  }
  int lt0 = PyObject_RichCompareBool(idx.get(), zero.get(), Py_LT);
  if (lt0 < 0) return nullptr;
  if (lt0) return zero.release();
  int gtn = PyObject_RichCompareBool(idx.get(), length, Py_GT);
  if (gtn < 0) return nullptr;
  return gtn ? NewRef(length) : idx.release();
}

// cls_name, (name, index, subscripts) and the element texts of a tuple single.
struct TupleParts {
  // name and index are kept so that the slice code can join them with other subscripts through
  // AppendScopeSuffixes. elements holds one text for each element, and ST_ResolveGetItemSingleArg
  // cuts it in place for a tuple of any length.
  Ref cls_name, name, index, elements;
};
// Fills tp from the class name of the instance and returns 0, or -1 with an exception, in which
// case tp may be partly filled. The split result is checked to be a tuple of exactly three because
// its items are read with unchecked macros.
static int GetTupleParts(PyObject *single, TupleParts *tp) {
  if (!(tp->cls_name = Meth(single, "GetClassNameOfInstance"))) return -1;
  Ref split(NF("SplitScopeNameFromSuffixes", tp->cls_name.get()));
  if (!split) return -1;
  if (!PyTuple_Check(split.get()) || PyTuple_GET_SIZE(split.get()) != 3) {
    tvb::RaiseExpected("tuple", split.get());
    return -1;
  }
  tp->name = NewRef(PyTuple_GET_ITEM(split.get(), 0));
  tp->index = NewRef(PyTuple_GET_ITEM(split.get(), 1));
  PyObject *subs = PyTuple_GET_ITEM(split.get(), 2);
  // A class name without subscripts gives an empty element list. The length is then 0, so no index
  // finds an element.
  if (subs == Py_None) {
    tp->elements = PyList_New(0);
    return tp->elements ? 0 : -1;
  }
  return (tp->elements = SplitInner(subs, ",")) ? 0 : -1;
}

// Whether the element texts are those of a tuple of any length (X, ...):
// 1 / 0, -1 with an exception.
static int IsVariadic(PyObject *elements) {
  // Exactly two elements are needed and the second must be the text "..." as it stands. "int,..."
  // passes and "int,str" does not. The str test comes first because the comparison below needs a
  // str.
  if (PyList_GET_SIZE(elements) != 2 || !PyUnicode_Check(PyList_GET_ITEM(elements, 1))) return 0;
  return PyUnicode_CompareWithASCIIString(PyList_GET_ITEM(elements, 1), "...") == 0;
}

// Gives the set of what one subscript text can select. A slice goes to
// ST_ResolveGetItemSingleSliceArg. Otherwise the text becomes candidate integers, each is
// normalised against the number of elements, and the chosen element text is resolved by the engine
// as a type hint.
static PyObject *ST_ResolveGetItemSingleArg(_CHandler *self, PyObject *single, PyObject *arg0, PyObject *ctx, int) {
  Ref zero(PyLong_FromLong(0)), minus(PyLong_FromLong(-1));
  if (!zero || !minus) return nullptr;
  // The search skips nested text, so the colon in d[a:b] used as an index does not turn the whole
  // into a slice.
  Ref colon(NF("NonNestedFind", arg0, S(":"), zero.get(), minus.get()));
  if (!colon) return nullptr;
  // The whole text: an end of -1 leaves out the last character, so test it too.
  Py_ssize_t at = PyLong_AsSsize_t(colon.get());
  // -1 is also the answer for "not found", so a pending exception must be looked for as well.
  if (at == -1 && PyErr_Occurred()) return nullptr;
  // For "1:" the search above cannot see the colon, because it is the last character. The LastChar
  // test finds it.
  bool is_slice = at >= 0 || (PyUnicode_Check(arg0) && LastChar(arg0) == ':');
  if (is_slice) return ST_ResolveGetItemSingleSliceArg(self, single, arg0, ctx, 0);
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  Ref values(ST_FindIntVals(self, arg0, ctx, 0));
  if (!values) return nullptr;
  TupleParts tp;
  if (GetTupleParts(single, &tp) < 0) return nullptr;
  if (IsVariadic(tp.elements.get())) {
    // tuple[X, ...]: whatever the index, an X.
    if (PyList_SetSlice(tp.elements.get(), 1, 2, nullptr) < 0) return nullptr;
    // The "..." has been cut off, so elements is just [X] with length 1. Putting 0 in place of the
    // found values makes any index, even -7 or one of unknown value, choose that X.
    Ref first(PyList_New(0));
    if (!first || tvb::AppendNew(first.get(), PyLong_FromLong(0)) < 0) return nullptr;
    values = std::move(first);
  }
  Py_ssize_t n = PyList_GET_SIZE(tp.elements.get());
  Ref length(PyLong_FromSsize_t(n));
  if (!length) return nullptr;
  // With no known integer every position is tried, so the answer is the union over all elements:
  // an unknown index into a tuple of int and str gives both.
  if (PyList_GET_SIZE(values.get()) == 0) {
    for (Py_ssize_t i = 0; i < n; i++)
      if (tvb::AppendNew(values.get(), PyLong_FromSsize_t(i)) < 0) return nullptr;
  }
  Ref loc(PyObject_GetAttrString(single, "loc"));
  if (!loc) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); i++) {
    Ref norm(ST_NormalizeIndexVal(self, PyList_GET_ITEM(values.get(), i), length.get(), 0, 0));
    if (!norm) return nullptr;
    // An index out of range, such as 5 into two elements, adds nothing and is no error.
    if (norm.get() == Py_None) continue;
    Py_ssize_t k = PyLong_AsSsize_t(norm.get());
    if (k == -1 && PyErr_Occurred()) return nullptr;
    if (k < 0 || k >= PyList_GET_SIZE(tp.elements.get())) continue;  // an int subclass that compares oddly
    // The hint is a single whose name is the type-hint prefix followed by the element's text in
    // UTF-8. It takes the location of the tuple single and the tuple's class name.
    Ref text(AsUtf8(PyList_GET_ITEM(tp.elements.get(), k)));
    if (!text) return nullptr;
    Ref ibytes(PyNumber_Add(g.kTypeHintPrefix, text.get()));
    if (!ibytes) return nullptr;
    Ref hint(NF("SingleResolvedInfo", ibytes.get(), loc.get(), tp.cls_name.get(), Py_None));
    if (!hint) return nullptr;
    if (NotNone(self->_fEngine, "_ResolveTypeHintSingle") < 0) return nullptr;
    Ref r(deducecore::CoreVtab(Eng(self))->_ResolveTypeHintSingle(Eng(self), hint.get(), ctx, 0));
    if (!r) return nullptr;
    // One symbol, or (from an engine that answers with sets) its members.
    if (r.get() == Py_None) continue;
    if ((PyAnySet_Check(r.get()) ? _PySet_Update(result.get(), r.get()) : PySet_Add(result.get(), r.get())) < 0)
      return nullptr;
  }
  return result.release();
}

// Gives the set of tuples that a slice text can select, or an empty set where it cannot be worked
// out. The text is split at colons, each bound becomes a list of candidate integers, and each pair
// of a start and an end selects a run of elements. A new instance is made from the run's texts,
// with the same name and index.
static PyObject *ST_ResolveGetItemSingleSliceArg(_CHandler *self, PyObject *single, PyObject *arg0, PyObject *ctx,
                                                 int) {
  Ref result(PySet_New(nullptr));
  if (!result) return nullptr;
  TupleParts tp;
  if (GetTupleParts(single, &tp) < 0) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(tp.elements.get());
  Ref length(PyLong_FromSsize_t(n));
  // The text has no brackets around it here, so the end is its full length. An end of -1, as
  // SplitInner uses, would lose the last character.
  Ref end(PyLong_FromSsize_t(PyUnicode_Check(arg0) ? PyUnicode_GET_LENGTH(arg0) : PyObject_Length(arg0)));
  if (!length || !end) return nullptr;
  Ref bounds(Split(arg0, ":", 0, end.get()));
  if (!bounds) return nullptr;
  // The splitter leaves out an empty last part: "1:" has the bounds "1" and "".
  {
    // Stripping lets "1: " with trailing blanks count as ending in a colon too.
    Ref stripped(PyUnicode_Check(arg0) ? Meth(arg0, "strip") : nullptr);
    if (!stripped) return nullptr;
    if (LastChar(stripped.get()) == ':' && tvb::AppendNew(bounds.get(), PyUnicode_FromString("")) < 0)
      return nullptr;
  }
  // A slice with a step, such as 0:4:2, has three bounds and gives an empty set.
  if (PyList_GET_SIZE(bounds.get()) != 2) return result.release();
  if (IsVariadic(tp.elements.get())) {
    // A slice of a tuple[X, ...] is one too.
    if (PySet_Add(result.get(), single) < 0) return nullptr;
    return result.release();
  }
  Ref starts, ends;
  for (int which = 0; which < 2; which++) {
    PyObject *part = PyList_GET_ITEM(bounds.get(), which);
    Ref vals;
    // A bound left out stands for the start or the end of the tuple: for three elements "1:" gives
    // the starts [1] and the ends [3].
    if (PyUnicode_Check(part) && PyUnicode_GET_LENGTH(part) == 0) {
      vals = PyList_New(1);
      if (!vals) return nullptr;
      PyObject *v = which == 0 ? PyLong_FromLong(0) : NewRef(length.get());
      if (!v) return nullptr;
      // PyList_SET_ITEM takes over the reference to v, so v is not released here.
      PyList_SET_ITEM(vals.get(), 0, v);
    } else {
      vals = ST_FindIntVals(self, part, ctx, 0);
      if (!vals) return nullptr;
      // A bound of unknown value ends the work with an empty set, unlike a plain index, for which
      // all positions are tried.
      if (PyList_GET_SIZE(vals.get()) == 0) return result.release();
    }
    (which == 0 ? starts : ends) = vals.release();
  }
  // At most four pairs are worked through. Two starts with two ends still run, while three starts
  // with two ends make six and give an empty set.
  if (PyList_GET_SIZE(starts.get()) * PyList_GET_SIZE(ends.get()) > 4) return result.release();
  Ref loc(PyObject_GetAttrString(single, "loc"));
  if (!loc) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(starts.get()); i++) {
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(ends.get()); j++) {
      Ref s(ST_NormalizeIndexVal(self, PyList_GET_ITEM(starts.get(), i), length.get(), 1, 0));
      Ref e(s ? ST_NormalizeIndexVal(self, PyList_GET_ITEM(ends.get(), j), length.get(), 1, 0) : nullptr);
      if (!e) return nullptr;
      Py_ssize_t si = PyLong_AsSsize_t(s.get()), ei = PyLong_AsSsize_t(e.get());
      // One test covers both conversions above, since -1 alone does not prove an error.
      if (PyErr_Occurred()) return nullptr;
      si = si < 0 ? 0 : si > n ? n : si;  // clamped again: an int subclass may compare oddly
      ei = ei < 0 ? 0 : ei > n ? n : ei;
      // A slice that covers all elements, such as t[:] or t[0:9] of three, gives back the single
      // itself and makes no new instance.
      if (si == 0 && ei == n) {
        if (PySet_Add(result.get(), single) < 0) return nullptr;
      } else if (si < ei) {
        // For the elements int, str and bool, the slice 1: has si 1 and ei 3, which selects str
        // and bool and makes the subscripts [str,bool]. A pair whose start is not below its end,
        // such as 2:1, adds nothing.
        Ref sel(PyList_GetSlice(tp.elements.get(), si, ei));
        Ref joined(sel ? PyUnicode_Join(S(","), sel.get()) : nullptr);
        Ref subs(joined ? PyUnicode_FromFormat("[%U]", joined.get()) : nullptr);
        Ref cls(subs ? NF("AppendScopeSuffixes", tp.name.get(), tp.index.get(), subs.get()) : nullptr);
        Ref inst(cls ? NF("CreateSingleResolvedForInstance", loc.get(), cls.get()) : nullptr);
        if (!inst || PySet_Add(result.get(), inst.get()) < 0) return nullptr;
      }
    }
  }
  return result.release();
}

// Python forms.
static PyObject *PyST_ResolveGetItemSingleArg(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
  static const char *const kw[] = {"single", "arg0", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_ResolveGetItemSingleArg", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // The trailing 1 fills the last parameter of the slot's signature, which the function leaves
  // unnamed and does not read. The other wrappers below do the same.
  return ST_ResolveGetItemSingleArg(AsH(self), a[0], a[1], a[2], 1);
}
static PyObject *PyST_ResolveGetItemSingleSliceArg(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                   PyObject *kwnames) {
  static const char *const kw[] = {"single", "arg0", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_ResolveGetItemSingleSliceArg", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  return ST_ResolveGetItemSingleSliceArg(AsH(self), a[0], a[1], a[2], 1);
}
static PyObject *PyST_FindIntVals(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"s", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_FindIntVals", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  return ST_FindIntVals(AsH(self), a[0], a[1], 1);
}
static PyObject *PyST_NormalizeIndexVal(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
  static const char *const kw[] = {"index", "length", "for_slice", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_NormalizeIndexVal", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // Any object is accepted as for_slice and judged by its truth value, and -1 means that working
  // out that value raised.
  int fs = PyObject_IsTrue(a[2]);
  if (fs < 0) return nullptr;
  return ST_NormalizeIndexVal(AsH(self), a[0], a[1], fs, 1);
}

// The wrappers call the ST_ functions directly and not through gTupleVtab. Whoever puts another
// function in a slot must change the wrapper too, or Python and C callers get different answers.
static PyMethodDef ST_methods[] = {
    {"_ResolveGetItemSingleArg", TVB_FAST(PyST_ResolveGetItemSingleArg), METH_FASTCALL | METH_KEYWORDS,
     "_ResolveGetItemSingleArg(single, arg0, ctx) -> set"},
    {"_FindIntVals", TVB_FAST(PyST_FindIntVals), METH_FASTCALL | METH_KEYWORDS, "_FindIntVals(s, ctx) -> list"},
    {"_NormalizeIndexVal", TVB_FAST(PyST_NormalizeIndexVal), METH_FASTCALL | METH_KEYWORDS,
     "_NormalizeIndexVal(index, length, for_slice) -> int or None"},
    {"_ResolveGetItemSingleSliceArg", TVB_FAST(PyST_ResolveGetItemSingleSliceArg), METH_FASTCALL | METH_KEYWORDS,
     "_ResolveGetItemSingleSliceArg(single, arg0, ctx) -> set"},
    {nullptr}};

// ResolveGetItem replaces the default inherited from the handler base, and the other three slots
// exist in the tuple table alone. The attribute, call and completion slots keep the defaults.
void SetupTuple() {
  gTupleVtab.base.ResolveGetItem = ST_ResolveGetItem;
  gTupleVtab._ResolveGetItemSingleArg = ST_ResolveGetItemSingleArg;
  gTupleVtab._FindIntVals = ST_FindIntVals;
  gTupleVtab._NormalizeIndexVal = ST_NormalizeIndexVal;
  gTupleVtab._ResolveGetItemSingleSliceArg = ST_ResolveGetItemSingleSliceArg;
  SetupFinalHandler(TupleType, ST_methods, " tuple[ ] support methods ");
}

// ===========================================================================
// _CEnumSupport

static inline deducecore::CClassDetails *AsCD(PyObject *o) {
  // An unchecked cast: the fields are then read by layout, so CheckDetails must have passed first.
  return reinterpret_cast<deducecore::CClassDetails *>(o);
}
// None is refused as well, because it is not an instance of the details class.
static int CheckDetails(PyObject *o) {
  if (PyObject_TypeCheck(o, g.dc.classDetailsType)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
               g.dc.classDetailsType->tp_name);
  return -1;
}

// Gives 1 or 0, and -2 with an exception. A base counts when its scope name starts with one of the
// four prefixes and its location belongs to the module enum, so a user's own class called Enum
// does not count. The bases of the bases are not followed from here.
static int EN_IsEnumSubClass(_CHandler *self, PyObject *details, int) {
  if (CheckDetails(details) < 0) return -2;
  PyObject *bases = AsCD(details)->fBaseDetailsList;
  if (!bases || bases == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return -2;
  }
  Ref it(PyObject_GetIter(bases));
  if (!it) return -2;
  // The bar is part of each prefix, so that a longer name such as EnumMeta does not match Enum.
  static const char *const kPrefixes[] = {"Enum|", "IntEnum|", "Flag|", "IntFlag|"};
  while (PyObject *b = PyIter_Next(it.get())) {
    Ref base(b);
    // An entry may be None; it is passed over and the remaining bases are still tried.
    if (b == Py_None) continue;
    if (CheckDetails(b) < 0) return -2;
    PyObject *name = AsCD(b)->fDefinedScopeName;
    bool hit = false;
    for (const char *p : kPrefixes) hit = hit || StartsWith(name, p);
    if (!hit) continue;
    Ref loc(PyObject_GetAttrString(AsCD(b)->fPrimarySingle, "loc"));
    if (!loc) return -2;
    // The cache is a borrowed reference held by the engine, so it is not released here.
    PyObject *lc = EngLocCache(self);
    if (!lc) return -2;
    Ref imp(Meth(lc, "GetImportNameForLoc", loc.get()));
    if (!imp) return -2;
    if (PyUnicode_Check(imp.get()) && PyUnicode_CompareWithASCIIString(imp.get(), "enum") == 0) return 1;
  }
  return PyErr_Occurred() ? -2 : 0;
}

// Gives the class details when the single is a class derived from one of the enum classes, else
// None. The cheap tests on the kind and the Python version come before GetClassDetails and the
// walk through the bases.
static PyObject *EN_GetClsDetailsIfEnumSubClass(_CHandler *self, PyObject *single, PyObject *ctx, int) {
  Ref kind(PyObject_GetAttrString(single, "kind"));
  if (!kind) return nullptr;
  // A kind that is no int becomes -1 without an exception, and the comparison below then decides.
  // A real int that fails to convert leaves an exception pending.
  long k = PyLong_Check(kind.get()) ? PyLong_AsLong(kind.get()) : -1;
  if (k == -1 && PyErr_Occurred()) return nullptr;
  if (k != g.kClassKind) return None();
  PyObject *lc = EngLocCache(self);
  if (!lc) return nullptr;
  Ref ver(Meth(lc, "GetPythonMajorVersion"));
  if (!ver) return nullptr;
  Ref two(PyLong_FromLong(2));
  int le2 = two ? PyObject_RichCompareBool(ver.get(), two.get(), Py_LE) : -1;
  if (le2 < 0) return nullptr;
  // Python 2 has no enum module in its standard library, so for major version 2 or lower nothing
  // is treated as an enum.
  if (le2) return None();
  if (NotNone(self->_fTypingSupport, "GetClassDetails") < 0) return nullptr;
  auto *ts = Ts(self);
  Ref details(deducecore::TypingVtab(ts)->GetClassDetails(ts, single, ctx, 0));
  if (!details) return nullptr;
  if (details.get() == Py_None) return details.release();
  int is_enum = EN_IsEnumSubClass(self, details.get(), 0);
  if (is_enum == -2) return nullptr;
  return is_enum ? details.release() : None();
}

// Looks the name up in the class and gives the entry found when it is an enum value, else None.
// Names that turn out to be definitions or imports are refused first. Then the entry must sit in
// the class itself or in another class that derives from an enum class.
static PyObject *EN_GetFullyScopedForEnumValue(_CHandler *self, PyObject *details, PyObject *name, PyObject *ctx,
                                               int) {
  if (CheckDetails(details) < 0) return nullptr;
  if (!PyUnicode_Check(name)) {
    tvb::RaiseExpected("unicode", name);
    return nullptr;
  }
  // The attribute trailer already starts with a dot and a completion name may not, so both RED and
  // .RED are turned into ".RED".
  Ref attr(FirstChar(name) == '.' ? NewRef(name) : PyUnicode_FromFormat(".%U", name));
  if (!attr) return nullptr;
  deducecore::CClassDetails *cd = AsCD(details);
  Ref cls_loc(PyObject_GetAttrString(cd->fPrimarySingle, "loc"));
  if (!cls_loc) return nullptr;
  Ref fs(NF("FullyScopedName", cls_loc.get(), cd->fDefinedScopeName, attr.get()));
  if (!fs) return nullptr;
  if (NotNone(self->_fEngine, "LookupName") < 0) return nullptr;
  deducecore::CDeduceCore *eng = Eng(self);
  deducecore::LookupNameOpt lopt{2, ctx, 1};
  Ref results(deducecore::CoreVtab(eng)->LookupName(eng, fs.get(), 0, &lopt));
  if (!results) return nullptr;
  {
    // The filter lets through functions, methods, classes and imports. If the iterator yields even
    // one of them, the name is not a member value and the answer is None. The end is recognised by
    // identity with g.exhausted, so that must be the very object the iterators return. Done is
    // called before the decision, so both outcomes have closed the iterator.
    Ref iter(deducecore::CoreVtab(eng)->SingleIterFromLookupResults(eng, results.get(), g.defOrImportKindFilter,
                                                                      ctx, 0));
    if (!iter) return nullptr;
    Ref first(Meth(iter.get(), "GetNext"));
    if (!first) return nullptr;
    Ref done(Meth(iter.get(), "Done"));
    if (!done) return nullptr;
    if (first.get() != g.exhausted) return None();
  }
  Ref it(PyObject_GetIter(results.get()));
  if (!it) return nullptr;
  while (PyObject *r = PyIter_Next(it.get())) {
    Ref res(r);
    // The first item of a result is the place where the name was found. When it is None there is
    // nothing to judge and the next result is tried.
    Ref found(PySequence_GetItem(r, 0));
    if (!found) return nullptr;
    if (found.get() == Py_None) continue;
    Ref floc(PyObject_GetAttrString(found.get(), "loc"));
    Ref fscope(floc ? PyObject_GetAttrString(found.get(), "scope_name") : nullptr);
    if (!fscope) return nullptr;
    int same_loc = PyObject_RichCompareBool(floc.get(), cls_loc.get(), Py_EQ);
    if (same_loc < 0) return nullptr;
    // The same location and scope as the class means that the name is its own, and resolving the
    // holder is not needed.
    if (same_loc) {
      int same_scope = PyObject_RichCompareBool(fscope.get(), cd->fDefinedScopeName, Py_EQ);
      if (same_scope < 0) return nullptr;
      if (same_scope) return found.release();
    }
    // The name comes from some other scope, so that scope is resolved to a class and tested in
    // turn. A name from a base that is no enum class is passed over.
    Ref scope_term(NF("FullyScopedForScopeName", floc.get(), fscope.get()));
    if (!scope_term) return nullptr;
    Ref resolved(EngResolve(self, scope_term.get(), ctx));
    if (!resolved) return nullptr;
    if (NotNone(self->_fTypingSupport, "GetClassDetails") < 0) return nullptr;
    auto *ts = Ts(self);
    Ref holder(deducecore::TypingVtab(ts)->GetClassDetails(ts, resolved.get(), ctx, 0));
    if (!holder) return nullptr;
    if (holder.get() != Py_None) {
      int e = EN_IsEnumSubClass(self, holder.get(), 0);
      if (e == -2) return nullptr;
      if (e) return found.release();
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return None();
}

// Makes an instance of the class whose scope holds the found name, so Color.RED, found in the
// scope of Color, resolves to an instance of Color.
static PyObject *InstanceOf(PyObject *found) {
  Ref loc(PyObject_GetAttrString(found, "loc"));
  Ref scope(loc ? PyObject_GetAttrString(found, "scope_name") : nullptr);
  if (!scope) return nullptr;
  return NF("CreateSingleResolvedForInstance", loc.get(), scope.get());
}

// Answers Cls.name for enum classes with instances of the class that holds the value. A single is
// taken when the name is an enum value. Other attributes, such as methods, leave it in left for
// the remaining handlers.
static PyObject *EN_ResolveGetAttr(_CHandler *self, PyObject *left, PyObject *trailer, PyObject *ctx, int) {
  Ref taken, result;
  if (WalkSet(left, [&](PyObject *single) -> int {
        Ref details(EN_GetClsDetailsIfEnumSubClass(self, single, ctx, 0));
        if (!details) return -1;
        if (details.get() == Py_None) return 0;
        Ref found(EN_GetFullyScopedForEnumValue(self, details.get(), trailer, ctx, 0));
        if (!found) return -1;
        if (found.get() == Py_None) return 0;
        if (Take(taken, single) < 0) return -1;
        Ref inst(InstanceOf(found.get()));
        return inst ? AddTo(result, inst.get()) : -1;
      }) < 0)
    return nullptr;
  if (RemoveTaken(left, taken) < 0) return nullptr;
  return result ? result.release() : None();
}

// Completes the names of enum classes. The builder first adds the names of the class as usual, and
// then the entries that are enum values are rewritten as instances. A class is taken as soon as it
// proves to be an enum class, unlike in EN_ResolveGetAttr, so this function has to supply its
// other names too.
static PyObject *EN_AddCompletions(_CHandler *self, PyObject *resolved, PyObject *builder, PyObject *ctx, int) {
  Ref taken;
  if (WalkSet(resolved, [&](PyObject *single) -> int {
        Ref details(EN_GetClsDetailsIfEnumSubClass(self, single, ctx, 0));
        if (!details) return -1;
        if (details.get() == Py_None) return 0;
        if (Take(taken, single) < 0) return -1;
        if (NotNone(builder, "_GetScopeIter") < 0) return -1;
        // These builder members are looked up by name at run time, so renaming one of them in the
        // builder shows up here as an AttributeError.
        Ref scope_iter(Meth(builder, "_GetScopeIter", single, ctx));
        if (!scope_iter) return -1;
        if (scope_iter.get() != Py_None) {
          Ref r(Meth(builder, "_AddToCompletionNames", scope_iter.get(), ctx));
          if (!r) return -1;
          Ref d(Meth(scope_iter.get(), "Done"));
          if (!d) return -1;
        }
        Ref compl_dict(PyObject_GetAttrString(builder, "_fCompletionsDict"));
        if (!compl_dict) return -1;
        // The names are copied because the loop writes to the same dictionary. It may also hold
        // names that were there before this single was handled.
        Ref names(PySequence_List(compl_dict.get()));
        if (!names) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
          PyObject *name = PyList_GET_ITEM(names.get(), i);
          // Names such as __class__ keep the entry the builder gave them and are not looked up.
          if (StartsWith(name, "__")) continue;
          Ref found(EN_GetFullyScopedForEnumValue(self, details.get(), name, ctx, 0));
          if (!found) return -1;
          if (found.get() == Py_None) continue;
          // The entry is a tuple of one string, ("instance",), and replaces what the builder
          // stored for the name.
          Ref domain(Py_BuildValue("(s)", "instance"));
          if (!domain || PyObject_SetItem(compl_dict.get(), name, domain.get()) < 0) return -1;
          Ref res_dict(PyObject_GetAttrString(builder, "_fResolvedDict"));
          if (!res_dict) return -1;
          // The builder may work without a dictionary of resolved types. When there is one, the
          // name gets a new set with just the instance in place of its earlier entry.
          if (res_dict.get() != Py_None) {
            Ref inst(InstanceOf(found.get()));
            Ref set(inst ? PySet_New(nullptr) : nullptr);
            if (!set || PySet_Add(set.get(), inst.get()) < 0) return -1;
            if (PyObject_SetItem(res_dict.get(), name, set.get()) < 0) return -1;
          }
        }
        return 0;
      }) < 0)
    return nullptr;
  if (RemoveTaken(resolved, taken) < 0) return nullptr;
  return None();
}

static PyObject *PyEN_IsEnumSubClass(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls_details", nullptr};
  PyObject *a[1] = {};
  if (tvb::ParseArgs("_IsEnumSubClass", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  // The same test runs again inside the function, so a wrong argument type ends in a TypeError
  // either way.
  if (CheckDetails(a[0]) < 0) return nullptr;
  int r = EN_IsEnumSubClass(AsH(self), a[0], 1);
  if (r == -2) return nullptr;
  return PyBool_FromLong(r);
}
static PyObject *PyEN_GetClsDetails(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single_r", "ctx", nullptr};
  PyObject *a[2] = {};
  if (tvb::ParseArgs("_GetClsDetailsIfEnumSubClass", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  if (!PyObject_TypeCheck(a[0], g.singleResolvedType)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(a[0])->tp_name,
                 g.singleResolvedType->tp_name);
    return nullptr;
  }
  return EN_GetClsDetailsIfEnumSubClass(AsH(self), a[0], a[1], 1);
}
static PyObject *PyEN_GetFullyScoped(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls_details", "name", "ctx", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_GetFullyScopedForEnumValue", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // None passes as the context here; another object must be an instance of the inference context
  // class.
  if (CheckCtxArg(a[2]) < 0) return nullptr;
  return EN_GetFullyScopedForEnumValue(AsH(self), a[0], a[1], a[2], 1);
}

static PyMethodDef EN_methods[] = {
    {"_IsEnumSubClass", TVB_FAST(PyEN_IsEnumSubClass), METH_FASTCALL | METH_KEYWORDS,
     "_IsEnumSubClass(cls_details) -> bool"},
    {"_GetClsDetailsIfEnumSubClass", TVB_FAST(PyEN_GetClsDetails), METH_FASTCALL | METH_KEYWORDS,
     "_GetClsDetailsIfEnumSubClass(single_r, ctx) -> CClassDetails or None"},
    {"_GetFullyScopedForEnumValue", TVB_FAST(PyEN_GetFullyScoped), METH_FASTCALL | METH_KEYWORDS,
     "_GetFullyScopedForEnumValue(cls_details, name, ctx) -> CFullyScopedName or None"},
    {nullptr}};

// Attribute access and completions are replaced, while calls and subscripts on an enum class keep
// the defaults inherited from the base. The three further slots belong to the enum table alone.
void SetupEnum() {
  gEnumVtab.base.ResolveGetAttr = EN_ResolveGetAttr;
  gEnumVtab.base.AddCompletions = EN_AddCompletions;
  gEnumVtab._IsEnumSubClass = EN_IsEnumSubClass;
  gEnumVtab._GetClsDetailsIfEnumSubClass = EN_GetClsDetailsIfEnumSubClass;
  gEnumVtab._GetFullyScopedForEnumValue = EN_GetFullyScopedForEnumValue;
  SetupFinalHandler(EnumType, EN_methods, " Enum support methods ");
}

}  // namespace deducequirks
