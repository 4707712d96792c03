// Module tervan.treeprobe: the exec step (publication, the classes in their
// fixed order, binding from below, the module body).
//
// The class order is the module's contract: it is the order in which the
// classes become module attributes, and the parser builds its node class list
// by walking the module namespace in that order. Classes of other parts of the
// module go in at the marked places of kClassOrder.
#include <cstring>

#include "host/destroyable/destroyable_api.h"
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/treeprobe/tp_methods.h"
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {

// parser_init.cpp
int ReadyAnalyzerBase(PyObject *m);
// Readies several classes in one go at the last place of kClassOrder. Like any ready function
// there, it returns a negative number on failure, which stops ReadyClasses.
int ReadyParserClasses(PyObject *m);
int ImportQuietlyInto(PyObject *m, const char *package, const char *item, const char *asname);

namespace {

// Filled by destroyable::Bind in BindFromBelow, which runs after the classes are readied, so code
// that runs while ReadyClasses is at work must not count on it.
destroyable::Imports gDestroyable;

// The full dotted name. Exec hands it to the version check, to EnterSysModules and to FailInit,
// and kDef uses it as the module name, so the four stay in step.
constexpr const char kFullName[] = "tervan.treeprobe";

// One step of readying: a class (with its native method table, null for none),
// or a function that readies classes of another part of the module.
struct ClassStep {
  // Null in a step that has a ready function; ReadyClasses tests for this before it looks at the
  // type's bases.
  PyTypeObject *type;
  // May be null in the table and still be set by the time the class is readied: ReadyClasses fills
  // it in for CNode and its subclasses.
  void *vtab;
  // When set, it takes over the whole step and the other two fields are not read.
  int (*ready)(PyObject *module);
};

// A ready function gets the module alone and must add its own classes to it. Every other step goes
// through tvb::ReadyType with the class and its method table.
int ReadyStep(PyObject *m, const ClassStep &s) {
  if (s.ready) return s.ready(m);
  return tvb::ReadyType(m, s.type, s.vtab);
}

// For node classes whose method table is looked up later: TP_NODE_STEP(CAtom) gives {&CAtom_Type,
// nullptr, nullptr}, and ReadyClasses replaces the first nullptr with the result of NodeVtabFor.
// Use it only for classes derived from CNode, since for others the table would stay null.
#define TP_NODE_STEP(name) {&name##_Type, nullptr, nullptr}

// Not const, because ReadyClasses writes the looked-up method tables back into the entries.
// Entries with a table of their own, such as CNodeFactory, are spelled out and left as they are.
ClassStep kClassOrder[] = {
    {&CNodeClassInfo_Type, nullptr, nullptr},
    TP_NODE_STEP(CNode),
    TP_NODE_STEP(CExpression),
    TP_NODE_STEP(CAtom),
    TP_NODE_STEP(COperatorExpression),
    // The import of tervan.quickgrammar's NodeConverter, then CPGenAnalyzer on it.
    {nullptr, nullptr, ReadyAnalyzerBase},
    {&CNodeToTextConverter_Type, &gCNodeToTextConverterVtab, nullptr},
    {&CNodeFactory_Type, &gCNodeFactoryVtab, nullptr},
    TP_NODE_STEP(CStmt),
    TP_NODE_STEP(CIfElseExpression),
    TP_NODE_STEP(CStarExpression),
    {&CAsName_Type, nullptr, nullptr},
    TP_NODE_STEP(CImportNamesStmt),
    TP_NODE_STEP(CFromImportStmt),
    {&CArgInfo_Type, nullptr, nullptr},
    TP_NODE_STEP(CSingleUsedArgumentNode),
    TP_NODE_STEP(CFunctionParameterDef),
    TP_NODE_STEP(CDefiningArglistNode),
    TP_NODE_STEP(CUsedArglistNode),
    TP_NODE_STEP(CParametersNode),
    TP_NODE_STEP(CClassdefStmt),
    TP_NODE_STEP(CFuncdefStmt),
    TP_NODE_STEP(CIfStmt),
    TP_NODE_STEP(CMatchStmt),
    TP_NODE_STEP(CCaseStmt),
    TP_NODE_STEP(CPatternNode),
    TP_NODE_STEP(CSequencePatternNode),
    TP_NODE_STEP(CMappingPatternNode),
    TP_NODE_STEP(CClassArgumentPatternNode),
    TP_NODE_STEP(CClassPatternNode),
    TP_NODE_STEP(CDelStmt),
    TP_NODE_STEP(CSingleDecorator),
    TP_NODE_STEP(CDottedName),
    TP_NODE_STEP(CMultipleDecorators),
    TP_NODE_STEP(CLambdaExpr),
    TP_NODE_STEP(CGlobalStmt),
    TP_NODE_STEP(CNonlocalStmt),
    TP_NODE_STEP(CForStmt),
    TP_NODE_STEP(CWithStmt),
    TP_NODE_STEP(CWithItem),
    TP_NODE_STEP(CPassStmt),
    TP_NODE_STEP(CExceptClause),
    TP_NODE_STEP(CExprStmt),
    TP_NODE_STEP(CAnnotatedAssignNode),
    TP_NODE_STEP(CBinaryOp),
    TP_NODE_STEP(CTestExpr),
    TP_NODE_STEP(CReturnStmt),
    TP_NODE_STEP(CYieldExpr),
    TP_NODE_STEP(CYieldArg),
    TP_NODE_STEP(CTestListStarExpr),
    TP_NODE_STEP(CNameLiteral),
    TP_NODE_STEP(CKeywordLiteral),
    TP_NODE_STEP(CCompForNode),
    TP_NODE_STEP(CListmakerNode),
    TP_NODE_STEP(CTrailer),
    TP_NODE_STEP(CAtomExpr),
    TP_NODE_STEP(CPower),
    TP_NODE_STEP(CNumberLiteral),
    TP_NODE_STEP(CStringLiteral),
    TP_NODE_STEP(CFactorExpr),
    TP_NODE_STEP(CNamedExpr),
    TP_NODE_STEP(CTypeParameter),
    TP_NODE_STEP(CWithTypeParameters),
    {&CNodeToTextConverterImpl_Type, &gCNodeToTextConverterImplVtab, nullptr},
    // CNodeWalker, CDispatchWalker, CMatchCaseStatementParser, CPGenParserImpl,
    // CTypeHintWalker, CPGenAnalyzerImpl.
    {nullptr, nullptr, ReadyParserClasses},
};

#undef TP_NODE_STEP

// Works in three passes: set up the type objects, fill in missing method tables, then ready the
// classes in table order. Each pass relies on the one before it, so they can't be merged into one
// loop over kClassOrder.
int ReadyClasses(PyObject *m) {
  if (InitNodeTypes() < 0 || InitExprTypes() < 0 || InitStmtTypes() < 0 || InitArgTypes() < 0 ||
      InitFactoryTypes() < 0 || InitConverterTypes() < 0)
    return -1;
  // The classes are not readied yet, so PyType_IsSubtype has no method resolution order to search
  // and follows tp_base instead. The base pointers must therefore be in place by now. CNode counts
  // as its own subtype and gets a table here too.
  for (ClassStep &s : kClassOrder)
    if (s.type && !s.vtab && !s.ready && PyType_IsSubtype(s.type, &CNode_Type)) s.vtab = NodeVtabFor(s.type);
  // Stops at the first failing step with the Python error left set; classes readied before it are
  // not undone.
  for (const ClassStep &s : kClassOrder)
    if (ReadyStep(m, s) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// The grammar rule lists of the node classes (kSupportedRules).

struct RuleList {
  // The class whose dictionary receives the list. It must be readied by the time SetRuleLists
  // runs, as PyType_Ready is what creates tp_dict.
  PyTypeObject *type;
  // An initializer_list does not own its strings. They stay valid here because the arrays behind
  // it live as long as the namespace-level table that is initialized with them.
  std::initializer_list<const char *> rules;
};

// An empty entry still matters: CNode and CExpression get an empty list of their own. A node class
// without an entry, and with no kSupportedRules set elsewhere, finds the list of its nearest
// listed base by normal attribute lookup. Some classes list two forms of one rule, as CPower does
// with "power: atom trailer*" and "power: atom_expr".
const RuleList kRuleLists[] = {
    {&CNode_Type, {}},
    {&CExpression_Type, {}},
    {&CIfElseExpression_Type, {"test: or_test ['if' or_test 'else' test] | lambdef"}},
    {&COperatorExpression_Type,
     {"or_test: and_test ('or' and_test)*", "and_test: not_test ('and' not_test)*",
      "not_test: 'not' not_test | comparison", "comparison: expr (comp_op expr)*", "expr: xor_expr ('|' xor_expr)*",
      "xor_expr: and_expr ('^' and_expr)*", "and_expr: shift_expr ('&' shift_expr)*",
      "shift_expr: arith_expr (('<<'|'>>') arith_expr)*", "arith_expr: term (('+'|'-') term)*",
      "term: factor (('*'|'/'|'%'|'//') factor)*"}},
    {&CStarExpression_Type, {"star_expr: '*' expr"}},
    {&CFunctionParameterDef_Type, {"fpdef: NAME | '(' fplist ')'", "tfpdef: NAME [':' test]"}},
    {&CDefiningArglistNode_Type, {"fplist: fpdef (',' fpdef)* [',']"}},
    {&CIfStmt_Type, {"if_stmt: 'if' test ':' suite ('elif' test ':' suite)* ['else' ':' suite]"}},
    {&CDelStmt_Type, {"del_stmt: 'del' exprlist"}},
    {&CSingleDecorator_Type, {"decorator: '@' dotted_name [ '(' [arglist] ')' ] NEWLINE"}},
    {&CDottedName_Type, {"dotted_name: NAME ('.' NAME)*"}},
    {&CMultipleDecorators_Type, {"decorators: decorator+"}},
    {&CExceptClause_Type,
     {"except_clause: 'except' [test [('as' | ',') test]]", "except_clause: 'except' [test ['as' NAME]]"}},
    {&CAnnotatedAssignNode_Type, {"annassign: ':' test ['=' test]"}},
    {&CYieldExpr_Type, {"yield_expr: 'yield' [testlist]", "yield_expr: 'yield' [yield_arg]"}},
    {&CYieldArg_Type, {"yield_arg: 'from' test | testlist"}},
    {&CTestListStarExpr_Type,
     {"exprlist: expr (',' expr)* [',']", "testlist: test (',' test)* [',']",
      "testlist_star_expr: (test|star_expr) (',' (test|star_expr))* [',']",
      "testlist_comp: test ( comp_for | (',' test)* [','] )",
      "testlist_comp: (namedexpr_test|star_expr) ( comp_for | (',' (namedexpr_test|star_expr))* [','] )"}},
    {&CListmakerNode_Type, {"listmaker: test ( list_for | (',' test)* [','] )"}},
    {&CAtomExpr_Type, {"atom_expr: [AWAIT] atom trailer*"}},
    {&CPower_Type, {"power: atom trailer* ['**' factor]", "power: atom_expr ['**' factor]"}},
    {&CNamedExpr_Type, {"namedexpr_test: test [':=' test]"}},
};

// Writes straight into tp_dict because Python refuses to set attributes on static types from
// outside. Each class gets a new list, so changing one class's list does not touch another's.
int SetRuleLists() {
  for (const RuleList &r : kRuleLists) {
    PyObject *list = PyList_New(0);
    if (!list) return -1;
    for (const char *rule : r.rules) {
      if (tvb::AppendNew(list, PyUnicode_FromString(rule)) < 0) {
        Py_DECREF(list);
        return -1;
      }
    }
    // The dictionary takes its own reference, so ours is dropped whether or not the call worked,
    // and only then is the result checked.
    int rc = PyDict_SetItemString(r.type->tp_dict, "kSupportedRules", list);
    Py_DECREF(list);
    if (rc < 0) return -1;
    // Needed after a direct change to tp_dict: it drops the cached attribute lookups of the type
    // and its subclasses, which could otherwise go on giving an old answer for kSupportedRules.
    PyType_Modified(r.type);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Instance names of builtin classes.

PyObject *gTypedLiteralPrefix = nullptr;

// Builds the prefix plus the UTF-8 form of the class's instance name. Each stage runs only if the
// one before gave an object, so a single null check near the end covers them all. It needs gNf and
// textkit bound and gTypedLiteralPrefix set, so it can't be called before ModuleBody has set the
// prefix. Returns a new reference.
PyObject *BuiltinInstanceName(PyObject *cls_name) {
  PyObject *indexed = gNf.EnsureScopeNameIndicies(cls_name, 0);
  PyObject *inst = indexed ? gNf.GetInstanceNameForClass(indexed, 0) : nullptr;
  Py_XDECREF(indexed);
  PyObject *utf8 = inst ? textkit::api.AsUtf8(inst, 0, nullptr) : nullptr;
  Py_XDECREF(inst);
  if (!utf8) return nullptr;
  PyObject *r = PyNumber_Add(gTypedLiteralPrefix, utf8);
  Py_DECREF(utf8);
  return r;
}

PyObject *PyGetBuiltinInstanceName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"cls_name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetBuiltinInstanceName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return BuiltinInstanceName(a[0]);
}

// The entry with a null name ends the table; the loops over kFunctionTables stop there, so every
// table listed in it needs one.
PyMethodDef kBuiltinNameFunction[] = {
    {"_GetBuiltinInstanceName", TP_FASTCALL(PyGetBuiltinInstanceName), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Computes each constant with the same call that Python code reaches as _GetBuiltinInstanceName.
// For example, kListInstanceName becomes the result for "list", and kIntLiteralName the result for
// "int".
int AddInstanceNames(PyObject *m) {
  static const struct {
    const char *attr;
    const char *cls;
  } kNames[] = {{"kListInstanceName", "list"},   {"kDictInstanceName", "dict"},     {"kSetInstanceName", "set"},
                {"kTupleInstanceName", "tuple"}, {"kStringInstanceName", "str"},    {"kUnicodeInstanceName", "unicode"},
                {"kBytesInstanceName", "bytes"}, {"kIntLiteralName", "int"},         {"kFloatLiteralName", "float"}};
  for (const auto &e : kNames) {
    PyObject *cls = PyUnicode_FromString(e.cls);
    PyObject *v = cls ? BuiltinInstanceName(cls) : nullptr;
    Py_XDECREF(cls);
    // PyModule_AddObject takes over the reference only when it succeeds, so on failure v is still
    // ours and is released below. The release also accepts the null left by a failed lookup.
    if (!v || PyModule_AddObject(m, e.attr, v) < 0) {
      Py_XDECREF(v);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Binding from below and the module body.

// Imports by layout, then constants, then functions, module by module:
// quickgrammar's Parser, octetpad, textkit, _quickreach, stmtspan,
// vornbase.destroyable, namefacts.
int BindFromBelow() {
  // Runs after ReadyClasses and before ModuleBody, which already uses textkit, quickreach and gNf.
  if (BindParserImports() < 0) return -1;
  if (octetpad::BindOctetpad() < 0) return -1;
  // The flags name the textkit functions wanted here; kAsUtf8, for instance, goes with the
  // textkit::api.AsUtf8 call in BuiltinInstanceName.
  if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kAsStr | textkit::kBytesForInteger | textkit::kUtf8Concat5 |
                           textkit::kUtf8Len | textkit::kIsUtf8LeadByte | textkit::k_NonInlineUcs4CharAtUtf8Pos |
                           textkit::kTextPosInfo) < 0)
    return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (stmtspan::BindStmtspan() < 0) return -1;
  if (destroyable::Bind(&gDestroyable) < 0) return -1;
  // Fills gNf, from which ModuleBody takes the typed literal prefix and BuiltinInstanceName its
  // two lookup functions.
  return namefacts::Bind(&gNf);
}

// ---------------------------------------------------------------------------
// Module-level functions. They become module attributes in their definition
// order, which the module body below follows; the functions it does not
// place (the restore functions of pickling and the hint walker's handler)
// come after all of them.

PyMethodDef *const kFunctionTables[] = {kFactoryFunctions,        kBuiltinNameFunction, kImportFunctions,
                                        kArgFunctions,            kExprFunctions,       kNodeBaseFunctions,
                                        kWalkerFunctions,         kDispatchWalkerFunctions, kHintWalkerFunctions,
                                        kAnalyzerFunctions};

// The module is passed as the function's self and its name becomes __module__. Python keeps the
// pointer to def rather than a copy, so def must outlive the function, as the static tables do.
int AddFunction(PyObject *m, PyMethodDef *def) {
  PyObject *modname = PyModule_GetNameObject(m);
  if (!modname) return -1;
  PyObject *f = PyCMethod_New(def, m, modname, nullptr);
  Py_DECREF(modname);
  if (!f) return -1;
  // Setting the attribute takes its own reference, so ours is released on success and failure
  // alike.
  int rc = PyObject_SetAttrString(m, def->ml_name, f);
  Py_DECREF(f);
  return rc;
}

// Adds the named functions, in this order.
int AddFunctions(PyObject *m, std::initializer_list<const char *> names) {
  for (const char *name : names) {
    PyMethodDef *found = nullptr;
    // Goes through the tables in order and keeps the first match; once found is set, the inner
    // loop ends at once for the remaining tables.
    for (PyMethodDef *t : kFunctionTables)
      for (PyMethodDef *d = t; d->ml_name && !found; d++)
        if (strcmp(d->ml_name, name) == 0) found = d;
    // A name in no table means that a list in ModuleBody and the tables disagree. That makes the
    // import fail instead of leaving the attribute out.
    if (!found) {
      PyErr_Format(PyExc_SystemError, "module function %s not found", name);
      return -1;
    }
    if (AddFunction(m, found) < 0) return -1;
  }
  return 0;
}

// Adds the functions of the tables that are not module attributes yet.
int AddUnplacedFunctions(PyObject *m) {
  // Must run last: whatever is missing from the dictionary now is appended after everything
  // already placed, since dictionaries keep insertion order.
  PyObject *dict = PyModule_GetDict(m);  // borrowed
  for (PyMethodDef *t : kFunctionTables)
    for (PyMethodDef *d = t; d->ml_name; d++) {
      PyObject *name = PyUnicode_InternFromString(d->ml_name);
      // Gives 1 if present, 0 if absent and -1 on error, and a failed name counts as -1 too. Any
      // attribute of that name counts as placed, not just a function, and is left as it is.
      int placed = name ? PyDict_Contains(dict, name) : -1;
      Py_XDECREF(name);
      if (placed < 0 || (!placed && AddFunction(m, d) < 0)) return -1;
    }
  return 0;
}

// Fills the module dictionary from top to bottom, so moving a step changes the order of the
// attributes. Some steps also feed later ones: the prefix must exist before the instance names,
// and the classes must be ready before their rule lists.
int ModuleBody(PyObject *m) {
  if (textkit::AddHelperFunctions(m) < 0 || quickreach::AddHelperForms(m) < 0 ||
      AddFunctions(m, {"FinishedWithNode"}) < 0)
    return -1;
  // The Python-level imports, each bound under its module-level name.
  static const char *const kStdImports[] = {"keyword", "re", "sys", "token"};
  for (const char *name : kStdImports)
    if (tvb::ImportModuleInto(m, name, name) < 0) return -1;
  {
    // Has the effect of Python's "import os.path": the submodule is loaded and its reference
    // dropped, while the name bound in the module is os.
    PyObject *ospath = PyImport_ImportModule("os.path");
    Py_XDECREF(ospath);
    if (!ospath || tvb::ImportModuleInto(m, "os", "os") < 0 || tvb::ImportModuleInto(m, "time", "time") < 0)
      return -1;
  }
  // lib2to3 warns about its deprecation on import: silenced, so that the
  // import works with warnings turned into errors.
  if (ImportQuietlyInto(m, "lib2to3.pgen2", "pgen", "pgen") < 0) return -1;
  // Receives the namefacts module so that JoinTokens can be read from it below.
  PyObject *nf = nullptr;
  if (tvb::ImportModuleInto(m, "tervan._quickreach", "_quickreach") < 0 ||
      tvb::ImportModuleInto(m, "tervan.textkit", "textkit") < 0 || tvb::ImportModuleInto(m, "config", "config") < 0 ||
      tvb::ImportModuleInto(m, "tervan.stmtspan", "stmtspan") < 0 ||
      tvb::ImportModuleInto(m, "tervan.namefacts", "namefacts", &nf) < 0)
    return -1;
  // Kept apart from the imports above because from here on nf holds a reference, which a failure
  // has to release.
  if (tvb::ImportModuleInto(m, "tervan.spanprobe", "spanprobe") < 0 ||
      ImportQuietlyInto(m, "vornutils", "reflect", "reflect") < 0 ||
      tvb::ImportModuleInto(m, "tervan.quickgrammar", "quickgrammar") < 0 ||
      tvb::ImportModuleInto(m, "tervan.utils", "utils") < 0) {
    Py_DECREF(nf);
    return -1;
  }
  // Fetched once and kept in a global for the life of the process; nf itself is no longer needed
  // after this.
  gJoinTokens = PyObject_GetAttrString(nf, "JoinTokens");
  Py_DECREF(nf);
  if (!gJoinTokens) return -1;
  if (PyModule_AddStringConstant(m, "kPy2DefaultGrammar", "Python-Grammar-2.7") < 0 ||
      PyModule_AddStringConstant(m, "kPy3DefaultGrammar", "Python-Grammar-3.8") < 0)
    return -1;
  {
    // Holds the three names as strings, not the None, True and False objects, so lookups in the
    // set go by text.
    PyObject *names = Py_BuildValue("(sss)", "None", "True", "False");
    gKeywordLiteralNames = names ? PyFrozenSet_New(names) : nullptr;
    Py_XDECREF(names);
    if (!gKeywordLiteralNames) return -1;
    // Reads through gNf, so BindFromBelow must have run. The global holds a reference of its own,
    // and BuiltinInstanceName depends on it from the next step on.
    gTypedLiteralPrefix = NewRef(*gNf.kTypedLiteralPrefix);
  }
  if (AddFunctions(m, {"_GetBuiltinInstanceName"}) < 0 || AddInstanceNames(m) < 0) return -1;
  // The module gets a second reference, apart from the global's. If adding fails, that second one
  // has not been taken over and is released here.
  if (PyModule_AddObject(m, "kLiteralPrefix", NewRef(gTypedLiteralPrefix)) < 0) {
    Py_DECREF(gTypedLiteralPrefix);
    return -1;
  }
  // The functions defined between the class bodies, in their order.
  if (AddFunctions(m, {"NotCompiledFinishedWithNode", "_ProcessAsNamesList", "_ProcessSingleModuleNameAs",
                       "_TextForImportName", "_GetMatchingChildToken", "GetTokenEndIndex", "GetDefiningArgInfoList",
                       "GetUsedArgInfoList", "IsSetLiteral", "IsGenExpression", "IsTupleLiteralNode"}) < 0)
    return -1;
  // kSupportedRules, kClsForState and the default grammar of the parser
  // classes; then the two functions defined last.
  if (SetRuleLists() < 0 || SetParserModuleBody(m) < 0) return -1;
  if (AddFunctions(m, {"CreateSyntaxError", "DropSimpleParens"}) < 0) return -1;
  // Picks up what the lists above did not name, so a function newly added to a table still becomes
  // an attribute, only at the end.
  return AddUnplacedFunctions(m);
}

// The module keeps its state in globals, so one process can hold a single module object. Running
// again on the same object succeeds without repeating the work, while a second object gets an
// ImportError-free RuntimeError.
int Exec(PyObject *m) {
  if (gModule) {
    if (gModule == m) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'treeprobe' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // Set before the steps below, so it is already in place while the classes are readied and the
  // module body runs.
  gModule = m;
  if (tvb::CheckRuntimeVersion(kFullName) < 0 || tvb::EnterSysModules(m, kFullName) < 0)
    return tvb::FailInit(kFullName);
  // TREEPROBE_FUNCTIONS applies the macro to each function in its list. Only the name is used
  // here, and the return type and arguments are dropped, so a function added to that list is
  // exported without a change here.
  static const tvb::FuncExport kFuncs[] = {
#define TP_EXPORT_(name, ret, args) TVB_EXPORT_FUNC(treeprobe, name),
      TREEPROBE_FUNCTIONS(TP_EXPORT_)
#undef TP_EXPORT_
  };
  if (tvb::PublishFunctions(m, kFuncs, sizeof kFuncs / sizeof kFuncs[0]) < 0) return tvb::FailInit(kFullName);
  // The classes come before the module body because SetRuleLists writes into their dictionaries,
  // and the bindings come between the two because the body calls through them.
  if (ReadyClasses(m) < 0) return tvb::FailInit(kFullName);
  if (BindFromBelow() < 0) return tvb::FailInit(kFullName);
  if (ModuleBody(m) < 0) return tvb::FailInit(kFullName);
  return 0;
}

// Naming Exec in a slot selects multi-phase initialization: Python creates the module object first
// and then passes it to Exec. The zero entry ends the list.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The size of 0 asks for no per-module memory, in keeping with the state held in globals;
// multi-phase initialization does not accept a negative size.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    kFullName,
                    "Parse trees of logical lines: node classes, the node factory and node-to-text conversion.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace treeprobe

// Returns the definition, not a finished module; none of the work above happens until the import
// system runs the exec slot.
PyMODINIT_FUNC PyInit_treeprobe(void) { return PyModuleDef_Init(&treeprobe::kDef); }
