// Module tervan.stmtspan: loading steps and module-level objects.
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/stmtspan/internal.h"

namespace stmtspan::impl {

// The same name list is expanded three times: here to define the variables, in
// SetModuleObjectsToNone to fill them with None, and in Exec to publish their addresses. A name
// added to the list also needs a row in kConstTexts, or that loop leaves it at None.
#define STMTSPAN_DEFINE_CONST_(name) PyObject *name = nullptr;
STMTSPAN_CONSTANTS(STMTSPAN_DEFINE_CONST_)
#undef STMTSPAN_DEFINE_CONST_

PyObject *gKeywordLineTypes = nullptr;
PyObject *gIgnoredLeadTokens = nullptr;
PyObject *gFreeBuilders = nullptr;
// Set to a fresh object(), which is identical to nothing else, so it can be told apart from None
// and from any str.
PyObject *gLocalScopeNotGiven = nullptr;
PyObject *gWordPattern = nullptr;
PyObject *gWordFindall = nullptr;
Py_ssize_t gMaxSize = PY_SSIZE_T_MAX;
PyObject *gModule = nullptr;

PyObject *gStr_def = nullptr;
PyObject *gStr_type = nullptr;
PyObject *gStr_match = nullptr;
PyObject *gStr_case = nullptr;
PyObject *gStr_colon = nullptr;
PyObject *gStr_backslash = nullptr;
PyObject *gStr_hash = nullptr;

namespace {

struct ConstText {
  PyObject **slot;
  const char *name;
  const char *text;
};

// The last row is not a line type: StripErrorPrefix in span.cpp cuts that text from the front of a
// token, so its trailing space counts.
const ConstText kConstTexts[] = {
    {&kUnknown, "kUnknown", "unknown"},
    {&kClassDef, "kClassDef", "class definition"},
    {&kFunctionDef, "kFunctionDef", "function definition"},
    {&kStringExpression, "kStringExpression", "string expression"},
    {&kAssignment, "kAssignment", "assignment"},
    {&kIfBeginning, "kIfBeginning", "if statement start"},
    {&kElseBeginning, "kElseBeginning", "else statement start"},
    {&kWhileBeginning, "kWhileBeginning", "while statement start"},
    {&kForBeginning, "kForBeginning", "for statement start"},
    {&kPass, "kPass", "pass"},
    {&kRaise, "kRaise", "raise"},
    {&kTry, "kTry", "try block start"},
    {&kExcept, "kExcept", "except block start"},
    {&kFinally, "kFinally", "finally block start"},
    {&kAssert, "kAssert", "assert"},
    {&kReturn, "kReturn", "return"},
    {&kImport, "kImport", "import"},
    {&kFromImport, "kFromImport", "from import"},
    {&kPrint, "kPrint", "print"},
    {&kDelete, "kDelete", "delete"},
    {&kElifBeginning, "kElifBeginning", "elif block start"},
    {&kComment, "kComment", "comment"},
    {&kBlankLine, "kBlankLine", "blank line"},
    {&kBreak, "kBreak", "break"},
    {&kContinue, "kContinue", "continue"},
    {&kWith, "kWith", "with block start"},
    {&kMatch, "kMatch", "match"},
    {&kCase, "kCase", "case"},
    {&kFstringFieldExp, "kFstringFieldExp", "f-string field"},
    {&kCommentedTypeHint, "kCommentedTypeHint", "commented type hint"},
    {&kStringifiedTypeHint, "kStringifiedTypeHint", "stringified type hint"},
    {&kTypeStatement, "kTypeStatement", "type"},
    {&kErrorTokenPrefix, "kErrorTokenPrefix", "<errortoken> "},
};

// ltype is the address of a constant, not its value, because the constants get their str only
// while the module loads.
struct KeywordEntry {
  const char *tok;
  PyObject **ltype;
};
// match, case and type have line types but no entry here: they are soft keywords, which may also
// be plain names, so the word alone does not settle the line type.
const KeywordEntry kKeywordTable[] = {
    {"class", &kClassDef},   {"def", &kFunctionDef},   {"if", &kIfBeginning},      {"else", &kElseBeginning},
    {"while", &kWhileBeginning}, {"for", &kForBeginning}, {"pass", &kPass},         {"raise", &kRaise},
    {"break", &kBreak},      {"try", &kTry},           {"except", &kExcept},       {"finally", &kFinally},
    {"return", &kReturn},    {"import", &kImport},     {"assert", &kAssert},       {"from", &kFromImport},
    {"print", &kPrint},      {"del", &kDelete},        {"elif", &kElifBeginning},  {"continue", &kContinue},
    {"with", &kWith},
};

int Intern(PyObject **slot, const char *text) {
  *slot = PyUnicode_InternFromString(text);
  return *slot ? 0 : -1;
}

// Each variable gets its own reference to None, because the later Py_SETREF calls release the old
// value without a null check. This must therefore run before ExecWithSplitter.
int SetModuleObjectsToNone() {
#define STMTSPAN_NONE_(name) \
  Py_INCREF(Py_None);        \
  name = Py_None;
  STMTSPAN_CONSTANTS(STMTSPAN_NONE_)
#undef STMTSPAN_NONE_
  PyObject **objs[] = {&gKeywordLineTypes, &gIgnoredLeadTokens, &gFreeBuilders,
                       &gLocalScopeNotGiven, &gWordPattern, &gWordFindall};
  for (PyObject **p : objs) {
    Py_INCREF(Py_None);
    *p = Py_None;
  }
  return 0;
}

// The function objects keep pointing at their PyMethodDef entries, so defs must have static
// storage.
int AddFunctions(PyObject *m, PyMethodDef *defs) { return PyModule_AddFunctions(m, defs); }

// The loading steps that use the splitter module (a borrowed reference); -1
// with an exception set.
int ExecWithSplitter(PyObject *m, PyObject *splitter) {
  {
    static const char *const reexport[] = {"COMMENT_TOKEN", "CreateStmtSpanParser", "kFunctionAttribKind",
                                           "kClassAttribKind", "kGenericAttribKind", "kImportedAttribKind"};
    for (const char *attr : reexport) {
      PyObject *v = PyObject_GetAttrString(splitter, attr);
      // PyModule_AddObject takes over the reference only when it succeeds, so v is released on
      // failure alone. Py_XDECREF also covers an attribute that was not found.
      if (!v || PyModule_AddObject(m, attr, v) < 0) {
        Py_XDECREF(v);
        return -1;
      }
    }
  }
  if (tvb::ImportModuleInto(m, "tervan._quickreach", "_quickreach") < 0 ||
      tvb::ImportModuleInto(m, "tervan.textkit", "textkit") < 0)
    return -1;
  // constants
  for (const ConstText &c : kConstTexts) {
    PyObject *v = PyUnicode_InternFromString(c.text);
    if (!v) return -1;
    // The new reference goes to the variable, and the Py_INCREF below makes a second one for the
    // module to take over. On failure only that second one is dropped.
    Py_SETREF(*c.slot, v);
    Py_INCREF(v);
    if (PyModule_AddObject(m, c.name, v) < 0) {
      Py_DECREF(v);
      return -1;
    }
  }
  // keyword table and ignored lead tokens
  {
    // This has to follow the constants loop: the dict stores what each ltype points at now, which
    // before that loop is still None.
    PyObject *d = PyDict_New();
    if (!d) return -1;
    // From here gKeywordLineTypes owns the dict, so the error returns in the loop do not release
    // d.
    Py_SETREF(gKeywordLineTypes, d);
    for (const KeywordEntry &e : kKeywordTable) {
      // the line-type finder skips the lookup for any other shape of token
      const size_t n = strlen(e.tok);
      // For example, "continue" passes with the longest allowed length, 8, while "global" would
      // stop the load because g is not among the first letters. The length test comes first since
      // strchr would find the terminating zero of an empty key.
      if (n < 2 || n > 8 || !strchr("abcdefiprtw", e.tok[0]) || strspn(e.tok, "abcdefghijklmnopqrstuvwxyz") != n) {
        PyErr_Format(PyExc_SystemError, "keyword line type table: unexpected key %s", e.tok);
        return -1;
      }
      if (PyDict_SetItemString(d, e.tok, *e.ltype) < 0) return -1;
    }
    PyObject *async_tok = PyUnicode_InternFromString("async");
    PyObject *items = async_tok ? PyTuple_Pack(1, async_tok) : nullptr;
    PyObject *fs = items ? PyFrozenSet_New(items) : nullptr;
    // The tuple and then the frozenset hold references of their own, so both temporaries are
    // released whether or not a later step failed.
    Py_XDECREF(async_tok);
    Py_XDECREF(items);
    if (!fs) return -1;
    Py_SETREF(gIgnoredLeadTokens, fs);
  }
  {
    PyObject *pool = PyList_New(0);
    PyObject *marker = pool ? PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)) : nullptr;
    // A null marker also covers a failed pool. Neither variable is replaced until both objects
    // exist.
    if (!marker) {
      Py_XDECREF(pool);
      return -1;
    }
    Py_SETREF(gFreeBuilders, pool);
    Py_SETREF(gLocalScopeNotGiven, marker);
  }
  if (AddFunctions(m, kBuilderFunctionDefs) < 0 || AddFunctions(m, kSpanFunctionDefs) < 0) return -1;
  // word pattern
  {
    PyObject *re = PyImport_ImportModule("re");
    if (!re) return -1;
    // On success the module owns re and the pointer is used as a borrowed one below. On failure it
    // is released here, and rc keeps it from being used again.
    int rc = PyModule_AddObject(m, "re", re);
    if (rc < 0) Py_DECREF(re);
    // Compiled without flags, so on a str \w also matches non-ASCII letters and digits.
    // AddAsciiWords in span.cpp relies on this exact pattern when it finds the same runs by
    // itself.
    PyObject *pat = rc < 0 ? nullptr : PyObject_CallMethod(re, "compile", "s", "\\w+");
    PyObject *findall = pat ? PyObject_GetAttrString(pat, "findall") : nullptr;
    if (!findall) {
      Py_XDECREF(pat);
      return -1;
    }
    Py_SETREF(gWordPattern, pat);
    Py_SETREF(gWordFindall, findall);
  }
  if (AddFunctions(m, kSearchFunctionDefs) < 0) return -1;
  // registration with the splitter
  {
    // CreateLogical is looked up in the module, so it must have been added before this step.
    PyObject *create = PyObject_GetAttrString(m, "CreateLogical");
    PyObject *r = create ? PyObject_CallMethod(splitter, "SetLogicalCreateFunction", "O", create) : nullptr;
    Py_XDECREF(create);
    if (!r) return -1;
    Py_DECREF(r);
  }
  return 0;
}

