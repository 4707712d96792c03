// tervan.suggestmaker: the completion builder, the is-defined test and the
// single-scope name finder. This source holds the module set-up and the
// helpers the classes share.
#include "tervan/suggestmaker/sm_internal.h"

#include "host/quickgrammar/quickgrammar_api.h"
#include "tervan/octetpad/octetpad_api.h"

namespace suggestmaker {

// Keeps the process-wide state g and n, offers checked calls into the engine, location cache and
// iterators, and brings the module up. The import system calls PyInit_suggestmaker, gets the
// definition and then runs Exec. Exec interns the names, readies the three classes, binds the
// types and functions of other modules into g, and finally runs ModuleBody, which needs those
// bindings. The helpers read g as well, so they work only after the binding step. Most report
// failure by a null or negative result with a Python exception set.
Globals g;
Names n;

namespace {
constexpr const char kFullName[] = "tervan.suggestmaker";
}

// ---------------------------------------------------------------------------
// Shared helpers

int NotNone(PyObject *o, const char *attr) {
  if (o != Py_None) return 0;
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.100s'", attr);
  return -1;
}

// None passes and so do subclasses of t. A caller that cannot work with None has to call NotNone
// as well.
int CheckArg(PyObject *o, PyTypeObject *t, const char *argname) {
  if (o == Py_None || PyObject_TypeCheck(o, t)) return 0;
  return tvb::CheckArgType(o, t, argname, true);
}

// Returns a new reference. None and exact str objects come back unchanged; bytes and str
// subclasses go through textkit, which BindFromOthers must have bound.
PyObject *AsStr(PyObject *o) {
  if (o == Py_None || PyUnicode_CheckExact(o)) return NewRef(o);
  if (PyUnicode_Check(o) || PyBytes_Check(o)) return textkit::api.AsStr(o, 0, nullptr);
  PyErr_Format(PyExc_TypeError, "Expected str, bytes or None, got %.200s", Py_TYPE(o)->tp_name);
  return nullptr;
}

// Answers 1 or 0, or -2 with an exception for any failure, so callers test for a negative value. A
// CLocationCache is asked through its vtable; any other object through a normal Python method
// call, whose result is judged by its truth value.
static int LocCacheQuery(PyObject *cache, PyObject *loc, bool pyi) {
  if (NotNone(cache, pyi ? "IsPyiLocation" : "IsBuiltinLoc") < 0) return -2;
  if (PyObject_TypeCheck(cache, g.nf.CLocationCache)) {
    auto *c = reinterpret_cast<namefacts::CLocationCacheObject *>(cache);
    auto *vt = namefacts::LocCacheVtab(c);
    int r = pyi ? vt->IsPyiLocation(c, loc, 0) : vt->IsBuiltinLoc(c, loc, 0);
    if (r < 0) return -2;
    return r != 0;
  }
  Ref r(PyObject_CallMethod(cache, pyi ? "IsPyiLocation" : "IsBuiltinLoc", "O", loc));
  if (!r) return -2;
  int t = PyObject_IsTrue(r.get());
  return t < 0 ? -2 : t;
}
int LocCacheIsPyi(PyObject *cache, PyObject *loc) { return LocCacheQuery(cache, loc, true); }
int LocCacheIsBuiltin(PyObject *cache, PyObject *loc) { return LocCacheQuery(cache, loc, false); }

// Returns the engine as a borrowed, typed pointer. None gives an AttributeError that names attr,
// and a wrong type gives a TypeError, so the wrappers below can use the vtable directly.
static deducecore::CDeduceCore *Engine(PyObject *engine, const char *attr) {
  if (NotNone(engine, attr) < 0) return nullptr;
  if (!PyObject_TypeCheck(engine, g.dc.coreType)) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.dc.coreType->tp_name, Py_TYPE(engine)->tp_name);
    return nullptr;
  }
  return reinterpret_cast<deducecore::CDeduceCore *>(engine);
}

PyObject *EngineNewContext(PyObject *engine) {
  deducecore::CDeduceCore *e = Engine(engine, "NewContext");
  return e ? deducecore::CoreVtab(e)->NewContext(e, 0, nullptr) : nullptr;
}

