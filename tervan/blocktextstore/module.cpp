// tervan.blocktextstore: module set-up, shared helpers and the module
// function GetFullNameForScopeDef.
#include "tervan/blocktextstore/internal.h"

#include "tervan/octetpad/octetpad_api.h"
#include "tervan/quickreach/quickreach_api.h"

namespace blocktextstore::impl {

// Sets up the extension module when it is executed, and supplies the helpers that raise errors,
// check list access and call into neighbouring modules. Exec interns names, readies the two types,
// binds the native interfaces and then runs Body, which saves certain functions as they stand at
// load. Later helpers compare a fresh lookup with those saved objects: a match allows a native
// shortcut, while a replaced function is called through Python. Dictionary version tags remember a
// successful comparison so that later calls can skip the lookup. This state is shared by the whole
// process, in g and two version variables.
Globals g;

namespace {
constexpr const char kFullName[] = "tervan.blocktextstore";
}

// ---------------------------------------------------------------------------
// Helpers

int RaiseCannotConvertToSpan(PyObject *o) {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, SpanType()->tp_name);
  return -1;
}

int RaiseNoneAttribute(const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
  return -1;
}

// The fixed -1 lets an int-returning caller such as CheckPosition raise and return in one
// statement.
int RaiseIndexError() {
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  return -1;
}

// Accepts whatever has a length, not just lists. A caller that goes on to use the list macros must
// check the type itself, as the body search does.
Py_ssize_t ListLen(PyObject *list) {
  if (list == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  return PyObject_Length(list);
}

// SpanAt comes here when one of its inline tests fails. The same tests run again in the same
// order, so that each kind of failure gets its own exception.
CStmtSpan *SpanAtChecked(PyObject *list, Py_ssize_t i) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not subscriptable", Py_TYPE(list)->tp_name);
    return nullptr;
  }
  if (i < 0 || i >= PyList_GET_SIZE(list)) {
    RaiseIndexError();
    return nullptr;
  }
  PyObject *o = PyList_GET_ITEM(list, i);
  if (!IsSpan(o)) {
    RaiseCannotConvertToSpan(o);
    return nullptr;
  }
  Py_INCREF(o);
  return reinterpret_cast<CStmtSpan *>(o);
}

int TypeIsOneOfSlow(CStmtSpan *s, PyObject *t1, PyObject *t2) {
  PyObject *t = s->fType;
  // The comparison may run Python code that assigns a new line type to the span, so the old one is
  // kept alive until both comparisons are done.
  Py_INCREF(t);
  int r = PyObject_RichCompareBool(t, t1, Py_EQ);
  // The second comparison runs only after a clean "not equal"; a -1 from the first one is passed
  // on with its exception.
  if (r == 0 && t2 != t1) r = PyObject_RichCompareBool(t, t2, Py_EQ);
  Py_DECREF(t);
  return r;
}

