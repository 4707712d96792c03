// tervan.treeprobe: the exec steps of the logical-line parser's classes --
// CPGenAnalyzer on quickgrammar's NodeConverter, the walkers, the match/case
// parser, the grammar parser and the analyzer -- and their part of the module
// body (the Python-level imports, the default grammar, kClsForState).
#include "tervan/treeprobe/tp_parser.h"

namespace treeprobe {

// Brings the parser side of the module up in stages, each returning 0, or -1 when a step fails.
// The stages build on one another: NodeConverter's type and vtable are imported before the
// analyzer base is filled from them, vtables and types are prepared before the types are readied,
// and CPGenParserImpl must have its class dictionary before the state table can be stored there.
// Results go into shared globals and into the module object that the stages receive.
void FillParserTableOwn();
void FillMatchCaseTable();
void FillAnalyzerImplTable();
int InitParserType();
int InitMatchCaseType();
int InitAnalyzerImplType();

namespace {

quickgrammar::NodeConverter_vtab *gNodeConverterVtab = nullptr;

}  // namespace

// Imports `item` from `package` with every warning silenced (the standard
// library's lib2to3 warns about its deprecation on import), binding it under
// `asname`.
int ImportQuietlyInto(PyObject *m, const char *modname, const char *fromlist_item, const char *asname) {
  // The filter change has to happen inside an entered catch_warnings context. Its exit puts the
  // saved filters back; without it, "ignore" would stay in force for the whole process.
  PyObject *warnings = PyImport_ImportModule("warnings");
  if (!warnings) return -1;
  PyObject *ctx = PyObject_CallMethod(warnings, "catch_warnings", nullptr);
  PyObject *entered = ctx ? PyObject_CallMethod(ctx, "__enter__", nullptr) : nullptr;
  Py_XDECREF(entered);
  PyObject *r = entered ? PyObject_CallMethod(warnings, "simplefilter", "s", "ignore") : nullptr;
  Py_XDECREF(r);
  PyObject *mod = nullptr;
  if (r) {
    PyObject *fromlist = Py_BuildValue("(s)", fromlist_item);
    // The non-empty fromlist matters for dotted names: importing "a.b" this way returns a.b, while
    // an empty list would return the top package a. Level 0 makes the import absolute.
    PyObject *pkg = fromlist ? PyImport_ImportModuleLevel(modname, nullptr, nullptr, fromlist, 0) : nullptr;
    Py_XDECREF(fromlist);
    mod = pkg ? PyObject_GetAttrString(pkg, fromlist_item) : nullptr;
    Py_XDECREF(pkg);
  }
  if (ctx && entered) {
    PyObject *t, *v, *tb;
    // A pending exception is set aside because __exit__ must not be called with one set. An import
    // error kept here wins over a later error from __exit__; if __exit__ alone fails, the module
    // is dropped so that the function still returns -1.
    PyErr_Fetch(&t, &v, &tb);
    PyObject *ex = PyObject_CallMethod(ctx, "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(ex);
    if (ex || t) {
      if (!ex) PyErr_Clear();
      PyErr_Restore(t, v, tb);
    } else {
      Py_CLEAR(mod);
    }
  }
  Py_XDECREF(ctx);
  Py_DECREF(warnings);
  if (!mod) return -1;
  if (PyModule_AddObject(m, asname, mod) < 0) {
    // PyModule_AddObject takes over the reference only on success, so the failure path still owns
    // it.
    Py_DECREF(mod);
    return -1;
  }
  return 0;
}

// After COperatorExpression: tervan.quickgrammar and its NodeConverter, the
// base of CPGenAnalyzer, whose slot 0 is NodeConverter's own.
int ReadyAnalyzerBase(PyObject *m) {
  // The type pointer doubles as the "already imported" mark: a second call skips the import and
  // reuses the stored vtable.
  if (!gNodeConverterType &&
      tvb::ImportTypeAndVtable(quickgrammar::kModuleName, "NodeConverter", sizeof(quickgrammar::NodeConverter),
                               &gNodeConverterType, &gNodeConverterVtab) < 0)
    return -1;
  if (FillAnalyzerBase(gNodeConverterVtab) < 0) return -1;
  return tvb::ReadyType(m, &CPGenAnalyzer_Type, &gCPGenAnalyzerVtab);
}

// After CNodeToTextConverterImpl, in this order.
int ReadyParserClasses(PyObject *m) {
  // Filling tables and preparing types comes first for the whole group, since readying a type
  // fixes its method table and inherited slots. The first failure stops the sequence and leaves
  // the types readied so far as they are.
  FillWalkerTables();
  FillParserTableOwn();
  FillMatchCaseTable();
  FillAnalyzerImplTable();
  if (InitWalkerTypes() < 0 || InitParserType() < 0 || InitMatchCaseType() < 0 || InitAnalyzerImplType() < 0)
    return -1;
  if (tvb::ReadyType(m, &CNodeWalker_Type, &gCNodeWalkerVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CDispatchWalker_Type, &gCDispatchWalkerVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CMatchCaseStatementParser_Type, &gCMatchCaseStatementParserVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CPGenParserImpl_Type, &gCPGenParserImplVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CTypeHintWalker_Type, &gCTypeHintWalkerVtab) < 0) return -1;
  if (tvb::ReadyType(m, &CPGenAnalyzerImpl_Type, &gCPGenAnalyzerImplVtab) < 0) return -1;
  return ReadyHintHandlers();
}

// kClsForState of CPGenParserImpl and the default grammar bound at definition.
int SetParserModuleBody(PyObject *m) {
  // The grammar must already be an attribute of the module; otherwise the lookup fails and nothing
  // else is set.
  PyObject *dflt = PyObject_GetAttrString(m, "kPy3DefaultGrammar");
  if (!dflt) return -1;
  Py_XSETREF(gDefaultGrammar, dflt);
  // Maps grammar symbol names to node classes. Several symbols may share a class: lambdef and
  // lambdef_nocond both give CLambdaExpr_Type, and comp_for, sync_comp_for and list_for all give
  // CCompForNode_Type.
  static const struct {
    const char *key;
    PyTypeObject *type;
  } kTable[] = {
      {"NAME", &CNameLiteral_Type},
      {"STRING", &CStringLiteral_Type},
      {"NUMBER", &CNumberLiteral_Type},
      {"with_stmt", &CWithStmt_Type},
      {"with_item", &CWithItem_Type},
      {"pass_stmt", &CPassStmt_Type},
      {"expr_stmt", &CExprStmt_Type},
      {"return_stmt", &CReturnStmt_Type},
      {"power", &CPower_Type},
      {"trailer", &CTrailer_Type},
      {"atom", &CAtom_Type},
      {"funcdef", &CFuncdefStmt_Type},
      {"global_stmt", &CGlobalStmt_Type},
      {"nonlocal_stmt", &CNonlocalStmt_Type},
      {"lambdef", &CLambdaExpr_Type},
      {"lambdef_nocond", &CLambdaExpr_Type},
      {"parameters", &CParametersNode_Type},
      {"typedargslist", &CDefiningArglistNode_Type},
      {"varargslist", &CDefiningArglistNode_Type},
      {"arglist", &CUsedArglistNode_Type},
      {"argument", &CSingleUsedArgumentNode_Type},
      {"classdef", &CClassdefStmt_Type},
      {"for_stmt", &CForStmt_Type},
      {"import_name", &CImportNamesStmt_Type},
      {"import_from", &CFromImportStmt_Type},
      {"comp_for", &CCompForNode_Type},
      {"sync_comp_for", &CCompForNode_Type},
      {"list_for", &CCompForNode_Type},
      {"factor", &CFactorExpr_Type},
  };
  PyObject *d = PyDict_New();
  if (!d) return -1;
  for (const auto &e : kTable)
    if (PyDict_SetItemString(d, e.key, reinterpret_cast<PyObject *>(e.type)) < 0) {
      Py_DECREF(d);
      return -1;
    }
  // A static type has no tp_dict until it is readied, so this must run after ReadyParserClasses.
  // The class dictionary takes its own reference, which is why d is released on success and
  // failure alike.
  int rc = PyDict_SetItemString(CPGenParserImpl_Type.tp_dict, "kClsForState", d);
  Py_DECREF(d);
  if (rc < 0) return -1;
  // Writing to tp_dict directly bypasses type attribute assignment, so cached lookups have to be
  // invalidated by hand.
  PyType_Modified(&CPGenParserImpl_Type);
  return 0;
}

}  // namespace treeprobe
