// CSuggestMaker: the completion builder. From a set of resolved values it
// collects the names the values offer, each with its domain words.
#include "tervan/suggestmaker/sm_internal.h"

namespace suggestmaker {

// Turns a set of resolved values into a dict from each offered name to a tuple of descriptive
// words, and exposes this to Python as a type with a native method table. Build starts a pass that
// reduces the values, opens a scope iterator where a value has one, walks its records and decides
// name by name what to store. Apart from opening the iterator, these steps call each other through
// the table, so SetupMaker must fill it before an instance is used. They share the instance's
// flags, its name restriction and the result dict, which also tells which names are already taken.
PyTypeObject MakerType = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.suggestmaker.CSuggestMaker",
                          sizeof(CSuggestMaker)};
// One table serves the instances of this type: SetupMaker fills it and M_new points each new
// instance at it.
CSuggestMaker_vtab gMakerVtab;

namespace {

using Self = CSuggestMaker;
inline Self *AsM(PyObject *o) { return reinterpret_cast<Self *>(o); }
inline PyObject *Obj(Self *s) { return reinterpret_cast<PyObject *>(s); }
// The casts test nothing. The uses of BF and BFI in this file come after a type check, and a new
// use has to keep to that.
inline blockfact::CBlockFact *BF(PyObject *o) { return reinterpret_cast<blockfact::CBlockFact *>(o); }
inline deducewalkers::CBlockFactIter *BFI(PyObject *o) { return reinterpret_cast<deducewalkers::CBlockFactIter *>(o); }
inline deduceframe::CInferContextObject *CTX(PyObject *o) {
  return reinterpret_cast<deduceframe::CInferContextObject *>(o);
}

int CheckCtx(PyObject *ctx) { return CheckArg(ctx, g.df.CInferContext, "ctx"); }

// The context's native table, or AttributeError naming `attr` for None.
deduceframe::CInferContextObject *Ctx(PyObject *ctx, const char *attr) {
  // None is turned away first, so it gives the error that reading an attribute of None gives in
  // Python, and not the type error below.
  if (NotNone(ctx, attr) < 0) return nullptr;
  if (!PyObject_TypeCheck(ctx, g.df.CInferContext)) {
    tvb::RaiseExpected("tervan.deduceframe.CInferContext", ctx);
    return nullptr;
  }
  return CTX(ctx);
}

// Once this returns 0 the caller may read the object through BFI. Subtypes of the iterator type
// are accepted as well.
int RequireBlockFactIter(PyObject *info_iter) {
  if (NotNone(info_iter, "fLeafIsClass") < 0) return -1;
  if (!PyObject_TypeCheck(info_iter, g.dw.CBlockFactIterType)) {
    tvb::RaiseExpected("tervan.deducewalkers.CBlockFactIter", info_iter);
    return -1;
  }
  return 0;
}

// The type has to match exactly here, so a subtype is refused, unlike in RequireBlockFactIter.
int RequireBlockFact(PyObject *info, const char *attr) {
  if (NotNone(info, attr) < 0) return -1;
  if (Py_TYPE(info) != g.bf.CBlockFactType) {
    tvb::RaiseExpected("tervan.blockfact.CBlockFact", info);
    return -1;
  }
  return 0;
}

// Whether `name` is a key of the result dict (AttributeError when the
// builder has none: an instance made without its constructor). 1 / 0 / -1.
int InCompletions(Self *self, PyObject *name) {
  PyObject *d = self->_fCompletionsDict;
  if (!d || d == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute '__contains__'");
    return -1;
  }
  if (!PyDict_Check(d)) {
    tvb::RaiseExpected("dict", d);
    return -1;
  }
  // Hashing or comparing a key can run Python code that replaces the field, so the dict is held
  // for the length of the lookup.
  Ref keep(NewRef(d));
  return PyDict_Contains(d, name);
}

// Adds `word` to a domains object: a set in place, anything else by its add().
int AddWord(PyObject *domains, PyObject *word) {
  // The exact test leaves set subclasses to the method call below, so an add() of their own is
  // respected.
  if (PySet_CheckExact(domains)) return PySet_Add(domains, word);
  Ref r(PyObject_CallMethodOneArg(domains, n.add, word));
  return r ? 0 : -1;
}

// Calls a method by name with positional arguments.
PyObject *CallMethod(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args) {
  // The object takes the first of the eight places, so a call can pass at most seven arguments.
  // The longest call in this file passes four.
  PyObject *argv[8];
  size_t i = 0;
  argv[i++] = obj;
  for (PyObject *a : args) argv[i++] = a;
  // The count includes the object itself: three arguments give 4. The offset flag lets the callee
  // overwrite argv[0] for a while, which is fine because the array is local to this call.
  return PyObject_VectorcallMethod(name, argv, i | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// Takes over the reference and accepts null, so a call can be wrapped directly: when the inner
// call fails, the result is -1 and its exception stays set. Don't pass a borrowed reference, since
// it is released here.
int Truth(PyObject *o) {
  if (!o) return -1;
  int t = PyObject_IsTrue(o);
  Py_DECREF(o);
  return t;
}

// Whether the kind attribute of a resolved value equals a kind letter.
int KindOf(PyObject *value, long *out) {
  // The known type has its kind read straight from the struct. Other objects, subtypes of it
  // included, are asked for a kind attribute, which must convert to an integer.
  if (Py_TYPE(value) == g.nf.CSingleResolvedInfo) {
    *out = static_cast<unsigned char>(reinterpret_cast<namefacts::CSingleResolvedInfoObject *>(value)->kind);
    return 0;
  }
  Ref k(PyObject_GetAttr(value, n.kind));
  if (!k) return -1;
  *out = PyLong_AsLong(k.get());
  // PyLong_AsLong can return -1 as a proper value too, so the error indicator decides whether it
  // failed.
  return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}
// Widens as unsigned, just as KindOf does, so the two sides of a comparison agree where char is
// signed: the byte 0xFF is 255 on both.
inline long Kc(char *p) { return static_cast<unsigned char>(*p); }

// ===========================================================================
// Slot 11: domain words from resolved values.

PyObject *AddToDomainsFromSingleNameResolved(Self *self, PyObject *domains, PyObject *resolved, int) {
  // Every value of a known kind adds the word for that kind. Instances and classes that live in
  // the builtins can add one more, worked out from the class name, so an instance of the builtin
  // str adds n.instance and then either its own name or n.string. The words go straight into the
  // caller's domains object, and those added before a failure stay there.
  Ref iter(PyObject_GetIter(resolved));
  if (!iter) return nullptr;
  while (PyObject *item = PyIter_Next(iter.get())) {
    Ref value(item);
    long kind;
    if (KindOf(value.get(), &kind) < 0) return nullptr;
    Ref cls_name;
    if (kind == Kc(g.nf.kMethodKind) || kind == Kc(g.nf.kUnboundMethodKind)) {
      if (AddWord(domains, n.method) < 0) return nullptr;
    } else if (kind == Kc(g.nf.kFunctionKind)) {
      if (AddWord(domains, n.w_function) < 0) return nullptr;
    } else if (kind == Kc(g.nf.kInstanceKind)) {
      if (AddWord(domains, n.instance) < 0) return nullptr;
      cls_name.reset(CallMethod(value.get(), n.GetClassNameOfInstance, {}));
      if (!cls_name) return nullptr;
    } else if (kind == Kc(g.nf.kClassKind)) {
      if (AddWord(domains, n.cls) < 0) return nullptr;
      cls_name.reset(CallMethod(value.get(), n.GetDefinedScopeName, {}));
      if (!cls_name) return nullptr;
    } else if (kind == Kc(g.nf.kModuleKind)) {
      if (AddWord(domains, n.module) < 0) return nullptr;
      // A module whose local name begins with n.init_dot gets the package word on top of the
      // module word.
      Ref loc(PyObject_GetAttr(value.get(), n.loc));
      if (!loc) return nullptr;
      Ref local(PyObject_CallOneArg(g.getLocalName, loc.get()));
      if (!local) return nullptr;
      Ref starts(CallMethod(local.get(), PyUnicode_InternFromString("startswith"), {n.init_dot}));
      int pkg = Truth(starts.release());
      if (pkg < 0) return nullptr;
      if (pkg && AddWord(domains, n.package) < 0) return nullptr;
    }
    // Only the instance and class branches set cls_name, so methods, functions, modules and
    // unknown kinds end here, as does a value whose class name is None.
    if (!cls_name || cls_name.get() == Py_None) continue;
    if (NotNone(self->_fEngine, "_fLocCache") < 0) return nullptr;
    PyObject *cache;
    Ref hold_cache;
    // The core engine type has its field read directly, with null taken as None. Another engine
    // object is asked by attribute. Either way hold_cache keeps the cache alive for the lookup
    // below.
    if (PyObject_TypeCheck(self->_fEngine, g.dc.coreType)) {
      cache = reinterpret_cast<deducecore::CDeduceCore *>(self->_fEngine)->_fLocCache;
      if (!cache) cache = Py_None;
      hold_cache.reset(NewRef(cache));
    } else {
      hold_cache.reset(PyObject_GetAttrString(self->_fEngine, "_fLocCache"));
      if (!hold_cache) return nullptr;
      cache = hold_cache.get();
    }
    Ref loc(PyObject_GetAttr(value.get(), n.loc));
    if (!loc) return nullptr;
    int builtin = LocCacheIsBuiltin(cache, loc.get());
    if (builtin < 0) return nullptr;
    // A class outside the builtins keeps just its kind word, even if it shares its name with a
    // builtin type.
    if (!builtin) continue;
    Ref parts(g.nf.SplitScopeNameFromSuffixes(cls_name.get(), 0));
    if (!parts) return nullptr;
    Ref base(PySequence_GetItem(parts.get(), 0));
    if (!base) return nullptr;
    // The basic types are tried first and end the work on this value, so a name in that set never
    // reaches the string and exception tests.
    int in_basic = PySet_Contains(g.kBasicTypeDomains, base.get());
    if (in_basic < 0) return nullptr;
    if (in_basic) {
      if (AddWord(domains, base.get()) < 0) return nullptr;
      continue;
    }
    if (!PyUnicode_Check(base.get())) continue;
    if (PyUnicode_Compare(base.get(), n.str) == 0 || PyUnicode_Compare(base.get(), n.unicode) == 0) {
      if (AddWord(domains, n.string) < 0) return nullptr;
      continue;
    }
    // The last argument, 1, asks for a match at the end of the name, so a builtin class ending in
    // n.Error gets the exception word.
    Py_ssize_t ends = PyUnicode_Tailmatch(base.get(), n.Error, 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) return nullptr;
    if (ends && AddWord(domains, n.exception) < 0) return nullptr;
  }
  // PyIter_Next returns null both at the end and on failure. The error indicator tells the two
  // apart, here and after the other iterator loops.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// ===========================================================================
// Slot 10: storing a name.

PyObject *AddFullyScopedToDicts(Self *self, PyObject *fully_scoped, PyObject *domains, PyObject *resolved,
                                PyObject *incomplete_reason, int) {
  // Stores one name in the result dict and in whichever of the caller's dicts were given, each
  // with its own rule for a name seen before: domain words are merged, the first scoped name
  // stays, resolved values join the stored set, and a new incomplete reason replaces the old one.
  Ref raw_name(PyObject_GetAttr(fully_scoped, n.name));
  if (!raw_name) return nullptr;
  Ref name(AsStr(raw_name.get()));
  if (!name) return nullptr;
  PyObject *compl_dict = self->_fCompletionsDict;
  if (NotNone(compl_dict, "get") < 0) return nullptr;
  if (!PyDict_Check(compl_dict)) {
    tvb::RaiseExpected("dict", compl_dict);
    return nullptr;
  }
  Ref keep_dict(NewRef(compl_dict));
  // The words are copied into a tuple at once, so the result doesn't depend on the caller's set,
  // which may change later.
  Ref words(PySequence_Tuple(domains));
  if (!words) return nullptr;
  PyObject *old = PyDict_GetItemWithError(compl_dict, name.get());
  if (!old && PyErr_Occurred()) return nullptr;
  Ref stored;
  if (old && old != Py_None) {
    Py_ssize_t len = PyObject_Length(old);
    if (len < 0) return nullptr;
    // An empty old entry counts as no entry. Otherwise old and new words pass through a set to
    // drop duplicates: ('a', 'b') and ('b', 'c') become one tuple of a, b and c, in no fixed
    // order.
    if (len > 0) {
      Ref joined(PyNumber_Add(old, words.get()));
      if (!joined) return nullptr;
      Ref uniq(PySet_New(joined.get()));
      if (!uniq) return nullptr;
      stored.reset(PySequence_Tuple(uniq.get()));
      if (!stored) return nullptr;
    }
  }
  if (!stored) stored = std::move(words);
  if (PyDict_SetItem(compl_dict, name.get(), stored.get()) < 0) return nullptr;

  // The caller's dicts are optional, and both null and None mean that the dict isn't wanted.
  if (PyObject *fsd = self->_fFullyScopedDict; fsd && fsd != Py_None) {
    Ref keep(NewRef(fsd));
    int has = PyDict_Contains(fsd, name.get());
    if (has < 0) return nullptr;
    // Only the first scoped name is kept, so a second call for the same name leaves this entry as
    // it was.
    if (!has && PyDict_SetItem(fsd, name.get(), fully_scoped) < 0) return nullptr;
  }
  if (PyObject *rd = self->_fResolvedDict; rd && rd != Py_None && resolved != Py_None) {
    Ref keep(NewRef(rd));
    PyObject *have = PyDict_GetItemWithError(rd, name.get());
    if (!have && PyErr_Occurred()) return nullptr;
    // An existing set is updated in place, and a new entry holds the very object passed in as
    // resolved. A later call therefore changes that object, so it must not be a set that someone
    // else relies on. MaybeAddSingleName copies the engine's set for this reason.
    if (have && have != Py_None) {
      Ref keep_have(NewRef(have));
      Ref r(CallMethod(have, n.update, {resolved}));
      if (!r) return nullptr;
    } else if (PyDict_SetItem(rd, name.get(), resolved) < 0) {
      return nullptr;
    }
  }
  // A reason of None is not written, so it doesn't erase one stored earlier for the same name.
  if (PyObject *idict = self->_fIncompleteDict; idict && idict != Py_None && incomplete_reason != Py_None) {
    Ref keep(NewRef(idict));
    if (PyDict_SetItem(idict, name.get(), incomplete_reason) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// ===========================================================================
// Slot 4: keyword arguments of invocations.

PyObject *FindInvocationKeywordArgs(Self *self, PyObject *reduced, PyObject *ctx, int) {
  // For every value that is a def, finds its definitions, unpacks their parameter lists and puts
  // the names that can be passed by keyword into one set. Take a method whose parameters sit at
  // positions 0, 1 and 2, the last one with a prefix: position 0 is left out as the bound one, the
  // last because of its prefix, and only the name at position 1 is returned.
  Ref names(PySet_New(nullptr));
  if (!names) return nullptr;
  // None counts as no values and gives an empty set, not an error.
  if (reduced == Py_None) return names.release();
  Ref iter(PyObject_GetIter(reduced));
  if (!iter) return nullptr;
  while (PyObject *item = PyIter_Next(iter.get())) {
    Ref value(item);
    int is_def = Truth(CallMethod(value.get(), n.IsDef, {}));
    if (is_def < 0) return nullptr;
    if (!is_def) continue;
    Ref ibytes(PyObject_GetAttr(value.get(), n.ibytes));
    if (!ibytes) return nullptr;
    if (!PyBytes_Check(ibytes.get())) {
      tvb::RaiseExpected("bytes", ibytes.get());
      return nullptr;
    }
    // The kind comes from the resolved value, not from the definitions found for it below, and
    // decides for all of them whether the first parameter is dropped.
    char kind = namefacts::GetInfoBytesKind(PyBytes_AS_STRING(ibytes.get()));
    if (NotNone(self->_fEngine, "_fTypingSupportImpl") < 0) return nullptr;
    Ref support(PyObject_GetAttr(self->_fEngine, n._fTypingSupportImpl));
    if (!support) return nullptr;
    Ref loc(PyObject_GetAttr(value.get(), n.loc));
    if (!loc) return nullptr;
    Ref scope(CallMethod(value.get(), n.GetDefinedScopeName, {}));
    if (!scope) return nullptr;
    Ref vkind(PyObject_GetAttr(value.get(), n.kind));
    if (!vkind) return nullptr;
    // One def can have several definitions, so the answer is a list, and a name that any of them
    // takes by keyword is collected.
    Ref defs(CallMethod(support.get(), n._FindAllClsOrDefSingles, {loc.get(), scope.get(), vkind.get(), ctx}));
    if (!defs) return nullptr;
    // Gives the error that looping over None gives in Python.
    if (defs.get() == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
      return nullptr;
    }
    if (!PyList_Check(defs.get())) {
      tvb::RaiseExpected("list", defs.get());
      return nullptr;
    }
    PyObject *cache = Py_None;
    Ref hold_cache;
    if (PyObject_TypeCheck(self->_fEngine, g.dc.coreType)) {
      cache = reinterpret_cast<deducecore::CDeduceCore *>(self->_fEngine)->_fLocCache;
      if (!cache) cache = Py_None;
      hold_cache.reset(NewRef(cache));
    }
    // The size is read again on every turn and the item is held, because the calls in the body can
    // run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(defs.get()); i++) {
      Ref def(NewRef(PyList_GET_ITEM(defs.get(), i)));
      if (NotNone(def.get(), "loc") < 0) return nullptr;
      if (Py_TYPE(def.get()) != g.nf.CSingleResolvedInfo &&
          !PyObject_TypeCheck(def.get(), g.nf.CSingleResolvedInfo)) {
        tvb::RaiseExpected("tervan.namefacts.CSingleResolvedInfo", def.get());
        return nullptr;
      }
      Ref dloc(PyObject_GetAttr(def.get(), n.loc));
      if (!dloc) return nullptr;
      // Both flags are worked out for each definition, since the definitions of one def need not
      // share a location.
      int is_stub = LocCacheIsPyi(cache, dloc.get());
      if (is_stub < 0) return nullptr;
      int is_builtins = LocCacheIsBuiltin(cache, dloc.get());
      if (is_builtins < 0) return nullptr;
      Ref dibytes(PyObject_GetAttr(def.get(), n.ibytes));
      if (!dibytes) return nullptr;
      namefacts::UnpackDefInfoStrOpt opt{3, 1, is_stub, is_builtins};
      Ref info(reinterpret_cast<PyObject *>(g.nf.UnpackDefInfoStr(dibytes.get(), 0, &opt)));
      if (!info) return nullptr;
      if (NotNone(info.get(), "arg_info_list") < 0) return nullptr;
      Ref args(PyObject_GetAttr(info.get(), n.arg_info_list));
      if (!args) return nullptr;
      // A definition without a parameter list adds no names, and the next one is still looked at.
      if (args.get() == Py_None) continue;
      Ref arg_iter(PyObject_GetIter(args.get()));
      if (!arg_iter) return nullptr;
      while (PyObject *a = PyIter_Next(arg_iter.get())) {
        Ref arg(a);
        if (NotNone(arg.get(), "name") < 0) return nullptr;
        Ref aname(PyObject_GetAttr(arg.get(), n.name));
        if (!aname) return nullptr;
        Ref aprefix(PyObject_GetAttr(arg.get(), n.prefix));
        if (!aprefix) return nullptr;
        // Parameters without a name and those with a prefix can't be named in a call.
        if (aname.get() == Py_None || aprefix.get() != Py_None) continue;
        int pos_only = Truth(PyObject_GetAttr(arg.get(), n.pos_only));
        if (pos_only < 0) return nullptr;
        if (pos_only) continue;
        // A value of the method kind has its first argument supplied by the binding, so the
        // parameter at position 0 isn't open to a keyword. Functions and unbound methods keep it.
        if (kind == *g.nf.kMethodKind) {
          Ref idx(PyObject_GetAttr(arg.get(), n.pos_index));
          if (!idx) return nullptr;
          Ref zero(PyLong_FromLong(0));
          int first = PyObject_RichCompareBool(idx.get(), zero.get(), Py_EQ);
          if (first < 0) return nullptr;
          if (first) continue;
        }
        if (PySet_Add(names.get(), aname.get()) < 0) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  return names.release();
}

// ===========================================================================
// Scope iteration: _GetScopeIter (Python only) and slot 5.

PyObject *GetScopeIter(Self *self, PyObject *single_r, PyObject *ctx) {
  // Finds a location and a scope name by the first test that fits (module, class or def, literal,
  // instance, type hint) and asks the engine for an iterator over them. A value that fits none
  // gives None, which AddAllNamesFromResolved passes over. The shared variables are declared up
  // here because C++ doesn't let a goto jump forward past an initialised variable into its scope.
  Ref loc, scope;
  int t;
  long kind;
  if ((t = Truth(CallMethod(single_r, n.IsModule, {}))) < 0) return nullptr;
  if (t) {
    if (!(loc = Ref(PyObject_GetAttr(single_r, n.loc)))) return nullptr;
    scope.reset(NewRef(*g.nf.kModuleScopeName));
    goto have_scope;
  }
  if (KindOf(single_r, &kind) < 0) return nullptr;
  // Classes and the various kinds of def are walked through the scope they themselves define, at
  // their own location.
  if (kind == Kc(g.nf.kClassKind) || kind == Kc(g.nf.kDefLineScopeKind) || kind == Kc(g.nf.kFunctionKind) ||
      kind == Kc(g.nf.kMethodKind) || kind == Kc(g.nf.kUnboundMethodKind)) {
    if (!(loc = Ref(PyObject_GetAttr(single_r, n.loc)))) return nullptr;
    if (!(scope = Ref(CallMethod(single_r, n.GetDefinedScopeName, {})))) return nullptr;
    goto have_scope;
  }
  if ((t = Truth(CallMethod(single_r, n.IsLiteral, {}))) < 0) return nullptr;
  if (t) {
    // A literal is looked up in the builtins rather than at its own location: the first item of
    // its unpacked info names the type, and the instance scope of that type is walked.
    if (NotNone(self->_fEngine, "_fLocCache") < 0) return nullptr;
    Ref cache(PyObject_GetAttrString(self->_fEngine, "_fLocCache"));
    if (!cache) return nullptr;
    if (NotNone(cache.get(), "GetBuiltinLoc") < 0) return nullptr;
    if (PyObject_TypeCheck(cache.get(), g.nf.CLocationCache)) {
      loc.reset(namefacts::GetBuiltinLoc(reinterpret_cast<namefacts::CLocationCacheObject *>(cache.get())));
    } else {
      loc.reset(PyObject_CallMethod(cache.get(), "GetBuiltinLoc", nullptr));
    }
    if (!loc) return nullptr;
    Ref ibytes(PyObject_GetAttr(single_r, n.ibytes));
    if (!ibytes) return nullptr;
    if (ibytes.get() != Py_None && !PyBytes_Check(ibytes.get())) {
      tvb::RaiseExpected("bytes", ibytes.get());
      return nullptr;
    }
    Ref unpacked(g.nf.UnpackLiteralInfo(ibytes.get(), 0));
    if (!unpacked) return nullptr;
    // Taking item 0 of None would fail anyway. This gives it the message Python uses for a
    // subscript on None.
    if (unpacked.get() == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
      return nullptr;
    }
    Ref type_name(PySequence_GetItem(unpacked.get(), 0));
    if (!type_name) return nullptr;
    if (!(scope = Ref(g.nf.GetInstanceNameForClass(type_name.get(), 0)))) return nullptr;
    goto have_scope;
  }
  if ((t = Truth(CallMethod(single_r, n.IsInstance, {}))) < 0) return nullptr;
  if (t) {
    if (!(loc = Ref(PyObject_GetAttr(single_r, n.loc)))) return nullptr;
    Ref cls(CallMethod(single_r, n.GetClassNameOfInstance, {}));
    if (!cls) return nullptr;
    // Without a class name there is no instance scope to open, so the value offers nothing from
    // here.
    if (cls.get() == Py_None) Py_RETURN_NONE;
    if (!(scope = Ref(g.nf.GetInstanceNameForClass(cls.get(), 0)))) return nullptr;
    goto have_scope;
  }
  if ((t = Truth(CallMethod(single_r, n.IsTypeHint, {}))) < 0) return nullptr;
  if (t) {
    Ref hint(CallMethod(single_r, n.GetTypeHintBytes, {}));
    if (!hint) return nullptr;
    int single = Truth(PyObject_CallOneArg(g.isSingleNameToken, hint.get()));
    if (single < 0) return nullptr;
    // Only a hint made of a single name can be turned into an instance scope directly. A more
    // complex one gives None.
    if (!single) Py_RETURN_NONE;
    if (!(loc = Ref(PyObject_GetAttr(single_r, n.loc)))) return nullptr;
    if (!(scope = Ref(g.nf.GetInstanceNameForClass(hint.get(), 0)))) return nullptr;
    goto have_scope;
  }
  Py_RETURN_NONE;
have_scope:
  if (scope.get() == Py_None) Py_RETURN_NONE;
  if (NotNone(self->_fEngine, "BlockFactIter") < 0) return nullptr;
  // The first four entries, the engine among them, are positional, and the last three are the
  // values for kwnames in the same order. A change to one list needs the matching change in the
  // other and in the count of 4 below.
  PyObject *argv[7] = {self->_fEngine,
                       loc.get(),
                       scope.get(),
                       self->_fForAttrib ? Py_True : Py_False,
                       self->_fIncludeBuiltins ? Py_True : Py_False,
                       self->_fLeafOnly ? Py_True : Py_False,
                       ctx};
  Ref kwnames(PyTuple_Pack(3, n.include_builtins, n.leaf_only, n.ctx));
  if (!kwnames) return nullptr;
  // argv holds borrowed pointers, so the engine is kept alive in case the call replaces the field.
  Ref engine(NewRef(self->_fEngine));
  return PyObject_VectorcallMethod(n.BlockFactIter, argv, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

// Gives a scope iterator back: the walkers' class through its table, other
// objects through a Done method when they have one. Keeps a pending exception.
int GiveBackScopeIter(PyObject *it) {
  PyObject *t, *v, *tb;
  // The pending exception is set aside, because Done would otherwise run with an error already
  // set. It is put back afterwards and wins over one raised by Done.
  PyErr_Fetch(&t, &v, &tb);
  int rc = 0;
  Ref r;
  if (PyObject_TypeCheck(it, g.dw.CBlockFactIterType)) {
    r.reset(BFI(it)->vtab->Done(BFI(it), 0));
    if (!r) rc = -1;
  } else {
    Ref done(PyObject_GetAttr(it, n.Done));
    if (!done) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    } else {
      r.reset(PyObject_CallNoArgs(done.get()));
      if (!r) rc = -1;
    }
  }
  // With an exception pending from before, the result is -1 even if Done succeeded, so the caller
  // sees the failure of its walk.
  if (t) {
    if (rc < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    return -1;
  }
  return rc;
}

PyObject *AddToCompletionNames(Self *self, PyObject *info_iter, PyObject *ctx, int);

// Makes one pass: reduces the values, narrows the allowed names if only keyword arguments are
// wanted, lets the special-cased types add their names, then walks a scope iterator for each
// value. The order matters. The restriction must be in place before the walk reads it, and names
// stored by the special-cased types count as taken when the walk reaches them.
PyObject *AddAllNamesFromResolved(Self *self, PyObject *resolved, PyObject *depth, PyObject *ctx, int) {
  if (NotNone(self->_fEngine, "ReduceResolved") < 0) return nullptr;
  if (resolved != Py_None && !PySet_Check(resolved)) {
    tvb::RaiseExpected("set", resolved);
    return nullptr;
  }
  if (CheckCtx(ctx) < 0) return nullptr;
  // The calls below can run Python code that drops the last outside reference to the builder or
  // changes its engine field, so both objects are held for the whole pass.
  Ref keep_self(NewRef(Obj(self)));
  Ref engine(NewRef(self->_fEngine));
  Ref reduced(EngineReduce(engine.get(), resolved, ctx));
  if (!reduced) return nullptr;
  Py_ssize_t count = PyObject_Length(reduced.get());
  if (count < 0) return nullptr;
  if (count == 0) return reduced.release();
  if (self->_fInvocationKeywordArgsOnly) {
    // Only the pass at depth 0 narrows the names. At other depths the restriction stays as it is.
    Ref zero(PyLong_FromLong(0));
    int at_zero = PyObject_RichCompareBool(depth, zero.get(), Py_EQ);
    if (at_zero < 0) return nullptr;
    if (at_zero) {
      Ref names(MakerVtab(self)->_FindInvocationKeywordArgs(self, reduced.get(), ctx, 0));
      if (!names) return nullptr;
      if (names.get() != Py_None && !PySet_Check(names.get())) {
        tvb::RaiseExpected("set", names.get());
        return nullptr;
      }
      // With no restriction yet, the keyword names become the restriction. Otherwise only names in
      // both remain: {a, b} followed by {b, c} leaves {b}. An empty set is a restriction too, and
      // lets no name through the walk.
      if (self->_fOnlyTheseNames == Py_None || !self->_fOnlyTheseNames) {
        Py_XSETREF(self->_fOnlyTheseNames, names.release());
      } else {
        Ref old(NewRef(self->_fOnlyTheseNames));
        Ref both(CallMethod(old.get(), n.intersection, {names.get()}));
        if (!both) return nullptr;
        Py_XSETREF(self->_fOnlyTheseNames, both.release());
      }
    }
  }
  // The exact layout of the core engine is needed from here on, because the next step reads one of
  // its fields through a cast.
  if (!PyObject_TypeCheck(engine.get(), g.dc.coreType)) {
    tvb::RaiseExpected("tervan.deducecore.CDeduceCore", engine.get());
    return nullptr;
  }
  PyObject *support = reinterpret_cast<deducecore::CDeduceCore *>(engine.get())->_fSpecialCasedTypesSupport;
  if (!support) support = Py_None;
  if (NotNone(support, "AddCompletions") < 0) return nullptr;
  if (!PyObject_TypeCheck(support, g.dq.supportType)) {
    tvb::RaiseExpected("tervan.deducequirks.CSpecialCasedTypesSupport", support);
    return nullptr;
  }
  {
    Ref keep(NewRef(support));
    auto *s = reinterpret_cast<deducequirks::CSpecialCasedTypesSupport *>(support);
    auto *vt = reinterpret_cast<deducequirks::CSpecialCasedTypesSupport_vtab *>(s->base.vtab);
    // The builder itself is passed along, so the special-cased types can add to its results
    // directly.
    Ref r(vt->AddCompletions(s, reduced.get(), Obj(self), ctx, 0));
    if (!r) return nullptr;
  }
  Ref iter(PyObject_GetIter(reduced.get()));
  if (!iter) return nullptr;
  while (PyObject *item = PyIter_Next(iter.get())) {
    Ref single_r(item);
    // _GetScopeIter has no slot in the table, so it is called as a Python method.
    Ref it(PyObject_CallMethodObjArgs(Obj(self), n._GetScopeIter, single_r.get(), ctx, nullptr));
    if (!it) return nullptr;
    if (it.get() == Py_None) continue;
    Ref r(MakerVtab(self)->_AddToCompletionNames(self, it.get(), ctx, 0));
    // The iterator is given back first, before the result is tested. With the tests the other way
    // round, a failed walk would cut the condition short and the iterator would not be given back.
    if (GiveBackScopeIter(it.get()) < 0 || !r) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// ===========================================================================
// Slot 3 and 6.

PyObject *Build(Self *self, PyObject *resolved, PyObject *ctx, int) {
  // Keeps a context made here alive until the pass is over, because ctx is only a borrowed pointer
  // to it.
  Ref own_ctx;
  if (ctx == Py_None) {
    own_ctx.reset(EngineNewContext(self->_fEngine));
    if (!own_ctx) return nullptr;
    ctx = own_ctx.get();
  }
  // The pass starts at depth 0, the one depth at which keyword-only mode narrows the names.
  Ref zero(PyLong_FromLong(0));
  if (!zero) return nullptr;
  Ref r(MakerVtab(self)->_AddAllNamesFromResolved(self, resolved, zero.get(), ctx, 0));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// Hands out the live dict and not a copy. A name the caller adds to it or removes from it
// therefore counts as taken or as free in a later pass.
PyObject *GetCompletionsDict(Self *self, int) {
  return NewRef(self->_fCompletionsDict ? self->_fCompletionsDict : Py_None);
}

// ===========================================================================
// Slots 7-9: name collection.

PyObject *AddToCompletionNames(Self *self, PyObject *info_iter, PyObject *ctx, int) {
  // Goes through the records of one scope iterator. For each it makes a subcontext, works out
  // whether private names may be shown and whether the names count as imported, and passes the
  // record on, first for its plain names and then, for an instance, for its instance names.
  Ref keep_self(NewRef(Obj(self)));
  // The scope whose private names are visible, as a (location, scope) pair.
  bool have_pair = false;
  Ref pair_loc, pair_scope;
  if (self->_fVisibleFrom && self->_fVisibleFrom != Py_None) {
    Ref vf(NewRef(self->_fVisibleFrom));
    auto *fs = reinterpret_cast<namefacts::CFullyScopedNameObject *>(vf.get());
    if (!PyObject_TypeCheck(vf.get(), g.nf.CFullyScopedName) || !fs->loc || !fs->scope_name || !fs->name) {
      tvb::RaiseExpected("an initialised tervan.namefacts.CFullyScopedName", vf.get());
      return nullptr;
    }
    Ref vname(AsStr(fs->name));
    if (!vname) return nullptr;
    // The asking place is itself a scope, so the climb below starts from its scope joined with its
    // own name.
    Ref scope(g.nf.JoinTwoScopeNames(fs->scope_name, vname.get(), 0));
    if (!scope) return nullptr;
    have_pair = true;
    // Climbs outwards while the scope is a def and stops at the first one that isn't. Asked from a
    // function g inside a method m of class C, it passes g and m and settles on C, so code
    // anywhere in a method sees the private names of its class.
    for (;;) {
      if (scope.get() != Py_None && !PyUnicode_Check(scope.get())) {
        tvb::RaiseExpected("str", scope.get());
        return nullptr;
      }
      if (scope.get() == Py_None || PyUnicode_GET_LENGTH(scope.get()) == 0) {
        // The climb ran out of scopes. This pair is not a place where records are found, so
        // records at a real location don't match it and their private names stay hidden.
        pair_loc.reset(NoneRef());
        pair_scope.reset(NewRef(n.invalid));
        break;
      }
      if (NotNone(self->_fEngine, "GetIsDef") < 0) return nullptr;
      int is_def = Truth(CallMethod(self->_fEngine, n.GetIsDef, {fs->loc, scope.get(), ctx}));
      if (is_def < 0) return nullptr;
      if (!is_def) {
        pair_loc.reset(NewRef(fs->loc));
        pair_scope = std::move(scope);
        break;
      }
      Ref parent(g.nf.ParentScopeName(scope.get(), 0));
      if (!parent) return nullptr;
      scope = std::move(parent);
    }
  }
  Ref iter(PyObject_GetIter(info_iter));
  if (!iter) return nullptr;
  Ref scope_fn;
  while (PyObject *item = PyIter_Next(iter.get())) {
    Ref info(item);
    // The iterator may yield None in place of a record, and such an item is passed over.
    if (info.get() == Py_None) continue;
    if (Py_TYPE(info.get()) != g.bf.CBlockFactType) {
      tvb::RaiseExpected("tervan.blockfact.CBlockFact", info.get());
      return nullptr;
    }
    blockfact::CBlockFact *rec = BF(info.get());
    blockfact::CBlockFactKey *key = KeyOf(info.get());
    if (!key) return nullptr;
    // The record's key is held, since its fields are still read after calls that can run other
    // code.
    Ref hold_key(NewRef(reinterpret_cast<PyObject *>(key)));
    deduceframe::CInferContextObject *c = Ctx(ctx, "SubContext");
    if (!c) return nullptr;
    // Each record gets a fresh subcontext from the caller's ctx, so the whole expression set on it
    // below belongs to this record alone.
    Ref sub(reinterpret_cast<PyObject *>(c->vtab->SubContext(c, 0, nullptr)));
    if (!sub) return nullptr;
    {
      Ref whole(g.nf.FullyScopedName(key->for_loc, key->for_scope, n.empty, 0));
      if (!whole) return nullptr;
      Ref r(CTX(sub.get())->vtab->SetWholeExpr(CTX(sub.get()), whole.get(), 0, 0));
      if (!r) return nullptr;
    }
    // Without an asking place private names are shown. With one, the record must match the pair in
    // location and then in scope. For an instance scope the class in the pair is first turned into
    // its instance name, so code in class C sees the private names set on instances of C as well
    // as those of C itself.
    int include_private = 1;
    if (have_pair) {
      include_private = PyObject_RichCompareBool(rec->loc, pair_loc.get(), Py_EQ);
      if (include_private < 0) return nullptr;
      if (include_private) {
        int inst = g.nf.IsInstanceScope(key->for_scope, 0);
        if (inst < 0) return nullptr;
        if (inst) {
          Ref inst_name(g.nf.GetInstanceNameForClass(pair_scope.get(), 0));
          if (!inst_name) return nullptr;
          include_private = PyObject_RichCompareBool(rec->for_scope, inst_name.get(), Py_EQ);
        } else {
          include_private = PyObject_RichCompareBool(rec->for_scope, pair_scope.get(), Py_EQ);
        }
        if (include_private < 0) return nullptr;
      }
    }
    // Names count as imported when the record comes from a star import or when its scanned scope
    // is n.dir.
    int imported = rec->from_import_star != 0;
    if (!imported && key->scanned_scope && PyUnicode_Check(key->scanned_scope))
      imported = PyUnicode_Compare(key->scanned_scope, n.dir) == 0;
    PyObject *imp = imported ? Py_True : Py_False;
    {
      // The plain names go first. A name stored here is already in the result when the instance
      // names are gone through, and is not added a second time.
      Ref r(MakerVtab(self)->_AddNamesFromInfoBytesDict(self, info_iter, info.get(), 0, include_private, imp,
                                                         sub.get(), 0));
      if (!r) return nullptr;
    }
    int leaf_inst;
    if (PyObject_TypeCheck(info_iter, g.dw.CBlockFactIterType)) {
      leaf_inst = BFI(info_iter)->fLeafIsInstance != 0;
    } else {
      leaf_inst = Truth(PyObject_GetAttr(info_iter, n.fLeafIsInstance));
      if (leaf_inst < 0) return nullptr;
    }
    // Imported records have no second round, so the imported argument can be a plain False here.
    if (leaf_inst && !imported) {
      Ref r(MakerVtab(self)->_AddNamesFromInfoBytesDict(self, info_iter, info.get(), 1, include_private, Py_False,
                                                         sub.get(), 0));
      if (!r) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject *AddNamesFromInfoBytesDict(Self *self, PyObject *info_iter, PyObject *info, int inst_names,
                                    int include_private, PyObject *imported, PyObject *ctx, int) {
  // Runs the names of one record through a row of filters and hands those that are left to
  // _MaybeAddSingleName. inst_names chooses which of the record's two dicts is read.
  if (RequireBlockFactIter(info_iter) < 0) return nullptr;
  if (RequireBlockFact(info, "for_scope") < 0) return nullptr;
  Ref keep_self(NewRef(Obj(self)));
  Ref keep_info(NewRef(info));
  deducewalkers::CBlockFactIter *bi = BFI(info_iter);
  blockfact::CBlockFact *rec = BF(info);
  PyObject *from_base = Py_False;
  // In an attribute walk, a record whose scope is neither the leaf scope nor n.empty belongs to a
  // base class. Walking class D derived from C, the records of C set from_base and those of D
  // don't.
  if (bi->fLeafIsClass || bi->fLeafIsInstance) {
    int ne = PyObject_RichCompareBool(rec->for_scope, bi->fLeafScope, Py_NE);
    if (ne < 0) return nullptr;
    if (ne) {
      int nonempty = PyObject_RichCompareBool(rec->for_scope, n.empty, Py_NE);
      if (nonempty < 0) return nullptr;
      if (nonempty) from_base = Py_True;
    }
  }
  PyObject *equivs = inst_names ? rec->inst_type_equivs : rec->type_equivs;
  // A record without this dict has no names of the kind asked for, which is not an error.
  if (!equivs || equivs == Py_None) Py_RETURN_NONE;
  if (!PyDict_Check(equivs)) {
    tvb::RaiseExpected("dict", equivs);
    return nullptr;
  }
  // The loop below walks this dict while other code runs, so it must not be freed if the record
  // lets go of it.
  Ref keep_equivs(NewRef(equivs));
  blockfact::CBlockFactKey *key = KeyOf(info);
  if (!key) return nullptr;
  Ref scope(NewRef(key->for_scope));
  int inst_scope = 0;
  if (!inst_names) {
    inst_scope = g.nf.IsInstanceScope(scope.get(), 0);
    if (inst_scope < 0) return nullptr;
  }
  // The scope passed on is that of the class, not of the instance. Instance names always need the
  // change, while plain names need it only if the key's scope is an instance scope, which is why
  // that is tested for them alone.
  if (inst_names || inst_scope) {
    scope.reset(g.nf.GetClassForInstanceName(key->for_scope, 0));
    if (!scope) return nullptr;
  }
  // PyDict_Next must not go on over a dict that has been resized. The size is noted here and
  // compared after every name.
  Py_ssize_t size = PyDict_GET_SIZE(equivs);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(equivs, &pos, &k, &v)) {
    // PyDict_Next gives borrowed references, and an entry can be replaced during the calls below,
    // so name and infos are held.
    Ref name(NewRef(k)), ibytes(NewRef(v));
    if (!PyUnicode_Check(name.get())) {
      tvb::RaiseExpected("str", name.get());
      return nullptr;
    }
    // The filters set a flag and don't use continue, so the size check at the end of the loop also
    // runs for names that are passed over.
    bool skip = false;
    // The restriction is read again for every name, since code called from this loop could replace
    // it. Null and None both mean that no restriction applies.
    if (self->_fOnlyTheseNames && self->_fOnlyTheseNames != Py_None) {
      Ref only(NewRef(self->_fOnlyTheseNames));
      int in = PySequence_Contains(only.get(), name.get());
      if (in < 0) return nullptr;
      skip = !in;
    }
    if (!skip) {
      Py_ssize_t len = PyUnicode_GET_LENGTH(name.get());
      // Keys with a dot or a bracket, such as a.b or a[0], are not plain names and can't be
      // offered. The empty key, n.ret and keys with None for infos are dropped as well.
      if (PyUnicode_FindChar(name.get(), '.', 0, len, 1) >= 0 || PyUnicode_FindChar(name.get(), '[', 0, len, 1) >= 0 ||
          len == 0 || PyUnicode_Compare(name.get(), n.ret) == 0 || ibytes.get() == Py_None) {
        skip = true;
      }
    }
    if (!skip) {
      Ref s(AsStr(name.get()));
      if (!s) return nullptr;
      // A name already in the result is left alone, so the record that comes first decides its
      // words and a later one does not add to them.
      int have = InCompletions(self, s.get());
      if (have < 0) return nullptr;
      skip = have;
    }
    if (!skip && !include_private) {
      int priv = g.nf.IsPrivateName(name.get(), 0);
      if (priv < 0) return nullptr;
      skip = priv;
    }
    if (!skip) {
      // The record itself has the last word before the name's infos are walked.
      int filtered = rec->vtab->_IsNameFilteredOut(rec, name.get(), 0);
      if (filtered < 0) return nullptr;
      skip = filtered;
    }
    if (!skip) {
      Ref r(MakerVtab(self)->_MaybeAddSingleName(self, info_iter, info, name.get(), ibytes.get(), inst_names,
                                                  scope.get(), imported, from_base, ctx, 0));
      if (!r) return nullptr;
    }
    // A name added or removed during the calls above would make the next PyDict_Next step
    // unreliable, so the loop ends with the error Python raises in this case.
    if (PyDict_GET_SIZE(equivs) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// Takes pointers to the kind letters and reads them on each call, so the letters must have been
// filled in by then.
bool IsOneOf(char kind, std::initializer_list<char *> kinds) {
  for (char *k : kinds)
    if (kind == *k) return true;
  return false;
}

// The words a scanner recorded for a name. A stub binds a name under a
// version test with its word wrapped as the name's infos are
// (':I(sys.version_info>=(3,9)) imported'): the word is what follows the
// condition, which the name's own infos already answer for.
static Py_ssize_t ConditionEnd(PyObject *word) {
  // Gives the index at which the word after the condition starts, or -1 if the word isn't wrapped.
  // In ':I(a>=(3,9)) x' the depth is 1 at index 2, 2 at index 6, 1 at index 10 and 0 at index 11.
  // Index 12 holds the space, so the result is 13, the index of x.
  Py_ssize_t n = PyUnicode_GET_LENGTH(word);
  if (n < 3 || PyUnicode_READ_CHAR(word, 0) != ':' || PyUnicode_READ_CHAR(word, 1) != 'I' ||
      PyUnicode_READ_CHAR(word, 2) != '(')
    return -1;
  Py_ssize_t depth = 0;
  for (Py_ssize_t i = 2; i < n; i++) {
    Py_UCS4 c = PyUnicode_READ_CHAR(word, i);
    if (c == '(') {
      depth++;
    } else if (c == ')' && --depth == 0) {
      // The closing parenthesis only ends a condition if a space follows. Without it the text is
      // treated as an ordinary word and kept whole.
      return i + 1 < n && PyUnicode_READ_CHAR(word, i + 1) == ' ' ? i + 2 : -1;
    }
  }
  // The parentheses never balanced, so the word is kept as it is.
  return -1;
}

static PyObject *DomainWordSet(PyObject *seq) {
  Ref words(PySet_New(nullptr));
  // If the set could not be made, the iterator stays null as well, so the one test below covers
  // both failures.
  Ref it(words ? PyObject_GetIter(seq) : nullptr);
  if (!it) return nullptr;
  while (PyObject *raw = PyIter_Next(it.get())) {
    Ref word(raw);
    // Conditions can be nested and are taken off one at a time: ':I(a) :I(b) imported' becomes
    // ':I(b) imported' and then 'imported'. Objects that aren't strings go into the set unchanged.
    // Equal words from different conditions end up as one.
    while (PyUnicode_Check(word.get())) {
      Py_ssize_t end = ConditionEnd(word.get());
      if (end < 0) break;
      word.reset(PyUnicode_Substring(word.get(), end, PyUnicode_GET_LENGTH(word.get())));
      if (!word) return nullptr;
    }
    if (PySet_Add(words.get(), word.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return words.release();
}

// A position the scanner appends to a name's infos: of its first set, read
// or hint (':n42', ':g7', ':H-1').
bool IsPositionMark(PyObject *ib) {
  if (!PyBytes_Check(ib)) return false;
  const char *s = PyBytes_AS_STRING(ib);
  Py_ssize_t n = PyBytes_GET_SIZE(ib), i = 2;
  if (n < 3 || s[0] != ':' || !(s[1] == *g.nf.kSetKind || s[1] == *g.nf.kGetKind || s[1] == *g.nf.kSetTypeHintKind))
    return false;
  // A single minus is allowed before the digits: ':H-1' passes because a 1 follows, but ':H-' is
  // refused, since nothing is left after the sign.
  if (s[i] == '-') i++;
  if (i == n) return false;
  for (; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Whether a name is bound on this interpreter. A stub binds names under
// version tests with each info wrapped in the test
// (':I(sys.version_info>=(3,12)) :cbatched|0|(...)'), but the positions of
// the name's first set, read and hint stand beside them without it, and the
// walk counts those as where the name is set: a name whose every info is
// dropped by its test is not there at all. 1 when some info other than a
// position holds (or none is under a test), 0 when none does, -1 on failure.
int BoundPastItsTests(PyObject *compound, PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx) {
  if (!PyBytes_Check(compound)) return 1;  // the walk reports it
  PyObject *cond = *g.nf.kConditionalPrefix;
  const char *s = PyBytes_AS_STRING(compound);
  Py_ssize_t n = PyBytes_GET_SIZE(compound), cn = PyBytes_GET_SIZE(cond);
  bool any = false;
  // A plain search for the prefix followed by an opening parenthesis. If there is none, the name
  // has no tests to fail and the iterator below is not needed. The bound i + cn < n makes sure
  // that the byte after the prefix can be read.
  for (Py_ssize_t i = 0; !any && i + cn < n; i++)
    any = memcmp(s + i, PyBytes_AS_STRING(cond), cn) == 0 && s[i + cn] == '(';
  if (!any) return 1;
  // This look ahead uses an iterator of its own, with None as the filter, so the walk in
  // MaybeAddSingleName still starts at the first info.
  Ref it(NewInfoBytesIter(compound, loc, scope, engine, ctx, Py_None));
  if (!it) return -1;
  int out = 0;
  // Every way out of the loop is a break and not a return, so that IterDone below is reached after
  // a failure too.
  for (;;) {
    int r = IB(it.get())->vtab->AdvanceToNext(IB(it.get()), 0);
    if (r < 0) {
      out = -1;
      break;
    }
    if (r == 0) break;
    Ref ib(IB(it.get())->vtab->GetCurrentInfoBytes(IB(it.get()), 0));
    if (!ib) {
      out = -1;
      break;
    }
    // If the one tested info fails its test and only ':n42' remains, the loop meets nothing but a
    // position and the result stays 0. The first info of another sort settles it as 1.
    if (!IsPositionMark(ib.get())) {
      out = 1;
      break;
    }
  }
  IterDone(it.get());
  return out;
}

PyObject *MaybeAddSingleName(Self *self, PyObject *info_iter, PyObject *info, PyObject *name,
                             PyObject *compound_ibytes, int inst_names, PyObject *scope, PyObject *imported,
                             PyObject *from_base_cls, PyObject *ctx, int) {
  // Decides about one name. It walks the infos, noting locations, collecting definitions that
  // resolve directly and marking whether inference is needed. The is-defined support then gives
  // the verdict, and the domain words are gathered and stored. A name that isn't offered returns
  // False and not null, so a caller must test for null alone to detect failure.
  if (RequireBlockFactIter(info_iter) < 0) return nullptr;
  if (RequireBlockFact(info, "key") < 0) return nullptr;
  // The walk and the inference can run Python code, so the objects whose fields are read later are
  // held until the end.
  Ref keep_self(NewRef(Obj(self)));
  Ref keep_info(NewRef(info));
  Ref keep_iter(NewRef(info_iter));
  deducewalkers::CBlockFactIter *bi = BFI(info_iter);
  blockfact::CBlockFact *rec = BF(info);
  if (NotNone(self->_fIsDefinedSupport ? self->_fIsDefinedSupport : Py_None, "_GetInfoFilter") < 0) return nullptr;
  Ref support(NewRef(self->_fIsDefinedSupport));
  auto *sup = reinterpret_cast<_CIsDefinedSupport *>(support.get());
  blockfact::CBlockFactKey *key = KeyOf(info);
  if (!key) return nullptr;
  Ref hold_key(NewRef(reinterpret_cast<PyObject *>(key)));
  PyObject *for_loc = key->for_loc;

  // Two of the flags follow the iterator's present position, so the filter is made anew for each
  // name and not kept on the builder.
  tIsDefinedFlags flags{self->_fIncludeUsed, 0, 0, bi->fCurrIncludeNames, bi->fCurrIncludeTypeParams};
  Ref filter(sup->vtab->_GetInfoFilter(sup, &flags, 1, 0));
  if (!filter) return nullptr;
  Ref engine(NewRef(self->_fEngine ? self->_fEngine : Py_None));
  int bound = BoundPastItsTests(compound_ibytes, for_loc, scope, engine.get(), ctx);
  if (bound < 0) return nullptr;
  if (!bound) return NewRef(Py_False);
  Ref it(NewInfoBytesIter(compound_ibytes, for_loc, scope, engine.get(), ctx, filter.get()));
  if (!it) return nullptr;

  // Starts at zero, is updated by _IsDefinedProcessCurrentMatch for each info, and is read once by
  // _IsDefinedFromCompleteLoopData after the walk. The two calls must share this one object.
  tIsDefinedLoopData loop{};
  Ref resolved;  // a set, made at the first definition
  Ref local_fs, stub_fs, first_stub_loc;
  bool instance_like = false, is_property = false, needs_inference = false;
  const bool leaf_is_class = bi->fLeafIsClass != 0, leaf_is_inst = bi->fLeafIsInstance != 0;
  int inst_scope = -1;  // IsInstanceScope(key.for_scope), asked once

  // The loop is a lambda so that its many failure exits return to one place, where the iterator is
  // finished before the error is passed on.
  auto walk = [&]() -> int {
    for (;;) {
      int r = IB(it.get())->vtab->AdvanceToNext(IB(it.get()), 0);
      if (r < 0) return -1;
      if (r == 0) return 0;
      char kind = IB(it.get())->vtab->GetCurrentKind(IB(it.get()), 0);
      // 0xFF is the error value but could also be a kind, so the error indicator has to confirm a
      // failure.
      if (kind == static_cast<char>(0xFF) && PyErr_Occurred()) return -1;
      // Mere reads of a name count only if the builder was asked to include used names.
      if (!self->_fIncludeUsed && kind == *g.nf.kGetKind) continue;
      // On a class, a type hint counts only if the record's scope is an instance scope. Otherwise
      // it is passed over before the support sees it, so it can't make the name count as defined.
      if (leaf_is_class && kind == *g.nf.kSetTypeHintKind) {
        if (inst_scope < 0 && (inst_scope = g.nf.IsInstanceScope(key->for_scope, 0)) < 0) return -1;
        if (!inst_scope) continue;
      }
      Ref m(sup->vtab->_IsDefinedProcessCurrentMatch(sup, it.get(), for_loc, &loop, 0));
      if (!m) return -1;
      // For these kinds a matching location is all that is taken from the info: it gives the
      // scoped name but no resolved value. The first match in a stub and the first one elsewhere
      // are kept apart, because the second is preferred later.
      if (m.get() != Py_None &&
          IsOneOf(kind, {g.nf.kSetKind, g.nf.kSetTypeHintKind, g.nf.kGetKind, g.nf.kTypeParameterKind})) {
        if (loop.last_was_set_in_pyi) {
          if (!first_stub_loc) first_stub_loc.reset(NewRef(m.get()));
          if (!stub_fs && !(stub_fs = Ref(g.nf.FullyScopedName(m.get(), key->for_scope, name, 0)))) return -1;
        } else if (!local_fs && !(local_fs = Ref(g.nf.FullyScopedName(m.get(), key->for_scope, name, 0)))) {
          return -1;
        }
        // A name with a type hint is treated as a value of an instance, which keeps the n.cls word
        // off it at the end.
        if (kind == *g.nf.kSetTypeHintKind) instance_like = true;
        continue;
      }
      // What gets here is either a definition that can be resolved on the spot or something whose
      // value is not plain from the info, such as a set without a matching location. The latter is
      // left to the inference after the walk.
      if (!IsOneOf(kind, {g.nf.kFunctionKind, g.nf.kMethodKind, g.nf.kUnboundMethodKind, g.nf.kClassKind,
                          g.nf.kTypedLiteralKind})) {
        needs_inference = true;
        continue;
      }
      // The set is made only when the first definition turns up, so a null resolved later means
      // that there were none.
      if (!resolved && !(resolved = Ref(PySet_New(nullptr)))) return -1;
      Ref ib(IB(it.get())->vtab->GetCurrentInfoBytes(IB(it.get()), 0));
      if (!ib) return -1;
      Ref cur_loc(IB(it.get())->vtab->GetCurrentLocation(IB(it.get()), 0));
      if (!cur_loc) return -1;
      Ref cur_scope(IB(it.get())->vtab->GetCurrentScope(IB(it.get()), 0));
      if (!cur_scope) return -1;
      Ref single(EngineSingle(engine.get(), ib.get(), cur_loc.get(), cur_scope.get()));
      if (!single) return -1;
      // Seen from an instance, a property stands for its value and not for its def. When the
      // engine answers true it has put the values into resolved itself, so the def is not added.
      if (leaf_is_inst && namefacts::IsDefKind(kind)) {
        int prop = Truth(CallMethod(engine.get(), n._AddResolvedsForProperty, {resolved.get(), single.get(), ctx}));
        if (prop < 0) return -1;
        if (prop) {
          instance_like = is_property = true;
          continue;
        }
      }
      // A typed literal isn't added as it stands. The engine's literal support puts the values for
      // it into resolved.
      if (kind == *g.nf.kTypedLiteralKind) {
        Ref lit(PyObject_GetAttr(engine.get(), n._fLiteralSupport));
        if (!lit) return -1;
        if (NotNone(lit.get(), "_AddResolvedsForLiteralSingle") < 0) return -1;
        Ref r(CallMethod(lit.get(), n._AddResolvedsForLiteralSingle, {resolved.get(), single.get(), ctx}));
        if (!r) return -1;
        continue;
      }
      if (PySet_Add(resolved.get(), single.get()) < 0) return -1;
    }
  };
  int wr = walk();
  // The iterator is finished before the outcome is looked at, so it is done after a failed walk
  // too.
  IterDone(it.get());
  if (wr < 0) return nullptr;

  if (!PyUnicode_Check(name)) {
    tvb::RaiseExpected("str", name);
    return nullptr;
  }
  Ref loc(sup->vtab->_IsDefinedFromCompleteLoopData(sup, name, reinterpret_cast<PyObject *>(key),
                                                    first_stub_loc ? first_stub_loc.get() : Py_None, &loop, 0));
  if (!loc) return nullptr;
  if (loc.get() == Py_None) return NewRef(Py_False);
  // The verdict must be the record's own location, compared by identity. A name placed elsewhere
  // is not offered from this record. Keyword-only mode accepts it all the same.
  if (loc.get() != for_loc && !self->_fInvocationKeywordArgsOnly) return NewRef(Py_False);
  // A definition outside the stubs is preferred, and the one from a stub is used only if there is
  // no other.
  Ref fully_scoped(local_fs ? local_fs.release() : stub_fs.release());
  if (!fully_scoped) {
    PyErr_SetString(PyExc_RuntimeError, "a defined name without a location match");
    return nullptr;
  }
  if (self->_fRewriteScopesIfInstanceScope) {
    if (inst_scope < 0 && (inst_scope = g.nf.IsInstanceScope(key->for_scope, 0)) < 0) return nullptr;
    // For a key with an instance scope, the name is put at the record's own scope in place of the
    // key's.
    if (inst_scope) {
      fully_scoped.reset(g.nf.FullyScopedName(for_loc, rec->for_scope, name, 0));
      if (!fully_scoped) return nullptr;
    }
  }
  Ref domains;
  // The words recorded for a property describe the def behind it, so they are left out and the
  // words come from the resolved values below.
  if (is_property) {
    domains.reset(PySet_New(nullptr));
  } else {
    Ref seq(inst_names ? rec->vtab->GetInstDomainSeq(rec, name, 0) : rec->vtab->GetDomainSeq(rec, name, 0));
    if (!seq) return nullptr;
    domains.reset(DomainWordSet(seq.get()));
  }
  if (!domains) return nullptr;
  Ref reason(NoneRef());
  // Inference can be slow, so it is only started while the context has time left. When time is up,
  // the name is still stored with the words known so far.
  if (needs_inference) {
    deduceframe::CInferContextObject *c = Ctx(ctx, "OutOfTime");
    if (!c) return nullptr;
    int out = c->vtab->OutOfTime(c, 0);
    if (out < 0) return nullptr;
    if (!out) {
      deduceframe::SubContextOpt opt{1, 1};
      Ref sub(reinterpret_cast<PyObject *>(c->vtab->SubContext(c, 0, &opt)));
      if (!sub) return nullptr;
      Ref r(EngineResolve(engine.get(), fully_scoped.get(), sub.get()));
      // The reason is read before Done is called on the subcontext, while its result is still
      // there to read.
      if (r) reason.reset(NewRef(CTX(sub.get())->fReasonIncomplete ? CTX(sub.get())->fReasonIncomplete : Py_None));
      {
        PyObject *et, *ev, *etb;
        // Done must run whether the inference worked or not. An exception from the inference is
        // set aside for the call and put back after it, so it wins over one from Done.
        PyErr_Fetch(&et, &ev, &etb);
        Ref done(CTX(sub.get())->vtab->Done(CTX(sub.get()), 0));
        if (et) {
          PyErr_Clear();
          PyErr_Restore(et, ev, etb);
        } else if (!done) {
          return nullptr;
        }
      }
      if (!r) return nullptr;
      if (r.get() != Py_None && !PySet_Check(r.get())) {
        tvb::RaiseExpected("set", r.get());
        return nullptr;
      }
      if (!resolved) {
        // A copy: the engine's sets may be shared with its caches.
        if (r.get() != Py_None && !(resolved = Ref(PySet_New(r.get())))) return nullptr;
      } else {
        // Adding None to a set of definitions gives the error Python gives for looping over None.
        // With no definitions yet, None is accepted above and leaves resolved null.
        if (r.get() == Py_None) {
          PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
          return nullptr;
        }
        if (_PySet_Update(resolved.get(), r.get()) < 0) return nullptr;
      }
    }
  }
  if (resolved) {
    // The resolved values add their words to those the scanner recorded, so a name bound to a
    // module gains n.module here.
    Ref r(MakerVtab(self)->_AddToDomainsFromSingleNameResolved(self, domains.get(), resolved.get(), 0));
    if (!r) return nullptr;
  }
  int t = PyObject_IsTrue(imported);
  if (t < 0) return nullptr;
  if (t && PySet_Add(domains.get(), n.imported) < 0) return nullptr;
  t = PyObject_IsTrue(from_base_cls);
  if (t < 0) return nullptr;
  if (t) {
    Ref s(AsStr(name));
    if (!s) return nullptr;
    // The inherited word is only for a name that isn't in the result yet. The store step merges
    // words, so without this test a name already stored from the class itself would be marked as
    // inherited too.
    int have = InCompletions(self, s.get());
    if (have < 0) return nullptr;
    if (!have && PySet_Add(domains.get(), n.inherited) < 0) return nullptr;
  }
  // Names in an attribute walk get n.attrib. n.cls is added to those that belong to the class
  // itself: not from the instance dict, not a property and without a type hint.
  if (leaf_is_inst || leaf_is_class) {
    if (PySet_Add(domains.get(), n.attrib) < 0) return nullptr;
    if (!inst_names && !instance_like && PySet_Add(domains.get(), n.cls) < 0) return nullptr;
  }
  // Without resolved values None is passed, and the caller's dict of resolved values gets no entry
  // for this name.
  Ref r(MakerVtab(self)->_AddFullyScopedToDicts(self, fully_scoped.get(), domains.get(),
                                                 resolved ? resolved.get() : Py_None, reason.get(), 0));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

// ===========================================================================
// Python side

constexpr int kObjFieldCount = 8;

// The one list of the object fields this type owns. M_new, M_traverse, M_clear, M_dealloc and
// M_setstate all go through it, so a new field has to be added here and in the count. M_setstate
// fills the fields by position, so its vals array must keep the same order.
void ObjFields(Self *s, PyObject **out[kObjFieldCount]) {
  out[0] = &s->_fEngine;
  out[1] = &s->_fVisibleFrom;
  out[2] = &s->_fOnlyTheseNames;
  out[3] = &s->_fFullyScopedDict;
  out[4] = &s->_fResolvedDict;
  out[5] = &s->_fCompletionsDict;
  out[6] = &s->_fIncompleteDict;
  out[7] = &s->_fIsDefinedSupport;
}

// The base type allocates the object, then its table is replaced by the one for this type. The
// fields start as None, so an instance made without its constructor can still be read, pickled and
// freed.
PyObject *M_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *self = g.d.type->tp_new(type, args, kwds);
  if (!self) return nullptr;
  Self *s = AsM(self);
  s->base.vtab = reinterpret_cast<destroyable::CDestroyable_vtab *>(&gMakerVtab);
  PyObject **f[kObjFieldCount];
  ObjFields(s, f);
  for (PyObject **p : f) *p = NoneRef();
  return self;
}

int M_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"engine",
                                   "visible_from",
                                   "for_attrib",
                                   "leaf_only",
                                   "invocation_keyword_args_only",
                                   "include_builtins",
                                   "include_used",
                                   "fully_scoped_dict",
                                   "resolved_dict",
                                   "incomplete_dict",
                                   "rewrite_scope_if_instance_scope",
                                   nullptr};
  // Arguments that were not given are left null, which is how the defaults below are chosen. Only
  // engine is required.
  PyObject *a[11];
  if (tvb::ParseTupleArgs("CSuggestMaker", args, kwds, kw, 1, 11, a) < 0) return -1;
  PyObject *engine = a[0];
  PyObject *visible_from = a[1] ? a[1] : Py_None;
  PyObject *for_attrib = a[2] ? a[2] : Py_None;
  PyObject *leaf_only = a[3] ? a[3] : Py_None;
  PyObject *kw_only = a[4] ? a[4] : Py_False;
  PyObject *include_builtins = a[5] ? a[5] : Py_None;
  PyObject *include_used = a[6] ? a[6] : Py_False;
  PyObject *dicts[3] = {a[7] ? a[7] : Py_None, a[8] ? a[8] : Py_None, a[9] ? a[9] : Py_None};
  PyObject *rewrite = a[10] ? a[10] : Py_True;
  Self *s = AsM(self);
  if (destroyable::InitBase(&g.d, self, nullptr) < 0) return -1;
  // Defaults that depend on other arguments.
  int kw_truth = PyObject_IsTrue(kw_only);
  if (kw_truth < 0) return -1;
  int fa, lo, ib;
  if (for_attrib == Py_None) {
    fa = !kw_truth;
  } else if ((fa = PyObject_IsTrue(for_attrib)) < 0) {
    return -1;
  }
  if (leaf_only == Py_None) {
    lo = kw_truth;
  } else if ((lo = PyObject_IsTrue(leaf_only)) < 0) {
    return -1;
  }
  if (include_builtins == Py_None) {
    ib = !fa;
  } else if ((ib = PyObject_IsTrue(include_builtins)) < 0) {
    return -1;
  }
  if (CheckArg(engine, g.dc.coreType, "engine") < 0) return -1;
  // The macro stores the new reference before it releases the old one, so calling the constructor
  // again on the same object neither leaks nor leaves a dead pointer in the field.
  Py_XSETREF(s->_fEngine, NewRef(engine));
  if (CheckArg(visible_from, g.nf.CFullyScopedName, "visible_from") < 0) return -1;
  Py_XSETREF(s->_fVisibleFrom, NewRef(visible_from));
  int iu = PyObject_IsTrue(include_used);
  if (iu < 0) return -1;
  s->_fForAttrib = fa;
  s->_fLeafOnly = lo;
  s->_fInvocationKeywordArgsOnly = kw_truth;
  s->_fIncludeBuiltins = ib;
  s->_fIncludeUsed = iu;
  const char *names[3] = {"fully_scoped_dict", "resolved_dict", "incomplete_dict"};
  PyObject **slots[3] = {&s->_fFullyScopedDict, &s->_fResolvedDict, &s->_fIncompleteDict};
  for (int i = 0; i < 3; i++) {
    if (CheckArg(dicts[i], &PyDict_Type, names[i]) < 0) return -1;
    Py_XSETREF(*slots[i], NewRef(dicts[i]));
  }
  int rw = PyObject_IsTrue(rewrite);
  if (rw < 0) return -1;
  s->_fRewriteScopesIfInstanceScope = rw;
  // Running the constructor again starts afresh: the restriction is lifted here and the result
  // dict is replaced below, so names from an earlier use don't count as taken.
  Py_XSETREF(s->_fOnlyTheseNames, NoneRef());
  PyObject *sup = NewIsDefinedSupport(engine);
  if (!sup) return -1;
  Py_XSETREF(s->_fIsDefinedSupport, sup);
  PyObject *d = PyDict_New();
  if (!d) return -1;
  Py_XSETREF(s->_fCompletionsDict, d);
  return 0;
}

// Every owned object must be reported, or the collector could not find cycles that run through the
// builder, such as a caller's dict that holds the builder.
int M_traverse(PyObject *self, visitproc visit, void *arg) {
  PyObject **f[kObjFieldCount];
  ObjFields(AsM(self), f);
  for (PyObject **p : f) Py_VISIT(*p);
  return destroyable::TraverseBase(&g.d, self, visit, arg);
}

// Leaves the fields null and not None, which is why code that reads them, such as GetObj and
// M_reduce, takes null as None.
int M_clear(PyObject *self) {
  PyObject **f[kObjFieldCount];
  ObjFields(AsM(self), f);
  for (PyObject **p : f) Py_CLEAR(*p);
  return destroyable::ClearBase(&g.d, self);
}

void M_dealloc(PyObject *self) {
  // Taken off the collector's list first, so a collection set off by the releases below doesn't
  // visit a half-cleared object.
  PyObject_GC_UnTrack(self);
  PyObject **f[kObjFieldCount];
  ObjFields(AsM(self), f);
  for (PyObject **p : f) Py_CLEAR(*p);
  destroyable::DeallocBase(&g.d, self);
}

// --- Python-visible forms ---------------------------------------------------

#define SM_PARSE(fname, nreq, nmax, ...)                                                          \
  static const char *const kw[] = {__VA_ARGS__, nullptr};                                         \
  PyObject *a[nmax];                                                                              \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw, nreq, nmax, a) < 0) return nullptr;

// The Python forms parse their arguments and then go through the table, so Python and native
// callers reach the same function.
PyObject *Py_Build(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("Build", 2, 2, "resolved", "ctx");
  return MakerVtab(AsM(self))->Build(AsM(self), a[0], a[1], 0);
}

PyObject *Py_FindInvocationKeywordArgs(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_FindInvocationKeywordArgs", 2, 2, "reduced", "ctx");
  // Takes None or an exact set. Other iterables and set subclasses are refused here, though the
  // native function would loop over them.
  if (a[0] != Py_None && !PySet_CheckExact(a[0])) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected set, got %.200s)", "reduced",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  return MakerVtab(AsM(self))->_FindInvocationKeywordArgs(AsM(self), a[0], a[1], 0);
}

PyObject *Py_AddAllNamesFromResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_AddAllNamesFromResolved", 3, 3, "resolved", "depth", "ctx");
  return MakerVtab(AsM(self))->_AddAllNamesFromResolved(AsM(self), a[0], a[1], a[2], 0);
}

PyObject *Py_GetCompletionsDict(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetCompletionsDict", nargs, kwnames) < 0) return nullptr;
  return MakerVtab(AsM(self))->GetCompletionsDict(AsM(self), 0);
}

PyObject *Py_AddToCompletionNames(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_AddToCompletionNames", 2, 2, "info_iter", "ctx");
  // The native function checks the context only once it reaches a record, so a wrong one is
  // refused here, before the iterator is touched.
  if (CheckCtx(a[1]) < 0) return nullptr;
  return MakerVtab(AsM(self))->_AddToCompletionNames(AsM(self), a[0], a[1], 0);
}

// Shared by the two forms that take an iterator, a record and a context. The first argument that
// doesn't fit decides the error.
int CheckIterInfoCtx(PyObject *info_iter, PyObject *info, PyObject *ctx) {
  if (CheckArg(info_iter, g.dw.CBlockFactIterType, "info_iter") < 0 ||
      CheckArg(info, g.bf.CBlockFactType, "info") < 0 || CheckCtx(ctx) < 0)
    return -1;
  return 0;
}

PyObject *Py_AddNamesFromInfoBytesDict(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_AddNamesFromInfoBytesDict", 6, 6, "info_iter", "info", "inst_names", "include_private", "imported",
           "ctx");
  int inst, priv;
  if (CheckIterInfoCtx(a[0], a[1], a[5]) < 0 || tvb::AsInt(a[2], &inst) < 0 || tvb::AsInt(a[3], &priv) < 0)
    return nullptr;
  return MakerVtab(AsM(self))->_AddNamesFromInfoBytesDict(AsM(self), a[0], a[1], inst, priv, a[4], a[5], 0);
}

PyObject *Py_MaybeAddSingleName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_MaybeAddSingleName", 9, 9, "info_iter", "info", "name", "compound_ibytes", "inst_names", "scope",
           "imported", "from_base_cls", "ctx");
  int inst;
  if (CheckIterInfoCtx(a[0], a[1], a[8]) < 0) return nullptr;
  // inst_names is taken by its truth value here, so any object will do, while
  // _AddNamesFromInfoBytesDict converts its flags to integers.
  if ((inst = PyObject_IsTrue(a[4])) < 0) return nullptr;
  return MakerVtab(AsM(self))->_MaybeAddSingleName(AsM(self), a[0], a[1], a[2], a[3], inst, a[5], a[6], a[7], a[8],
                                                   0);
}

PyObject *Py_AddFullyScopedToDicts(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_AddFullyScopedToDicts", 4, 4, "fully_scoped", "domains", "resolved", "incomplete_reason");
  return MakerVtab(AsM(self))->_AddFullyScopedToDicts(AsM(self), a[0], a[1], a[2], a[3], 0);
}

PyObject *Py_AddToDomainsFromSingleNameResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                                PyObject *kwnames) {
  SM_PARSE("_AddToDomainsFromSingleNameResolved", 2, 2, "domains", "resolved");
  return MakerVtab(AsM(self))->_AddToDomainsFromSingleNameResolved(AsM(self), a[0], a[1], 0);
}

PyObject *Py_GetScopeIter(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  SM_PARSE("_GetScopeIter", 2, 2, "single_r", "ctx");
  // Called directly, because this function has no slot in the table.
  return GetScopeIter(AsM(self), a[0], a[1]);
}

// Pickling: the CDestroyable part, then the fifteen fields in order.
PyObject *M_reduce(PyObject *self, PyObject *) {
  Self *s = AsM(self);
  Ref base(DestroyableState(self));
  if (!base) return nullptr;
  auto o = [](PyObject *v) { return v ? v : Py_None; };
  // The format and the order must match the parse in M_setstate: the base state and two objects,
  // six flags, five objects, one flag, and the support object. Null fields are written as None.
  Ref state(Py_BuildValue("(OOOiiiiiiOOOOOiO)", base.get(), o(s->_fEngine), o(s->_fVisibleFrom), s->_fForAttrib,
                          s->_fLeafOnly, s->_fInvocationKeywordArgsOnly, s->_fIncludeBuiltins, s->_fIncludeUsed,
                          s->_fIncludePosOnlyArgs, o(s->_fOnlyTheseNames), o(s->_fFullyScopedDict),
                          o(s->_fResolvedDict), o(s->_fCompletionsDict), o(s->_fIncompleteDict),
                          s->_fRewriteScopesIfInstanceScope, o(s->_fIsDefinedSupport)));
  if (!state) return nullptr;
  Ref copyreg(PyImport_ImportModule("copyreg"));
  if (!copyreg) return nullptr;
  Ref newobj(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
  if (!newobj) return nullptr;
  // On loading, __newobj__ creates the object through M_new without running the constructor, and
  // M_setstate then fills it from the state.
  return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject *>(Py_TYPE(self)), state.get());
}

PyObject *M_setstate(PyObject *self, PyObject *state) {
  PyObject *base, *engine, *vf, *only, *fsd, *rd, *cd, *idict, *sup;
  int fa, lo, kwo, ib, iu, ipo, rw;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOOiiiiiiOOOOOiO", &base, &engine, &vf, &fa, &lo, &kwo,
                                                  &ib, &iu, &ipo, &only, &fsd, &rd, &cd, &idict, &rw, &sup)) {
    // The parse sets its own exception, but a state that isn't a tuple never reaches it, so the
    // error is raised here.
    if (!PyErr_Occurred()) tvb::RaiseExpected("tuple", state);
    return nullptr;
  }
  // All the objects are checked before anything is stored, so a state with a wrong type leaves the
  // builder's fields as they were.
  if (CheckArg(engine, g.dc.coreType, "engine") < 0 || CheckArg(vf, g.nf.CFullyScopedName, "visible_from") < 0 ||
      CheckArg(only, &PySet_Type, "_fOnlyTheseNames") < 0 || CheckArg(fsd, &PyDict_Type, "fully_scoped_dict") < 0 ||
      CheckArg(rd, &PyDict_Type, "resolved_dict") < 0 || CheckArg(cd, &PyDict_Type, "_fCompletionsDict") < 0 ||
      CheckArg(idict, &PyDict_Type, "incomplete_dict") < 0 || CheckArg(sup, &IsDefinedType, "_fIsDefinedSupport") < 0)
    return nullptr;
  if (RestoreDestroyable(self, base) < 0) return nullptr;
  Self *s = AsM(self);
  PyObject *vals[kObjFieldCount] = {engine, vf, only, fsd, rd, cd, idict, sup};
  PyObject **f[kObjFieldCount];
  ObjFields(s, f);
  // The parsed values are borrowed from the tuple, so each field takes a reference of its own and
  // lets go of what it held.
  for (int i = 0; i < kObjFieldCount; i++) Py_XSETREF(*f[i], NewRef(vals[i]));
  // Flags are brought to 0 or 1, whatever integers the state holds.
  s->_fForAttrib = fa != 0;
  s->_fLeafOnly = lo != 0;
  s->_fInvocationKeywordArgsOnly = kwo != 0;
  s->_fIncludeBuiltins = ib != 0;
  s->_fIncludeUsed = iu != 0;
  s->_fIncludePosOnlyArgs = ipo != 0;
  s->_fRewriteScopesIfInstanceScope = rw != 0;
  Py_RETURN_NONE;
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef M_methods[] = {
    {"Build", TVB_FAST(Py_Build), kFast, "Build(resolved, ctx) -> None: fills the result from the resolved set."},
    {"_FindInvocationKeywordArgs", TVB_FAST(Py_FindInvocationKeywordArgs), kFast,
     "_FindInvocationKeywordArgs(reduced, ctx) -> set of the parameter names usable as keywords."},
    {"_AddAllNamesFromResolved", TVB_FAST(Py_AddAllNamesFromResolved), kFast,
     "_AddAllNamesFromResolved(resolved, depth, ctx) -> None: one pass over a resolved set."},
    {"GetCompletionsDict", TVB_FAST(Py_GetCompletionsDict), kFast,
     "GetCompletionsDict() -> the result dict: name -> tuple of domain words."},
    {"_AddToCompletionNames", TVB_FAST(Py_AddToCompletionNames), kFast,
     "_AddToCompletionNames(info_iter, ctx) -> None: the names of every record of the iterator."},
    {"_AddNamesFromInfoBytesDict", TVB_FAST(Py_AddNamesFromInfoBytesDict), kFast,
     "_AddNamesFromInfoBytesDict(info_iter, info, inst_names, include_private, imported, ctx) -> None."},
    {"_MaybeAddSingleName", TVB_FAST(Py_MaybeAddSingleName), kFast,
     "_MaybeAddSingleName(info_iter, info, name, compound_ibytes, inst_names, scope, imported, from_base_cls, "
     "ctx) -> None when stored, False when not."},
    {"_AddFullyScopedToDicts", TVB_FAST(Py_AddFullyScopedToDicts), kFast,
     "_AddFullyScopedToDicts(fully_scoped, domains, resolved, incomplete_reason) -> None."},
    {"_AddToDomainsFromSingleNameResolved", TVB_FAST(Py_AddToDomainsFromSingleNameResolved), kFast,
     "_AddToDomainsFromSingleNameResolved(domains, resolved) -> None."},
    {"_GetScopeIter", TVB_FAST(Py_GetScopeIter), kFast,
     "_GetScopeIter(single_r, ctx) -> the engine's scope-record iterator for a value, or None."},
    {"__reduce__", M_reduce, METH_NOARGS, nullptr},
    {"__setstate__", M_setstate, METH_O, nullptr},
    {nullptr},
};

// Read-only attributes.
PyObject *GetObj(PyObject *self, void *closure) {
  // The closure carries the field's offset in the struct, not a real pointer, so one getter serves
  // all the object fields. Null is shown as None.
  PyObject *v = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
  return NewRef(v ? v : Py_None);
}
PyObject *GetFlag(PyObject *self, void *closure) {
  // Reads a whole int at the offset, so a field listed with SM_FLAG must be declared as an int.
  int v = *reinterpret_cast<int *>(reinterpret_cast<char *>(self) + reinterpret_cast<size_t>(closure));
  return PyLong_FromLong(v);
}
// The attribute takes the very name of the field, so renaming a field also renames what Python
// sees.
#define SM_OBJ(name, doc) {#name, GetObj, nullptr, doc, reinterpret_cast<void *>(offsetof(Self, name))}
#define SM_FLAG(name, doc) {#name, GetFlag, nullptr, doc, reinterpret_cast<void *>(offsetof(Self, name))}

PyGetSetDef M_getset[] = {
    SM_OBJ(_fEngine, "The inference engine that created the builder."),
    SM_OBJ(_fVisibleFrom, "The place the completion is asked for (CFullyScopedName or None)."),
    SM_FLAG(_fForAttrib, "The names are attributes of the resolved values."),
    SM_FLAG(_fLeafOnly, "Only the first scope of each iteration."),
    SM_FLAG(_fInvocationKeywordArgsOnly, "Only the parameter names usable as keywords in calls."),
    SM_FLAG(_fIncludeBuiltins, "The iteration goes on into the builtins module."),
    SM_FLAG(_fIncludeUsed, "Names a scope only reads are offered too."),
    SM_FLAG(_fIncludePosOnlyArgs, "Position-only parameters (unused)."),
    SM_OBJ(_fOnlyTheseNames, "None, or the only names offered."),
    SM_OBJ(_fFullyScopedDict, "The caller's dict: name -> CFullyScopedName of its first definition."),
    SM_OBJ(_fResolvedDict, "The caller's dict: name -> set of resolved values."),
    SM_OBJ(_fCompletionsDict, "The result: name -> tuple of domain words."),
    SM_OBJ(_fIncompleteDict, "The caller's dict: name -> incomplete reason of its inference."),
    SM_FLAG(_fRewriteScopesIfInstanceScope, "Names found for an instance scope are put in that scope."),
    SM_OBJ(_fIsDefinedSupport, "The builder's is-defined support."),
    {nullptr},
};

}  // namespace

int SetupMaker() {
  // The base table is copied by value before the slots are set, so g.d must be ready by now. The
  // copy keeps the base functions reachable through an instance whose table pointer has been
  // replaced.
  gMakerVtab.base = *g.d.vtab;
  gMakerVtab.Build = Build;
  gMakerVtab._FindInvocationKeywordArgs = FindInvocationKeywordArgs;
  gMakerVtab._AddAllNamesFromResolved = AddAllNamesFromResolved;
  gMakerVtab.GetCompletionsDict = GetCompletionsDict;
  gMakerVtab._AddToCompletionNames = AddToCompletionNames;
  gMakerVtab._AddNamesFromInfoBytesDict = AddNamesFromInfoBytesDict;
  gMakerVtab._MaybeAddSingleName = MaybeAddSingleName;
  gMakerVtab._AddFullyScopedToDicts = AddFullyScopedToDicts;
  gMakerVtab._AddToDomainsFromSingleNameResolved = AddToDomainsFromSingleNameResolved;
  PyTypeObject &t = MakerType;
  t.tp_base = g.d.type;
  // The collector flag goes together with the traverse and clear functions below. The base type
  // flag is not set, so Python code can't subclass this type.
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "Used to implement GetCompletionNames()";
  t.tp_new = M_new;
  t.tp_init = M_init;
  t.tp_traverse = M_traverse;
  t.tp_clear = M_clear;
  t.tp_dealloc = M_dealloc;
  t.tp_methods = M_methods;
  t.tp_getset = M_getset;
  return 0;
}

}  // namespace suggestmaker