PyObject *EngineResolve(PyObject *engine, PyObject *term, PyObject *ctx) {
  deducecore::CDeduceCore *e = Engine(engine, "Resolve");
  if (!e) return nullptr;
  // The leading 1 goes with the single optional value, ctx.
  deducecore::CtxOpt opt{1, ctx};
  return deducecore::CoreVtab(e)->Resolve(e, term, 0, &opt);
}

// None is accepted for ibytes besides bytes; the type is tested here, before the typed vtable
// call.
PyObject *EngineSingle(PyObject *engine, PyObject *ibytes, PyObject *loc, PyObject *scope) {
  deducecore::CDeduceCore *e = Engine(engine, "_SingleResolvedInfo");
  if (!e) return nullptr;
  if (ibytes != Py_None && !PyBytes_Check(ibytes)) {
    tvb::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  deducecore::SingleResolvedInfoOpt opt{1, Py_None, 0};
  return deducecore::CoreVtab(e)->_SingleResolvedInfo(e, ibytes, loc, scope, 0, &opt);
}

PyObject *EngineReduce(PyObject *engine, PyObject *resolved, PyObject *ctx) {
  deducecore::CDeduceCore *e = Engine(engine, "ReduceResolved");
  if (!e) return nullptr;
  // ctx is the third optional value here, so the count is 3 and the two before it are filled in
  // with 0.
  deducecore::ReduceResolvedOpt opt{3, 0, 0, ctx};
  return deducecore::CoreVtab(e)->ReduceResolved(e, resolved, 0, &opt);
}

// Opens an iterator over ibytes that shows only what filter lets through. The caller owns the
// result and should close it with IterDone.
PyObject *NewInfoBytesIter(PyObject *ibytes, PyObject *loc, PyObject *scope, PyObject *engine, PyObject *ctx,
                           PyObject *filter) {
  if (!PyBytes_Check(ibytes)) {
    tvb::RaiseExpected("bytes", ibytes);
    return nullptr;
  }
  deducewalkers::PrefixFilterOpt opt{1, filter};
  PyObject *it = g.dw.InfoBytesIter(ibytes, loc, scope, engine, ctx, 0, &opt);
  // The exact type matters because callers go on to use the iterator's vtable without another
  // test. A null result skips this block and is returned with its exception.
  if (it && Py_TYPE(it) != g.dw.CInfoBytesIterType) {
    tvb::RaiseExpected("tervan.deducewalkers.CInfoBytesIter", it);
    Py_DECREF(it);
    return nullptr;
  }
  return it;
}

// Closes the iterator without losing an exception that is already pending. If there was one, it is
// put back and an error from Done is discarded. If there was none, an error from Done stays
// pending, so a caller on the success path has to check PyErr_Occurred.
void IterDone(PyObject *it) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyObject *r = IB(it)->vtab->Done(IB(it), 0);
  if (r) {
    Py_DECREF(r);
  } else if (t) {
    PyErr_Clear();
  }
  if (t) PyErr_Restore(t, v, tb);
}

// Returns a borrowed pointer, so a caller that runs other code must take its own reference. info
// is cast without a test; its type must be checked beforehand, as IsDefinedInBytes does.
blockfact::CBlockFactKey *KeyOf(PyObject *info) {
  auto *key = reinterpret_cast<PyObject *>(reinterpret_cast<blockfact::CBlockFact *>(info)->key);
  if (!key || key == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_loc'");
    return nullptr;
  }
  if (Py_TYPE(key) != g.bf.CBlockFactKeyType) {
    tvb::RaiseExpected("tervan.blockfact.CBlockFactKey", key);
    return nullptr;
  }
  return reinterpret_cast<blockfact::CBlockFactKey *>(key);
}

// The three fields of the CDestroyable part, as pickled state.
PyObject *DestroyableState(PyObject *self) {
  auto *d = reinterpret_cast<destroyable::CDestroyable *>(self);
  // A null fSignalCatchers is written as None, and RestoreDestroyable turns None back into null.
  return Py_BuildValue("(iiO)", d->fAlwaysDestroyOnMainThread, d->fDestroyed,
                       d->fSignalCatchers ? d->fSignalCatchers : Py_None);
}

