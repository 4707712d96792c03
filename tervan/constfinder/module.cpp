// tervan.constfinder: module set-up, the module-level values and the text
// parsing functions.
#include "tervan/constfinder/cf_internal.h"

#include <cstring>
#include <initializer_list>

namespace constfinder {

// Sets up the module and turns expression text into parse nodes and literal strings. Exec runs
// once per module object: it binds the base class, readies three classes, imports the modules it
// relies on, fills the Imports tables and global values, and adds the Python functions last. The
// other functions read those globals without testing them, so they depend on Exec having
// succeeded. ParseTextToNode goes from text through tokens to a node, and
// GetLiteralStringSeqFromParseNode reads the strings out of such a node. The state is held in
// process-wide globals, not in the module object.
destroyable::Imports gD;
deducecore::Imports gDc;
deduceframe::Imports gDf;
namefacts::Imports gNf;
treeprobe::Imports gTp;
// Borrowed: Exec stores the pointer without taking a reference.
PyObject *gModule = nullptr;

// These three are strong references set by BindNodeTypes, which accepts only subclasses of
// gTp.CNode. Code that has checked an object against one of them may therefore cast it to
// CNodeObject.
PyTypeObject *gStringLiteralType = nullptr;
PyTypeObject *gNumberLiteralType = nullptr;
PyTypeObject *gFactorExprType = nullptr;

PyObject *gValueKindFilter = nullptr;
// The attribute "long" of vornbase.pyutils, read by LoadModules when that module is imported.
PyObject *gLongType = nullptr;
PyObject *gSingletonModule = nullptr;

namespace {

PyObject *gBasicTypeNames = nullptr;       // kBasicTypeNames
PyObject *gBuiltinToTypingDict = nullptr;  // kBuiltinToTypingDict
PyObject *gTypingToBuiltinDict = nullptr;  // kTypingToBuiltinDict
PyObject *gDeduceframeModule = nullptr;

}  // namespace

// The end values of the iterators the engine hands out: that of
// tervan.deducewalkers (published through its export table, not as an
// attribute), and the engine's own for the iterators it makes itself (either
// module may be missing).
namespace {
// Slot 0 holds the walkers' value and slot 1 the engine's, both as strong references. A null slot
// is a valid outcome and means that source has no end value.
PyObject *gEndValues[2] = {nullptr, nullptr};
// A separate flag is needed because two null slots can also be the result of a finished read.
bool gEndValuesRead = false;

// The walkers' end value (new reference), or null (with an error only when
// the module exists but cannot give it).
PyObject *WalkersEndValue() {
  // The import makes sure the module is loaded and tells a missing module, which is accepted, from
  // one that fails while loading, whose error stays set.
  PyObject *mod = PyImport_ImportModule("tervan.deducewalkers");
  if (!mod) {
    if (tvb::MissingModule("tervan.deducewalkers")) PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(mod);
  PyObject **addr = nullptr;
  if (tvb::ImportVar("tervan.deducewalkers", "kExhaustedIterValue", &addr, "PyObject *") < 0) return nullptr;
  // ImportVar gives the address of the module's variable, not its value, so the variable can still
  // be null if the module has not got as far as filling it.
  if (!*addr) {
    PyErr_SetString(PyExc_ImportError, "tervan.deducewalkers is not initialised yet");
    return nullptr;
  }
  return Py_NewRef(*addr);
}

// The engine module's own end value (new reference), or null.
PyObject *EngineEndValue() {
  PyObject *mod = PyImport_ImportModule("tervan._deducecore_engine");
  if (!mod) {
    if (tvb::MissingModule("tervan._deducecore_engine")) PyErr_Clear();
    return nullptr;
  }
  PyObject *v = PyObject_GetAttrString(mod, "kExhaustedIterValue");
  Py_DECREF(mod);
  // A module without the attribute counts as having no end value. Other lookup errors stay set,
  // and IsIterEnd reports them.
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return v;
}
}  // namespace

// Returns 1 or 0, or -1 with an exception set. The values are read on the first call; if a read
// fails the flag stays false, so the next call tries again.
int IsIterEnd(PyObject *v) {
  if (!gEndValuesRead) {
    gEndValues[0] = WalkersEndValue();
    // Null alone does not mean failure, as a missing module also gives null; only a pending
    // exception tells the two apart.
    if (!gEndValues[0] && PyErr_Occurred()) return -1;
    gEndValues[1] = EngineEndValue();
    if (!gEndValues[1] && PyErr_Occurred()) return -1;
    gEndValuesRead = true;  // kept for the life of the process
  }
  // The comparison is by identity, so an object that merely equals an end value is not taken for
  // one. The null tests keep an empty slot from matching a null v.
  return (gEndValues[0] && v == gEndValues[0]) || (gEndValues[1] && v == gEndValues[1]);
}

int CheckEngine(PyObject *engine) {
  // None passes, so callers that go on to use the engine's fields must deal with None themselves.
  if (engine == Py_None || PyObject_TypeCheck(engine, gDc.coreType)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "engine",
               gDc.coreType->tp_name, Py_TYPE(engine)->tp_name);
  return -1;
}

int CheckCtx(PyObject *ctx) { return tvb::CheckArgType(ctx, gDf.CInferContext, "ctx"); }

// ---------------------------------------------------------------------------
// ParseTextToNode

namespace {

// Whether a token string is a line break or a comment.
bool IsLayoutToken(PyObject *tok) {
  // An empty string must be turned away here, because the next line reads character 0.
  if (!PyUnicode_Check(tok) || PyUnicode_GET_LENGTH(tok) == 0) return false;
  Py_UCS4 c = PyUnicode_READ_CHAR(tok, 0);
  if (c == '#') return true;
  if (c != '\n' && c != '\r') return false;
  // Each character must be a line break: "\n\n" and "\r\n" count as layout, while "\n  " does not.
  // A token starting with '#' has already been accepted whatever follows.
  for (Py_ssize_t i = 1, n = PyUnicode_GET_LENGTH(tok); i < n; i++) {
    Py_UCS4 d = PyUnicode_READ_CHAR(tok, i);
    if (d != '\n' && d != '\r') return false;
  }
  return true;
}

// Replaces *toks by a list without line breaks and comments when it has any.
int DropLineBreaksAndComments(PyObject **toks) {
  if (!PyList_Check(*toks)) return 0;
  // The scan stops at the first layout token. If there is none, the list is kept as it is and
  // nothing is allocated.
  Py_ssize_t n = PyList_GET_SIZE(*toks), i = 0;
  while (i < n && !IsLayoutToken(PyList_GET_ITEM(*toks, i))) i++;
  if (i == n) return 0;
  // The clean prefix is copied at once and the rest is filtered. For ["f", "(", "\n", "x", ")"]
  // the scan stops at 2, the slice is ["f", "("], and the loop appends "x" and ")".
  PyObject *kept = PyList_GetSlice(*toks, 0, i);
  if (!kept) return -1;
  for (; i < n; i++) {
    PyObject *t = PyList_GET_ITEM(*toks, i);
    if (!IsLayoutToken(t) && PyList_Append(kept, t) < 0) {
      Py_DECREF(kept);
      return -1;
    }
  }
  // The caller's reference is swapped only after the whole copy has succeeded, so on failure *toks
  // still holds the original list and the caller must release it.
  Py_SETREF(*toks, kept);
  return 0;
}

}  // namespace

// Returns a new reference to the node, None when the text gives no tree, or null with an exception
// set. Failures while searching, tokenizing or fetching the manager propagate; only those of the
// parse stage become None.
PyObject *ParseTextToNode(PyObject *text) {
  // 1. info-bytes notation for the element of an iteration is not source
  PyObject *sub = *gNf.kIterationSubscript;
  Py_ssize_t at = gNf.NonNestedFind(text, sub, 0, nullptr);
  if (at == -2) return nullptr;
  // One occurrence at the very start is allowed, so the search is repeated from just behind it.
  // With a marker of length 3, a text that starts with it is searched again from index 3, and only
  // a second hit gives None.
  if (at == 0) {
    namefacts::NonNestedFindOpt opt{1, PyObject_Length(sub), -1, 0};
    // PyObject_Length gives -1 on failure, and that value would otherwise be used as a start
    // position.
    if (opt.start < 0) return nullptr;
    at = gNf.NonNestedFind(text, sub, 0, &opt);
    if (at == -2) return nullptr;
  }
  if (at != -1) Py_RETURN_NONE;
  // 2. tokens
  PyObject *toks = quickreach::api.Tokenize(text, 0, nullptr);
  if (!toks) return nullptr;
  Py_ssize_t ntok = PyObject_Length(toks);
  // Zero tokens and a failed length call share the clean-up; only the negative count is an error,
  // while an empty token list gives None.
  if (ntok <= 0) {
    Py_DECREF(toks);
    if (ntok < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // Line breaks and comments inside brackets of a text that spans several
  // lines are no tokens of the expression: the parser takes logical lines.
  if (DropLineBreaksAndComments(&toks) < 0) {
    Py_DECREF(toks);
    return nullptr;
  }
  // 3. the analysis manager (errors propagate)
  PyObject *reg = PyObject_CallMethodNoArgs(gSingletonModule, S("GetSingletons"));
  // A null reg is passed along as a null mgr, so one test below covers both failures.
  PyObject *mgr = reg ? PyObject_GetAttr(reg, S("fAnalysisMgr")) : nullptr;
  Py_XDECREF(reg);
  if (!mgr) {
    Py_DECREF(toks);
    return nullptr;
  }
  // 4. the parse; an ordinary exception means no tree
  PyObject *node = nullptr;
  PyObject *analyzer = PyObject_GetAttr(mgr, S("fPyiLogicalAnalyzer"));
  Py_DECREF(mgr);
  if (analyzer) {
    // args[0] is the object whose method is called, so the count of 3 includes it. The offset flag
    // allows the callee to change args[0] for a time, which is fine for a local array.
    PyObject *args[3] = {analyzer, toks, Py_False};
    node = PyObject_VectorcallMethod(S("ParseTokenListToNode"), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(analyzer);
  }
  Py_DECREF(toks);
  // Also reached when the fPyiLogicalAnalyzer lookup failed, so an ordinary exception from that
  // lookup gives None as well.
  if (!node) {
    // Exceptions outside the Exception class, such as KeyboardInterrupt, are passed on so that an
    // interrupt is not mistaken for unparsable text.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return node;
}

namespace {

PyObject *PyParseTextToNode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"text", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ParseTextToNode", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return ParseTextToNode(a[0]);
}

// ---------------------------------------------------------------------------
// GetLiteralStringSeqFromParseNode

PyObject *InitialBracket(PyObject *node) {
  // The vtab cast is valid only for a CAtom, so the caller must have checked the type first.
  auto *n = reinterpret_cast<treeprobe::CNodeObject *>(node);
  return reinterpret_cast<treeprobe::CAtomVtab *>(n->vtab)->GetInitialBracket(n, 0);
}

// Gives a list or a tuple of the decoded strings, None when the node is not such a display, and
// null only on error.
PyObject *GetLiteralStringSeqFromParseNode(PyObject *node) {
  if (!PyObject_TypeCheck(node, gTp.CAtom)) Py_RETURN_NONE;
  // Declared without a value up here because C++ does not let the gotos to fail jump over an
  // initialised declaration.
  PyObject *br;
  {
    // Only displays whose elements are string literals: a parenthesised
    // expression, or a list display of one nested display, gives None.
    PyObject *middle = nullptr;
    int paren = 0;
    int shape = DisplayShape(node, &paren, &middle);
    // Only the shape matters here, so the middle node is released straight away, also when
    // DisplayShape failed.
    Py_XDECREF(middle);
    if (shape < 0) return nullptr;
    if (shape != kShapeElements) Py_RETURN_NONE;
  }
  auto *n = reinterpret_cast<treeprobe::CNodeObject *>(node);
  auto *vt = reinterpret_cast<treeprobe::CExpressionVtab *>(n->vtab);
  int count = vt->GetSubExprCount(n, 0);
  // The value -2 signals an error only together with a pending exception, hence the double test.
  if (count == -2 && PyErr_Occurred()) return nullptr;
  PyObject *list = PyList_New(0);
  if (!list) return nullptr;
  for (int i = 0; i < count; i++) {
    PyObject *sub = vt->GetSubExpr(n, i, 0);
    if (!sub) goto fail;
    // One element of another kind settles the answer: the strings gathered so far are dropped and
    // the result is None, not a partial list.
    if (!PyObject_TypeCheck(sub, gStringLiteralType)) {
      Py_DECREF(sub);
      Py_DECREF(list);
      Py_RETURN_NONE;
    }
    {
      // Conversion takes two steps, from the literal's source text to the decoded form and from
      // that to the Python value. Each intermediate is released as soon as the next step has used
      // it.
      PyObject *decoded = gNf.DecodeStringLiteral(reinterpret_cast<treeprobe::CNodeObject *>(sub)->fText, 0);
      Py_DECREF(sub);
      if (!decoded) goto fail;
      PyObject *value = gNf.ObjectForStringLiteral(decoded, 0);
      Py_DECREF(decoded);
      if (tvb::AppendNew(list, value) < 0) goto fail;
    }
  }
  br = InitialBracket(node);
  if (!br) goto fail;
  // The opening bracket decides the result type: ("a", "b") gives a tuple and ["a", "b"] a list. A
  // merely parenthesised ("a") was turned away by the shape test above.
  if (StrIs(br, "(")) {
    Py_DECREF(br);
    // If the tuple cannot be made, list becomes null, and returning it reports the error.
    Py_SETREF(list, PyList_AsTuple(list));
    return list;
  }
  Py_DECREF(br);
  return list;
fail:
  Py_DECREF(list);
  return nullptr;
}

PyObject *PyGetLiteralStringSeq(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetLiteralStringSeqFromParseNode", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return GetLiteralStringSeqFromParseNode(a[0]);
}

PyObject *PyDbgDisableTimeChecks(PyObject *, PyObject *) {
  // Calls the function through the module object kept by LoadModules, so the attribute is looked
  // up afresh on each call.
  return PyObject_CallMethodNoArgs(gDeduceframeModule, S("_DbgDisableTimeChecks"));
}

PyObject *PyValueFinder(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"engine", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("ValueFinder", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return ValueFinder(a[0], 0);
}

// Added by Exec as its last step, so the functions appear on the module only once the globals they
// use are filled.
PyMethodDef kModuleMethods[] = {
    {"ValueFinder", TVB_FAST(PyValueFinder), METH_FASTCALL | METH_KEYWORDS,
     "ValueFinder(engine) -> a new CValueFinderImpl for the engine."},
    {"ParseTextToNode", TVB_FAST(PyParseTextToNode), METH_FASTCALL | METH_KEYWORDS,
     "ParseTextToNode(text) -> the root node of the parse of an expression or statement text, or None."},
    {"GetLiteralStringSeqFromParseNode", TVB_FAST(PyGetLiteralStringSeq), METH_FASTCALL | METH_KEYWORDS,
     "GetLiteralStringSeqFromParseNode(node) -> list (tuple) of the strings of a list (tuple) display of string "
     "literals, else None."},
    {"_DbgDisableTimeChecks", PyDbgDisableTimeChecks, METH_NOARGS,
     "Sets the shared inference time limit to one day."},
    {"_RestoreCValueFinder", TVB_FAST(PyRestoreCValueFinder), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"_RestoreCLiteralSupport", TVB_FAST(PyRestoreCLiteralSupport), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// The modules loaded by name, in order; optional ones are parts of the engine
// that may not be installed (skipped when the module itself is missing).
struct LoadEntry {
  const char *name;
  bool optional;
};
// Imported before the Bind calls in Exec, which take classes and tables from these modules. Keep
// the order, since importing one module can run code that needs another.
const LoadEntry kLayoutModules[] = {
    {"tervan.quickgrammar", false}, {"tervan.octetpad", false},     {"tervan.textkit", false},
    {"tervan._quickreach", false}, {"tervan.stmtspan", false},     {"vornbase.destroyable", false},
    {"tervan.namefacts", false},   {"tervan.treeprobe", false},    {"tervan.recencymap", false},
    {"tervan.blockfact", false},   {"tervan.deducequirks", false},  {"tervan.canonicalize", false},
    {"tervan.deducecore", false},  {"tervan.deducewalkers", false}, {"tervan.deduceframe", false},
    {"tervan.suggestmaker", false},
};
// Several names repeat the first list; importing a loaded module again just returns it. This pass
// also provides singleton and vornbase.pyutils, which the first list does not load.
const LoadEntry kBodyModules[] = {
    {"operator", false},           {"sys", false},
    {"singleton", false},          {"vornbase.destroyable", false},
    {"tervan.canonicalize", false}, {"vornbase.location", false},
    {"vornbase.remoteclient", false}, {"vornbase.pyutils", false},
    {"tervan._quickreach", false}, {"tervan.deducewalkers", false},
    {"tervan.deduceframe", false}, {"tervan.deducecore", false},
    {"tervan.deducequirks", false}, {"tervan.recencymap", false},
    {"tervan.textkit", false},     {"tervan.namefacts", false},
    {"tervan.treeprobe", false},   {"tervan.blockfact", false},
};

// Imports each module of the list; `keep` receives the ones named.
int LoadModules(const LoadEntry *list, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const LoadEntry &e = list[i];
    PyObject *mod = PyImport_ImportModule(e.name);
    if (!mod) {
      if (e.optional && tvb::MissingModule(e.name)) {
        PyErr_Clear();
        continue;
      }
      return -1;
    }
    // The new reference moves into the global the first time. If the global is already set,
    // control falls to the last branch, which releases the extra reference.
    if (!strcmp(e.name, "singleton") && !gSingletonModule) {
      gSingletonModule = mod;
    } else if (!strcmp(e.name, "tervan.deduceframe") && !gDeduceframeModule) {
      gDeduceframeModule = mod;
    } else if (!strcmp(e.name, "vornbase.pyutils") && !gLongType) {
      gLongType = PyObject_GetAttrString(mod, "long");
      Py_DECREF(mod);
      if (!gLongType) return -1;
    } else {
      Py_DECREF(mod);
    }
  }
  return 0;
}

// Needs gTp to be bound already, as it checks against gTp.CNode; Exec calls it after
// treeprobe::Bind for that reason.
int BindNodeTypes() {
  PyObject *tp = PyImport_ImportModule("tervan.treeprobe");
  if (!tp) return -1;
  struct Row {
    const char *name;
    PyTypeObject **out;
  } rows[] = {{"CStringLiteral", &gStringLiteralType},
              {"CNumberLiteral", &gNumberLiteralType},
              {"CFactorExpr", &gFactorExprType}};
  for (const Row &r : rows) {
    PyObject *t = PyObject_GetAttrString(tp, r.name);
    if (!t) {
      Py_DECREF(tp);
      return -1;
    }
    // Instances are later cast to CNodeObject to read fText, so a class with another layout must
    // be refused here.
    if (!PyType_Check(t) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(t), gTp.CNode)) {
      PyErr_Format(PyExc_TypeError, "tervan.treeprobe.%s is not a node class", r.name);
      Py_DECREF(t);
      Py_DECREF(tp);
      return -1;
    }
    // The global takes over the reference from the attribute lookup, and any earlier value is
    // released.
    Py_XSETREF(*r.out, reinterpret_cast<PyTypeObject *>(t));
  }
  Py_DECREF(tp);
  return 0;
}

// The module-level values, in order, then their publication.
int MakeValues(PyObject *m) {
  PyObject *filter_args = PyTuple_Pack(3, *gNf.kTypedLiteralPrefix, *gNf.kPlainEquivSpec,
                                       *gNf.kExpressionEquivPrefix);
  if (!filter_args) return -1;
  // The XSETREF form releases a value left by an earlier run of Exec, so running it again does not
  // leak.
  Py_XSETREF(gValueKindFilter, PyObject_Call(reinterpret_cast<PyObject *>(gNf.CKindFilter), filter_args, nullptr));
  Py_DECREF(filter_args);
  if (!gValueKindFilter) return -1;

  Py_XSETREF(gBasicTypeNames, PySet_New(nullptr));
  if (!gBasicTypeNames) return -1;
  for (const char *n : {"dict", "list", "tuple", "int", "float", "bool", "frame", "exception"}) {
    PyObject *s = PyUnicode_FromString(n);
    if (!s || PySet_Add(gBasicTypeNames, s) < 0) {
      Py_XDECREF(s);
      return -1;
    }
    Py_DECREF(s);
  }
  Py_XSETREF(gBuiltinToTypingDict, PyDict_New());
  if (!gBuiltinToTypingDict) return -1;
  const char *pairs[4][2] = {{"dict", "Dict"}, {"list", "List"}, {"tuple", "Tuple"}, {"set", "Set"}};
  for (auto &p : pairs) {
    PyObject *v = PyUnicode_FromString(p[1]);
    if (!v || PyDict_SetItemString(gBuiltinToTypingDict, p[0], v) < 0) {
      Py_XDECREF(v);
      return -1;
    }
    Py_DECREF(v);
  }
  // Built by inverting the first dict, so "dict" to "Dict" becomes "Dict" to "dict". The typing
  // names must stay distinct, or one entry would overwrite another.
  Py_XSETREF(gTypingToBuiltinDict, PyDict_New());
  if (!gTypingToBuiltinDict) return -1;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  // PyDict_Next needs a dict that does not change during the walk, which holds because the writes
  // go to the other dict. The keys and values it yields are borrowed.
  while (PyDict_Next(gBuiltinToTypingDict, &pos, &k, &v))
    if (PyDict_SetItem(gTypingToBuiltinDict, v, k) < 0) return -1;

  // vornbase.pyutils.long was read while the body's modules loaded
  PyObject *pub = Py_BuildValue("{sOsOsO}", "kBasicTypeNames", gBasicTypeNames, "kBuiltinToTypingDict",
                                gBuiltinToTypingDict, "kTypingToBuiltinDict", gTypingToBuiltinDict);
  if (!pub) return -1;
  // The module dict receives the same objects that the globals hold, not copies, so a change made
  // from Python is seen by the C++ code too.
  int rc = PyDict_Update(PyModule_GetDict(m), pub);
  Py_DECREF(pub);
  return rc;
}

// Any failing step ends the import through FailInit. Conditions joined with || run from left to
// right and stop at the first failure, so their order is part of the set-up: modules are loaded
// first, then bound, then the node types are read.
int Exec(PyObject *m) {
  const char *name = kFullName;
  gModule = m;
  // 1. the common start
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  // 2. the export table
  if (tvb::PublishFunction(m, "ValueFinder", tvb::FnPtr(&ValueFinder), ValueFinder_sig) < 0)
    return tvb::FailInit(name);
  // 3. the base class, then the three classes in order
  if (destroyable::BindBaseType(&gD) < 0) return tvb::FailInit(name);
  SetUpLiteralType();
  SetUpFinderTypes();
  if (tvb::ReadyType(m, &CLiteralSupport_Type, &gLiteralVtab) < 0 ||
      tvb::ReadyType(m, &CValueFinder_Type, &gFinderVtab) < 0 ||
      tvb::ReadyType(m, &CValueFinderImpl_Type, &gImplVtab) < 0)
    return tvb::FailInit(name);
  // 4. the shared classes of the modules below, by layout
  if (LoadModules(kLayoutModules, sizeof(kLayoutModules) / sizeof(kLayoutModules[0])) < 0 ||
      destroyable::BindCompanions(&gD) < 0 || namefacts::Bind(&gNf) < 0 || treeprobe::Bind(&gTp) < 0 ||
      deducecore::Bind(&gDc) < 0 || deduceframe::Bind(&gDf) < 0 || BindNodeTypes() < 0)
    return tvb::FailInit(name);
  // 5. the functions called, by name and signature
  if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kAsStr) < 0 || quickreach::BindQuickreach() < 0)
    return tvb::FailInit(name);
  // 6. the module body
  if (LoadModules(kBodyModules, sizeof(kBodyModules) / sizeof(kBodyModules[0])) < 0 || MakeValues(m) < 0)
    return tvb::FailInit(name);
  if (PyModule_AddFunctions(m, kModuleMethods) < 0) return tvb::FailInit(name);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The state size of 0 means no per-module storage, and the method table is null because Exec adds
// the functions itself.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kFullName,
                    "Literal values: the value finder, value arithmetic and the inference support for literals.",
                    0,
                    nullptr,
                    kSlots};

}  // namespace
}  // namespace constfinder

// Returns the definition rather than a module: under multi-phase initialisation the import system
// creates the module and then runs the Exec slot.
PyMODINIT_FUNC PyInit_constfinder(void) { return PyModuleDef_Init(&constfinder::kDef); }