// Runs on a module object the import system has already created. Every failure, those of
// ExecWithSplitter included, returns through tvb::FailInit.
int Exec(PyObject *m) {
  const char *name = kFullName;
  gModule = m;
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  if (Intern(&gStr_def, "def") < 0 || Intern(&gStr_type, "type") < 0 || Intern(&gStr_match, "match") < 0 ||
      Intern(&gStr_case, "case") < 0 || Intern(&gStr_colon, ":") < 0 || Intern(&gStr_backslash, "\\") < 0 ||
      Intern(&gStr_hash, "#") < 0)
    return tvb::FailInit(name);
  // 1. module-level objects
  SetModuleObjectsToNone();
  // 2. publication
  {
    // Each entry carries a variable's address, so publishing while the values are still None is
    // enough: later Py_SETREF calls change what is found there.
    static const tvb::VarExport vars[] = {
#define STMTSPAN_EXPORT_(cname) TVB_EXPORT_VAR(stmtspan, cname, &cname),
        STMTSPAN_CONSTANTS(STMTSPAN_EXPORT_)
#undef STMTSPAN_EXPORT_
    };
    if (tvb::PublishVariables(m, vars, sizeof vars / sizeof vars[0]) < 0) return tvb::FailInit(name);
    if (tvb::PublishFunction(m, "FindMatchOrCaseType", tvb::FnPtr(&FindMatchOrCaseType),
                             stmtspan::FindMatchOrCaseType_sig) < 0 ||
        tvb::PublishFunction(m, "StripPyQuotes", tvb::FnPtr(&StripPyQuotes), stmtspan::StripPyQuotes_sig) < 0 ||
        tvb::PublishFunction(m, "_GetWordsFromText", tvb::FnPtr(&_GetWordsFromText),
                             stmtspan::_GetWordsFromText_sig) < 0)
      return tvb::FailInit(name);
  }
  // 3. classes
  if (InitSpanTypes() < 0 || InitBuilderType() < 0) return tvb::FailInit(name);
  // The Init calls above come first because they fill the vtables and the type slots, such as
  // tp_new and tp_getset, that are handed over here.
  if (tvb::ReadyType(m, &CStmtSpanType, &gSpanVtab) < 0 || tvb::ReadyType(m, &EmbeddedType, &gEmbeddedVtab) < 0 ||
      tvb::ReadyType(m, &BuilderType, &gBuilderVtab) < 0)
    return tvb::FailInit(name);
  // 4. binding from below
  if (octetpad::BindOctetpad() < 0) return tvb::FailInit(name);
  // Among these, span.cpp calls AsStr in SpanInit and TextPosInfo in AdvancePos through
  // textkit::api.
  if (textkit::BindTextkit(textkit::kAsUtf8 | textkit::kAsStr | textkit::kUtf8Concat5 | textkit::kUtf8Len |
                           textkit::kIsUtf8LeadByte | textkit::kCharOffsetForUtf8Offset |
                           textkit::k_NonInlineUcs4CharAtUtf8Pos | textkit::kTextPosInfo | textkit::kIntern) < 0)
    return tvb::FailInit(name);
  if (quickreach::BindQuickreach() < 0) return tvb::FailInit(name);
  if (textkit::AddHelperFunctions(m) < 0 || quickreach::AddHelperForms(m) < 0) return tvb::FailInit(name);
  // 5. module body
  if (tvb::ImportModuleInto(m, "io", "io") < 0 || tvb::ImportModuleInto(m, "sys", "sys") < 0)
    return tvb::FailInit(name);
  {
    PyObject *sys = PyImport_ImportModule("sys");
    if (!sys) return tvb::FailInit(name);
    PyObject *mx = PyObject_GetAttrString(sys, "maxsize");
    Py_DECREF(sys);
    if (!mx) return tvb::FailInit(name);
    gMaxSize = PyLong_AsSsize_t(mx);
    Py_DECREF(mx);
    // -1 is also an ordinary return value, so only a pending exception marks a failed conversion.
    if (gMaxSize == -1 && PyErr_Occurred()) return tvb::FailInit(name);
  }
  PyObject *splitter = nullptr;
  if (tvb::ImportModuleInto(m, "syntaxshed.stmtspan", "_stmtspan", &splitter) < 0) return tvb::FailInit(name);
  int rc = ExecWithSplitter(m, splitter);
  // Released before rc is examined, so that success and failure both drop the reference.
  Py_DECREF(splitter);
  return rc < 0 ? tvb::FailInit(name) : 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The 0 after the doc text is the per-module state size: the state lives in the globals above. A
// definition with slots needs a size that is not negative.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    "tervan.stmtspan",
                    "Statement spans: logical lines of Python source with their tokens, line types and "
                    "nested expression spans.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace stmtspan::impl

// Returns the definition rather than a module; the import system then creates the module and calls
// Exec through its slot. The function's suffix must match the last part of the module name.
PyMODINIT_FUNC PyInit_stmtspan(void) { return PyModuleDef_Init(&stmtspan::impl::kDef); }