// Counterpart of DestroyableState. All parts are checked before the first write, so a bad state
// leaves the object as it was.
int RestoreDestroyable(PyObject *self, PyObject *state) {
  int always = 0, destroyed = 0;
  PyObject *catchers = nullptr;
  // The tuple test comes first because PyArg_ParseTuple answers a non-tuple with a SystemError;
  // this way the caller gets the TypeError below.
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "iiO", &always, &destroyed, &catchers)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Expected the state of the CDestroyable part");
    return -1;
  }
  if (catchers != Py_None && !PyDict_CheckExact(catchers)) {
    tvb::RaiseExpected("dict", catchers);
    return -1;
  }
  auto *d = reinterpret_cast<destroyable::CDestroyable *>(self);
  d->fAlwaysDestroyOnMainThread = always;
  d->fDestroyed = destroyed;
  if (catchers == Py_None) {
    Py_CLEAR(d->fSignalCatchers);
  } else {
    // The reference is taken before the old value is released, so restoring the dict that is
    // already held cannot free it.
    Py_INCREF(catchers);
    Py_XSETREF(d->fSignalCatchers, catchers);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Module set-up

namespace {

// Fills the name slots of n, which then keep their references for the life of the process. Slots
// already filled are skipped, so a new attempt after a failed import neither leaks nor replaces
// them.
int InternAll() {
  struct Row {
    PyObject **slot;
    const char *text;
  };
  // Two slots may share a text: function and w_function both end up as the same interned object.
  const Row rows[] = {
      {&n.empty, ""},
      {&n.dot, "."},
      {&n.bracket, "["},
      {&n.ret, "return"},
      {&n.dir, "<dir>"},
      {&n.init_dot, "__init__."},
      {&n.function, "function"},
      {&n.ellipsis, "ellipsis"},
      {&n.str, "str"},
      {&n.unicode, "unicode"},
      {&n.Error, "Error"},
      {&n.method, "method"},
      {&n.w_function, "function"},
      {&n.instance, "instance"},
      {&n.cls, "class"},
      {&n.module, "module"},
      {&n.package, "package"},
      {&n.string, "string"},
      {&n.exception, "exception"},
      {&n.imported, "imported"},
      {&n.inherited, "inherited"},
      {&n.attrib, "attrib"},
      {&n._GetScopeIter, "_GetScopeIter"},
      {&n.BlockFactIter, "BlockFactIter"},
      {&n.GetIsDef, "GetIsDef"},
      {&n._AddResolvedsForProperty, "_AddResolvedsForProperty"},
      {&n._fLiteralSupport, "_fLiteralSupport"},
      {&n._AddResolvedsForLiteralSingle, "_AddResolvedsForLiteralSingle"},
      {&n._fTypingSupportImpl, "_fTypingSupportImpl"},
      {&n._FindAllClsOrDefSingles, "_FindAllClsOrDefSingles"},
      {&n.fLeafIsInstance, "fLeafIsInstance"},
      {&n.IsModule, "IsModule"},
      {&n.IsLiteral, "IsLiteral"},
      {&n.IsInstance, "IsInstance"},
      {&n.IsTypeHint, "IsTypeHint"},
      {&n.IsDef, "IsDef"},
      {&n.kind, "kind"},
      {&n.loc, "loc"},
      {&n.ibytes, "ibytes"},
      {&n.GetDefinedScopeName, "GetDefinedScopeName"},
      {&n.GetClassNameOfInstance, "GetClassNameOfInstance"},
      {&n.GetTypeHintBytes, "GetTypeHintBytes"},
      {&n.include_builtins, "include_builtins"},
      {&n.leaf_only, "leaf_only"},
      {&n.ctx, "ctx"},
      {&n.add, "add"},
      {&n.update, "update"},
      {&n.get, "get"},
      {&n.intersection, "intersection"},
      {&n.name, "name"},
      {&n.arg_info_list, "arg_info_list"},
      {&n.prefix, "prefix"},
      {&n.pos_only, "pos_only"},
      {&n.pos_index, "pos_index"},
      {&n.Done, "Done"},
      {&n.GetNamesForKind, "GetNamesForKind"},
      {&n.Find, "Find"},
      {&n._MaybeAddSingleName, "_MaybeAddSingleName"},
      {&n._IsFromFutureImportName, "_IsFromFutureImportName"},
  };
  for (const Row &r : rows) {
    if (!*r.slot && !(*r.slot = PyUnicode_InternFromString(r.text))) return -1;
  }
  // These two are bytes, not str, so they cannot go into the table above.
  if (!n.invalid && !(n.invalid = PyBytes_FromString("invalid"))) return -1;
  if (!n.future_prefix && !(n.future_prefix = PyBytes_FromString("__future__ "))) return -1;
  return 0;
}

// Step 5: the classes, variables and functions of the modules below, module
// by module.
int BindFromOthers() {
  // The base type of CDestroyable was bound earlier in Exec, before the classes were readied.
  if (destroyable::BindCompanions(&g.d) < 0) return -1;
  {
    // The vtable pointers are received only because the import call returns them; just the types
    // are kept in g. The null tests on g skip this work when an earlier attempt got this far.
    quickgrammar::NodeConverter_vtab *nvt = nullptr;
    quickgrammar::Parser_vtab *pvt = nullptr;
    if (!g.nodeConverterType &&
        tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "NodeConverter", sizeof(quickgrammar::NodeConverter),
                                 &g.nodeConverterType, &nvt) < 0)
      return -1;
    if (!g.parserType && tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "Parser", sizeof(quickgrammar::Parser),
                                                  &g.parserType, &pvt) < 0)
      return -1;
  }
  if (octetpad::BindOctetpad() < 0) return -1;
  // The flags select which textkit functions get bound. A new use of textkit::api in these classes
  // needs its flag added here.
  if (textkit::BindTextkit(textkit::kAsStr | textkit::kUtf8Concat5 | textkit::kIsUtf8LeadByte |
                           textkit::k_NonInlineUcs4CharAtUtf8Pos) < 0)
    return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (stmtspan::BindStmtspan() < 0) return -1;
  if (namefacts::Bind(&g.nf) < 0) return -1;
  if (treeprobe::Bind(&g.tp) < 0) return -1;
  if (recencymap::Bind(&g.rm) < 0) return -1;
  if (blockfact::Bind(&g.bf) < 0) return -1;
  if (deducequirks::Bind(&g.dq) < 0) return -1;
  if (canonicalizer::Bind(&g.cz) < 0) return -1;
  if (constfinder::Bind(&g.cf) < 0) return -1;
  if (deducecore::Bind(&g.dc) < 0) return -1;
  if (deducewalkers::Bind(&g.dw) < 0) return -1;
  if (deduceframe::Bind(&g.df) < 0) return -1;
  return 0;
}