namespace {
// Calls fn(arg) and takes the truth of the result: 1, 0, -1.
int CallTruth(PyObject *fn, PyObject *arg) {
  // A replaced test may return any object, so its truth value counts. Both the call and the truth
  // test can fail with -1.
  PyObject *r = PyObject_CallOneArg(fn, arg);
  if (!r) return -1;
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// An attribute of a module: from its dictionary when it is there (what the
// attribute lookup of a module finds first), else by the lookup itself.
PyObject *ModuleAttr(PyObject *mod, PyObject *name) {
  if (PyModule_CheckExact(mod)) {
    PyObject *d = PyModule_GetDict(mod);
    PyObject *v = d ? PyDict_GetItemWithError(d, name) : nullptr;
    // The dictionary lends its value; taking a reference gives both routes the same ownership, so
    // callers release the result either way.
    if (v) return Py_NewRef(v);
    // Null means either "absent" or "lookup failed". Only a plain absence may go on to the
    // attribute lookup, which also serves a module-level __getattr__.
    if (PyErr_Occurred()) return nullptr;
  }
  return PyObject_GetAttr(mod, name);
}

int LineTypeTest(CStmtSpan *s, PyObject *name, PyObject *orig, PyObject *t1, PyObject *t2) {
  // Any change to the module's dictionary changes its version: while it
  // stands, the tests are still the module's own and need no lookup.
  PyObject *d = PyModule_CheckExact(g.stmtspanMod) ? PyModule_GetDict(g.stmtspanMod) : nullptr;
  // The saved version starts at 0, so the first call does the lookup. If both tests prove to be
  // the module's own at version V, V is saved and calls at V stop here. Rebinding a name moves the
  // dictionary to another version, and the lookup below runs again.
  if (gOwnTestsVersion != 0 && d && reinterpret_cast<PyDictObject *>(d)->ma_version_tag == gOwnTestsVersion)
    return TypeIsOneOf(s, t1, t2);
  PyObject *fn = ModuleAttr(g.stmtspanMod, name);
  if (!fn) return -1;
  int r;
  // Identity decides: the module's own function is known to depend on the line type alone, so the
  // answer can be worked out without calling it.
  if (fn == orig) {
    if (d) {
      const uint64_t version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
      PyObject *other_name = name == g.sIsScopeStartLogical ? g.sIsWhitespaceLogical : g.sIsScopeStartLogical;
      PyObject *other_orig = name == g.sIsScopeStartLogical ? g.origIsWhitespace : g.origIsScopeStart;
      // One saved version vouches for both tests, so the other one must be checked before it is
      // recorded. With only IsWhitespaceLogical replaced, scope starts are still answered
      // natively, but the version is not saved and each call repeats the lookup.
      PyObject *other = PyDict_GetItemWithError(d, other_name);
      if (!other && PyErr_Occurred()) {
        Py_DECREF(fn);
        return -1;
      }
      // only when the lookups ran no code that changed the dictionary
      if (other == other_orig && reinterpret_cast<PyDictObject *>(d)->ma_version_tag == version)
        gOwnTestsVersion = version;
    }
    r = TypeIsOneOf(s, t1, t2);
  } else {
    r = CallTruth(fn, reinterpret_cast<PyObject *>(s));
  }
  Py_DECREF(fn);
  return r;
}

// Takes over the reference to r, and accepts null from a failed call. Failure is -2 so that -1 can
// pass through as an answer; the body search reads -1 as "not in the list".
Py_ssize_t IndexResult(PyObject *r) {
  if (!r) return -2;
  Py_ssize_t v;
  int rc = tvb::AsSsize(r, &v);
  Py_DECREF(r);
  return rc < 0 ? -2 : v;
}
}  // namespace

uint64_t gOwnTestsVersion = 0;

int IsScopeStartLookedUp(CStmtSpan *s) {
  return LineTypeTest(s, g.sIsScopeStartLogical, g.origIsScopeStart, *stmtspan::api.kClassDef,
                      *stmtspan::api.kFunctionDef);
}

int IsWhitespaceLookedUp(CStmtSpan *s) {
  return LineTypeTest(s, g.sIsWhitespaceLogical, g.origIsWhitespace, *stmtspan::api.kComment,
                      *stmtspan::api.kBlankLine);
}

namespace {
// The version of the name module's dictionary at which its
// LeafScopeNameHasIndex was last found to be its own function (0: not known).
uint64_t gOwnLeafTestVersion = 0;

// A name of letters, digits and "_" only: no part separator, no "|", so
// the name module's own test finds no index in its leaf.
bool IsPlainAsciiName(PyObject *name) {
  // The ASCII test must come before the byte access below: only then is one byte per character
  // certain.
  if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
  const unsigned char *p = PyUnicode_1BYTE_DATA(name);
  for (Py_ssize_t k = 0; k < n; k++) {
    const unsigned char c = p[k];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // An empty name is not plain and goes to the called function. "Foo_1" is plain; "Foo.bar" and
  // "f|2" are not.
  return n > 0;
}
}  // namespace

int LeafHasIndex(PyObject *name, bool *plain) {
  PyObject *d = PyModule_CheckExact(g.namefactsMod) ? PyModule_GetDict(g.namefactsMod) : nullptr;
  const uint64_t version = d ? reinterpret_cast<PyDictObject *>(d)->ma_version_tag : 0;
  // The shortcut can only answer 0. Otherwise *plain is left untouched, so the caller must set it
  // to false beforehand.
  if (gOwnLeafTestVersion != 0 && version == gOwnLeafTestVersion && IsPlainAsciiName(name)) {
    if (plain) *plain = true;
    return 0;
  }
  PyObject *fn = ModuleAttr(g.namefactsMod, g.sLeafScopeNameHasIndex);
  if (!fn) return -1;
  // only when the lookup ran no code that changed the dictionary
  if (d && fn == g.origLeafHasIndex && reinterpret_cast<PyDictObject *>(d)->ma_version_tag == version)
    gOwnLeafTestVersion = version;
  // Called even when it is the module's own function, because a name with other characters needs
  // that module's parsing. The first plain name after a version change also comes this way.
  int r = CallTruth(fn, name);
  Py_DECREF(fn);
  return r;
}

Py_ssize_t FindIndexOfLogical(PyObject *list, PyObject *logical) {
  // Fetched by attribute at each call, so a function rebound on that module takes effect at once.
  PyObject *fn = PyObject_GetAttr(g.quickreachMod, g.sFindIndexOfLogical);
  if (!fn) return -2;
  PyObject *args[2] = {list, logical};
  PyObject *r = PyObject_Vectorcall(fn, args, 2, nullptr);
  Py_DECREF(fn);
  return IndexResult(r);
}

Py_ssize_t IndexForLineno(PyObject *list, Py_ssize_t lineno) {
  PyObject *fn = PyObject_GetAttr(g.quickreachMod, g.sIndexForLineno);
  if (!fn) return -2;
  PyObject *line = PyLong_FromSsize_t(lineno);
  if (!line) {
    Py_DECREF(fn);
    return -2;
  }
  PyObject *args[2] = {list, line};
  PyObject *r = PyObject_Vectorcall(fn, args, 2, nullptr);
  Py_DECREF(line);
  Py_DECREF(fn);
  return IndexResult(r);
}

int CheckPosition(PyObject *list, Py_ssize_t i, bool end_ok) {
  Py_ssize_t n = ListLen(list);
  if (n < 0) return -1;
  // With a length of 3, positions 0 to 2 pass, 3 passes only with end_ok, and -1 or 4 raises
  // IndexError.
  if (i < 0 || i > n || (i == n && !end_ok)) return RaiseIndexError();
  return 0;
}

int CheckSpanArg(PyObject *o, const char *argname) {
  if (IsSpan(o)) return 0;
  return tvb::CheckArgType(o, SpanType(), argname, false);
}

// ---------------------------------------------------------------------------
// GetFullNameForScopeDef

PyObject *GetFullNameForScopeDef(PyObject *logical) {
  if (logical == Py_None) return NewRef(ModuleScopeName());
  PyObject *scope = nullptr, *local = nullptr;
  if (IsSpan(logical)) {
    CStmtSpan *s = reinterpret_cast<CStmtSpan *>(logical);
    // These checks stand for Python assert statements and are skipped when assertions are off, so
    // the code below must cope with a None local name by itself.
    if (tvb::AssertionsEnabled()) {
      int r = IsScopeStart(s);
      if (r < 0) return nullptr;
      if (!r || s->fScopeName == Py_None) {
        tvb::RaiseAssertion();
        return nullptr;
      }
    }
    scope = NewRef(s->fScopeName);
    local = NewRef(s->fLocalScopeName);
  } else {
    // Any object with the attributes of a span.
    if (tvb::AssertionsEnabled()) {
      // The object is not a span, so there is no fType field to read natively; the Python function
      // has to judge it.
      PyObject *fn = PyObject_GetAttr(g.stmtspanMod, g.sIsScopeStartLogical);
      int r = fn ? CallTruth(fn, logical) : -1;
      Py_XDECREF(fn);
      if (r < 0) return nullptr;
      // The scope name is read only after the first test passed, as the right side of an "and"
      // would be.
      PyObject *sn = r ? PyObject_GetAttr(logical, g.sFScopeName) : nullptr;
      if (r && !sn) return nullptr;
      bool bad = !r || sn == Py_None;
      Py_XDECREF(sn);
      if (bad) {
        tvb::RaiseAssertion();
        return nullptr;
      }
    }
    scope = PyObject_GetAttr(logical, g.sFScopeName);
    if (!scope) return nullptr;
    local = PyObject_GetAttr(logical, g.sFLocalScopeName);
    if (!local) {
      Py_DECREF(scope);
      return nullptr;
    }
  }
  PyObject *result;
  // No local name means nothing to join: an assertion error with assertions on, the bare scope
  // name with them off.
  if (local == Py_None) {
    if (tvb::AssertionsEnabled()) {
      tvb::RaiseAssertion();
      result = nullptr;
    } else {
      result = NewRef(scope);
    }
  } else {
    result = g.nf.JoinTwoScopeNames(scope, local, 0);
  }
  Py_DECREF(scope);
  Py_DECREF(local);
  return result;
}

PyObject *CallGetFullNameForScopeDef(PyObject *logical) {
  PyObject *fn = PyDict_GetItemWithError(g.moduleDict, g.sGetFullNameForScopeDef);  // borrowed
  // A missing global gives the NameError that Python code would give; an error raised by the
  // lookup itself is kept.
  if (!fn) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", g.sGetFullNameForScopeDef);
    return nullptr;
  }
  if (fn == g.origGetFullName) return GetFullNameForScopeDef(logical);
  // The dictionary only lends the function, and the call may rebind the global, so a reference is
  // held until it returns.
  Py_INCREF(fn);
  PyObject *r = PyObject_CallOneArg(fn, logical);
  Py_DECREF(fn);
  return r;
}

namespace {

PyObject *Py_GetFullNameForScopeDef(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"logical", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetFullNameForScopeDef", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return GetFullNameForScopeDef(a[0]);
}

PyMethodDef kModuleMethods[] = {
    {"GetFullNameForScopeDef", TVB_FAST(Py_GetFullNameForScopeDef), METH_FASTCALL | METH_KEYWORDS,
     "The full scope name that a class or def span opens; '' for None."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Exec step

int Intern(PyObject **slot, const char *s) {
  *slot = tvb::InternStatic(s);
  return *slot ? 0 : -1;
}

int Body(PyObject *m) {
  if (tvb::ImportModuleInto(m, "vornbase", "vornbase") < 0 ||
      tvb::ImportModuleInto(m, "tervan._quickreach", "_quickreach", &g.quickreachMod) < 0 ||
      tvb::ImportModuleInto(m, "tervan.stmtspan", "stmtspan", &g.stmtspanMod) < 0 ||
      tvb::ImportModuleInto(m, "tervan.namefacts", "namefacts", &g.namefactsMod) < 0 ||
      tvb::ImportModuleInto(m, "tervan.textkit", "textkit") < 0)
    return -1;
  // Must come before the saved functions are fetched, since GetFullNameForScopeDef is read back
  // from m below.
  if (PyModule_AddFunctions(m, kModuleMethods) < 0) return -1;
  // A module's dictionary stays the same object while the module lives.
  if (PyModule_CheckExact(g.stmtspanMod)) g.stmtspanDict = Py_XNewRef(PyModule_GetDict(g.stmtspanMod));
  // Each fetch runs only if the one before it succeeded, so no lookup starts with an exception
  // pending and the last pointer alone tells whether all four worked.
  g.origIsScopeStart = PyObject_GetAttr(g.stmtspanMod, g.sIsScopeStartLogical);
  g.origIsWhitespace = g.origIsScopeStart ? PyObject_GetAttr(g.stmtspanMod, g.sIsWhitespaceLogical) : nullptr;
  g.origGetFullName = g.origIsWhitespace ? PyObject_GetAttr(m, g.sGetFullNameForScopeDef) : nullptr;
  g.origLeafHasIndex = g.origGetFullName ? PyObject_GetAttr(g.namefactsMod, g.sLeafScopeNameHasIndex) : nullptr;
  return g.origLeafHasIndex ? 0 : -1;
}

int Exec(PyObject *m) {
  const char *name = kFullName;
  g.module = m;
  g.moduleDict = PyModule_GetDict(m);
  if (tvb::CheckRuntimeVersion(name) < 0) return tvb::FailInit(name);
  if (tvb::EnterSysModules(m, name) < 0) return tvb::FailInit(name);
  if (Intern(&g.sIsScopeStartLogical, "IsScopeStartLogical") < 0 ||
      Intern(&g.sIsWhitespaceLogical, "IsWhitespaceLogical") < 0 ||
      Intern(&g.sGetFullNameForScopeDef, "GetFullNameForScopeDef") < 0 ||
      Intern(&g.sLeafScopeNameHasIndex, "LeafScopeNameHasIndex") < 0 ||
      Intern(&g.sFindIndexOfLogical, "FindIndexOfLogical") < 0 ||
      Intern(&g.sIndexForLineno, "IndexForLineno") < 0 || Intern(&g.sFScopeName, "fScopeName") < 0 ||
      Intern(&g.sFLocalScopeName, "fLocalScopeName") < 0)
    return tvb::FailInit(name);
  // Classes: the base class is bound just before them.
  if (destroyable::BindBaseType(&g.d) < 0) return tvb::FailInit(name);
  // The order matters: InitStoreType copies the base type and method table that BindBaseType has
  // just put in g.d, and it fills the slots that ReadyType then needs.
  if (InitFinderType() < 0 || InitStoreType() < 0) return tvb::FailInit(name);
  if (tvb::ReadyType(m, &CBlockTextStoreType, &gStoreVtab) < 0 ||
      tvb::ReadyType(m, &CChangeFinderType, &gFinderVtab) < 0)
    return tvb::FailInit(name);
  // Binding from below.
  if (octetpad::BindOctetpad() < 0) return tvb::FailInit(name);
  if (textkit::BindTextkit(textkit::kAsStr) < 0) return tvb::FailInit(name);
  if (quickreach::BindQuickreach() < 0) return tvb::FailInit(name);
  if (textkit::AddHelperFunctions(m) < 0 || quickreach::AddHelperForms(m) < 0) return tvb::FailInit(name);
  if (namefacts::Bind(&g.nf) < 0) return tvb::FailInit(name);
  if (stmtspan::BindStmtspan() < 0) return tvb::FailInit(name);
  if (destroyable::BindCompanions(&g.d) < 0) return tvb::FailInit(name);
  // Runs last because it uses the interned names as lookup keys and fills the saved originals that
  // the shortcuts compare against.
  if (Body(m) < 0) return tvb::FailInit(name);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};
// The size of 0 asks for no per-module state; what the module keeps is in g.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT,
                    "tervan.blocktextstore",
                    "Scope names on statement spans after edits, and scope bodies over a file's spans.",
                    0,
                    nullptr,
                    kSlots,
                    nullptr,
                    nullptr,
                    nullptr};

}  // namespace
}  // namespace blocktextstore::impl

// Returns the definition and not a finished module; the import system creates the module and then
// runs Exec through the slot.
PyMODINIT_FUNC PyInit_blocktextstore(void) { return PyModuleDef_Init(&blocktextstore::impl::kDef); }