// Step 6: the module body.
int ModuleBody(PyObject *m) {
  struct Row {
    const char *mod;
    const char *as;
  };
  const Row rows[] = {
      {"operator", "operator"},
      {"sys", "sys"},
      {"singleton", "singleton"},
      {"vornbase.destroyable", "destroyable"},
      {"vornbase.location", "location"},
      {"vornbase.remoteclient", "remoteclient"},
      {"vornbase.pyutils", "pyutils"},
      {"tervan._quickreach", "_quickreach"},
      {"tervan.deducewalkers", "deducewalkers"},
      {"tervan.deduceframe", "deduceframe"},
      {"tervan.deducecore", "deducecore"},
      {"tervan.deducequirks", "deducequirks"},
      {"tervan.recencymap", "recencymap"},
      {"tervan.textkit", "textkit"},
      {"tervan.namefacts", "namefacts"},
      {"tervan.treeprobe", "treeprobe"},
      {"tervan.blockfact", "blockfact"},
  };
  for (const Row &r : rows) {
    // ImportModuleLevel with a fromlist gives the submodule itself.
    Ref mod(PyImport_ImportModule(r.mod));
    if (!mod) return -1;
    // PyModule_AddObjectRef takes its own reference, so mod can drop its one at the end of each
    // round.
    if (PyModule_AddObjectRef(m, r.as, mod.get()) < 0) return -1;
    if (strcmp(r.as, "location") == 0) {
      PyObject *fn = PyObject_GetAttrString(mod.get(), "GetLocalName");
      if (!fn) return -1;
      // Replacing with Py_XSETREF releases a function kept from an earlier attempt that failed
      // later on.
      Py_XSETREF(g.getLocalName, fn);
    } else if (strcmp(r.as, "namefacts") == 0) {
      PyObject *fn = PyObject_GetAttrString(mod.get(), "IsSingleNameToken");
      if (!fn) return -1;
      Py_XSETREF(g.isSingleNameToken, fn);
    }
  }
  {
    Ref domains(PySet_New(nullptr));
    if (!domains) return -1;
    for (const char *w : {"dict", "list", "tuple", "int", "float", "bool", "frame", "exception"}) {
      Ref s(PyUnicode_InternFromString(w));
      if (!s || PySet_Add(domains.get(), s.get()) < 0) return -1;
    }
    Py_XSETREF(g.kBasicTypeDomains, domains.release());
  }
  {
    PyObject **prefixes[] = {g.nf.kFunctionPrefix, g.nf.kUnboundMethodPrefix, g.nf.kMethodPrefix,
                             g.nf.kClassPrefix,    g.nf.kTypedLiteralPrefix,  g.nf.kPlainEquivSpec};
    Ref list(PyList_New(6));
    if (!list) return -1;
    // PyList_SET_ITEM takes over a reference, hence NewRef. The table holds addresses of the g.nf
    // pointers, so each entry is followed once more to reach the object.
    for (int i = 0; i < 6; i++) PyList_SET_ITEM(list.get(), i, NewRef(*prefixes[i]));
    // A static type refuses normal attribute assignment, so the entry goes straight into tp_dict.
    // That dict exists only once the type has been readied, and PyType_Modified must follow to
    // drop cached lookups.
    if (PyDict_SetItemString(IsDefinedType.tp_dict, "_kCompletionPrefixes", list.get()) < 0) return -1;
    PyType_Modified(&IsDefinedType);
    // The class attribute and g share one list object. BuildFilter reads the one in g, so a change
    // made in place reaches filters built afterwards, but not those already built.
    Py_XSETREF(g.completionPrefixes, list.release());
  }
  return 0;
}

// Runs once per process, because g, n and the types are shared. A repeat with the same module
// object does nothing and returns 0; a second module object is refused with a RuntimeError.
int Exec(PyObject *m) {
  if (g.module) {
    if (g.module == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'suggestmaker' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // The pointer is borrowed and also marks the module as started; the failure path has to reset
  // it.
  g.module = m;
  if (tvb::CheckRuntimeVersion(kFullName) < 0 || tvb::EnterSysModules(m, kFullName) < 0 || InternAll() < 0)
    goto fail;
  // CDestroyable first: it is the base of two classes.
  if (destroyable::BindBaseType(&g.d) < 0) goto fail;
  // Each class is set up and then readied, in that order, since the set-up fills the type slots
  // and the vtable.
  if (SetupMaker() < 0 || tvb::ReadyType(m, &MakerType, &gMakerVtab) < 0) goto fail;
  if (SetupIsDefined() < 0 || tvb::ReadyType(m, &IsDefinedType, &gIsDefinedVtab) < 0) goto fail;
  if (SetupFinder() < 0 || tvb::ReadyType(m, &FinderType, &gFinderVtab) < 0) goto fail;
  if (BindFromOthers() < 0) goto fail;
  if (ModuleBody(m) < 0) goto fail;
  return 0;
fail:
  tvb::FailInit(kFullName);
  {
    // The module object is dropped: a later import starts afresh.
    PyObject *t, *v, *tb;
    // The original exception is set aside so that the dictionary calls neither see nor overwrite
    // it. PyErr_Clear then drops any error of the clean-up itself before the original is put back.
    PyErr_Fetch(&t, &v, &tb);
    PyObject *mods = PyImport_GetModuleDict();
    // Removes the entry only if it is this very module object, so that another one under the same
    // name stays.
    if (mods && PyDict_GetItemString(mods, kFullName) == m) PyDict_DelItemString(mods, kFullName);
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  // Without this reset the next import would be refused as a re-initialisation.
  g.module = nullptr;
  return -1;
}

// The import system creates the module object from the definition first and then calls Exec with
// it.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The size 0 stands for no per-module state: everything lives in g and n, which is why Exec allows
// one module object only.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    "tervan.suggestmaker",
                    "Completions: the completion builder, the is-defined test and the single-scope name finder.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace suggestmaker

// Returns the definition, not a finished module, so no set-up has happened yet when this call
// ends.
PyMODINIT_FUNC PyInit_suggestmaker(void) { return PyModuleDef_Init(&suggestmaker::kDef); }
