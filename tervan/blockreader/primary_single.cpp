// CSingleScopePrimaryScanner: construction and the per-name dictionaries
// that the body walk fills and the record receives.
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_defs.h"
#include "tervan/blockreader/primary_internal.h"
#include "tervan/blockreader/primary_names.h"

#include <algorithm>
#include <string>
#include <vector>

namespace blockreader::impl {

namespace {

using SP = CSingleScopePrimaryScanner;
// The cast is unchecked, so the object passed in must be a scanner or an instance of a subclass of
// it.
inline SP *Self(PyObject *o) { return reinterpret_cast<SP *>(o); }

PyObject *AsText(PyObject *name) { return textkit::api.AsStr(name, 0, nullptr); }

// The kind letter of an info: its second byte after a ':' (not NUL), else '!'.
char InfoKind(PyObject *info) {
  // The type check must come first, because the two macros below read the object as bytes without
  // checking it. An info that is not bytes answers '!' and sets no exception.
  if (!PyBytes_Check(info)) return '!';
  const char *s = PyBytes_AS_STRING(info);
  Py_ssize_t n = PyBytes_GET_SIZE(info);
  if (n >= 2 && s[0] == ':' && s[1] != '\0') return s[1];
  return '!';
}

// Looked up by SP_AddPerName the first time a conditional info is needed, then kept as an owned
// reference for the process.
PyObject *gBuildConditionalInfo = nullptr;

// Destroys the per-file data the scanner made itself (bound to the scanner).
PyObject *DestroyOwnPerFile(PyObject *scanner, PyObject *) {
  // The pointer is borrowed from the scanner. A scanner whose field is null or None has nothing to
  // destroy and answers None.
  PyObject *pf = Self(scanner)->fPerFileInfo;
  if (!pf || pf == Py_None) Py_RETURN_NONE;
  return PyObject_CallMethodNoArgs(pf, n.destroy);
}
// A function object keeps a pointer to its definition, so this one is static and outlives the
// callbacks made from it.
PyMethodDef kDestroyOwnPerFileDef = {"_DestroyOwnPerFileInfo", DestroyOwnPerFile, METH_NOARGS, nullptr};

// Parses the Python-level arguments into borrowed references and passes them on to
// SinglePrimaryInit, which does the real set-up.
int SinglePrimary_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"loc", "scope_name", "ana", "per_file_info", "stack_item", "incomplete_scope_set",
                             "log", nullptr};
  // An omitted ana becomes g.kNotFetched and not None, so the two cases stay distinct in the
  // stored field. The other optional arguments default to None.
  PyObject *loc, *scope_name, *ana = g.kNotFetched, *per_file = Py_None, *item = Py_None, *incomplete = Py_None,
                                  *log = Py_None;
  // The quick parse takes every well-formed call; any other call is parsed
  // again by the interpreter's parser, which raises its own error.
  PyObject *a[7];
  // Two arguments are required and seven are the maximum. A slot left null stands for an omitted
  // argument, and its default above is kept.
  if (tvb::ParseTupleArgs("CSingleScopePrimaryScanner", args, kwds, kw, 2, 7, a) == 0) {
    // The order here must match kw and the "OO|OOOOO" format below, since the three are tied
    // together only by position.
    PyObject **outs[7] = {&loc, &scope_name, &ana, &per_file, &item, &incomplete, &log};
    for (int i = 0; i < 7; i++)
      if (a[i]) *outs[i] = a[i];
  } else {
    // The exception of the quick parse must go before the second parser runs, which would
    // otherwise start with an error already pending.
    PyErr_Clear();
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OOOOO:CSingleScopePrimaryScanner", const_cast<char **>(kw),
                                     &loc, &scope_name, &ana, &per_file, &item, &incomplete, &log))
      return -1;
  }
  return SinglePrimaryInit(o, loc, scope_name, ana, per_file, item, incomplete, log);
}

}  // namespace

// Returns 0, or -1 with an exception set. The arguments are borrowed, and whatever is kept gets
// its own reference. The argument checks run before the scanner is touched, but a later failure
// leaves the fields set so far in place.
int SinglePrimaryInit(PyObject *o, PyObject *loc, PyObject *scope_name, PyObject *ana, PyObject *per_file,
                      PyObject *item, PyObject *incomplete, PyObject *log) {
  // This check is what permits the unchecked cast to _CPerFileInfo further down.
  if (per_file != Py_None && !PyObject_TypeCheck(per_file, &PerFileInfoType)) {
    PyErr_Format(PyExc_TypeError, "Argument 'per_file_info' has incorrect type (expected %.200s, got %.200s)",
                 PerFileInfoType.tp_name, Py_TYPE(per_file)->tp_name);
    return -1;
  }
  // Likewise, the cast to _CScopeStackItem below relies on this check.
  if (item != Py_None && !PyObject_TypeCheck(item, &ScopeStackItemType)) {
    PyErr_Format(PyExc_TypeError, "Argument 'stack_item' has incorrect type (expected %.200s, got %.200s)",
                 ScopeStackItemType.tp_name, Py_TYPE(item)->tp_name);
    return -1;
  }
  if (tvb::AssertionsEnabled() && !PyUnicode_Check(scope_name)) return tvb::RaiseAssertion();
  SP *self = Self(o);
  bool own = per_file == Py_None;
  // The incomplete set is used only here, to build a per-file object of the scanner's own. When
  // the caller gives a per-file object, the argument has no effect.
  PyObject *pf = own ? PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PerFileInfoType), loc, incomplete,
                                                    nullptr)
                     : NewRef(per_file);
  if (!pf) return -1;
  // The base needs the scan name held by the per-file object, so that object has to exist first.
  // Until it is stored in the scanner this function still owns it, and must release it on failure.
  if (ScannerBaseInit(o, loc, scope_name, reinterpret_cast<_CPerFileInfo *>(pf)->fPrimaryScanName, log) < 0) {
    Py_DECREF(pf);
    return -1;
  }
  // The field takes over the reference. Releasing the old value this way keeps a second __init__
  // call on the same object from leaking it.
  Py_XSETREF(self->fPerFileInfo, pf);
  // Only a per-file object made here is tied to the scanner's "destroy" signal. One that was
  // passed in stays the business of whoever gave it.
  if (own) {
    // The scanner is the bound self of this function, which is how DestroyOwnPerFile receives it.
    // A null from one step skips the steps after it, so the single test of r covers them all.
    PyObject *fn = PyCFunction_NewEx(&kDestroyOwnPerFileDef, o, nullptr);
    PyObject *cb = fn ? PyObject_CallMethod(g.widgetglueMod, "NoArgCallback", "O", fn) : nullptr;
    Py_XDECREF(fn);
    PyObject *r = cb ? PyObject_CallMethod(o, "connect", "sO", "destroy", cb) : nullptr;
    Py_XDECREF(cb);
    if (!r) return -1;
    Py_DECREF(r);
  }
  // None means that no simple conditional is open. SP_AddPerName reads item 0 of any other value
  // as the condition.
  Py_XSETREF(self->_fInSimpleConditional, NewRef(Py_None));
  self->fFileDoesntExist = 0;
  Py_XSETREF(self->__fAnalysis, NewRef(ana));
  Py_XSETREF(self->_fStackItem, NewRef(item));
  self->_fNotFound = 0;
  // Without a stack item the scope definition and the containing class get the "not looked up"
  // marker, which differs from None. The body and the decorators start as None.
  if (item == Py_None) {
    Py_XSETREF(self->fScopeDef, NewRef(g.kNotLookedUpSpan));
    Py_XSETREF(self->fBody, NewRef(Py_None));
    Py_XSETREF(self->fContainingClassDef, NewRef(g.kNotLookedUpSpan));
    Py_XSETREF(self->fDecoratorLogicals, NewRef(Py_None));
    self->fIsAsyncDef = 0;
  } else {
    auto *it = reinterpret_cast<_CScopeStackItem *>(item);
    // The class definition is checked before any of the five values is copied from the item, so a
    // wrong type leaves those fields as they were.
    if (it->containing_class_def != Py_None && !IsSpan(it->containing_class_def)) {
      PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", SpanType()->tp_name,
                   Py_TYPE(it->containing_class_def)->tp_name);
      return -1;
    }
    Py_XSETREF(self->fScopeDef, NewRef(it->scope_def));
    Py_XSETREF(self->fBody, NewRef(it->body));
    Py_XSETREF(self->fContainingClassDef, NewRef(it->containing_class_def));
    Py_XSETREF(self->fDecoratorLogicals, NewRef(it->decorator_logicals));
    self->fIsAsyncDef = it->is_async_def;
  }
  Py_XSETREF(self->fInfo, NewRef(Py_None));
  Py_XSETREF(self->__fSelfDotName, NewRef(Py_None));
  // Counting starts at 0. This index is the position SP_AddToFirstDict records, and
  // SP_TryAnalyzeSingleLogical uses 0 to recognise the first span of a body.
  self->__fLogicalIndex = 0;
  self->__fNotParsedCount = 0;
  self->__fScopeDefScanned = 0;
  self->__fBodyLogicalsScanned = 0;
  // Fresh dictionaries replace any old ones, so a scanner that is initialised again does not carry
  // over names from its earlier run.
  for (PyObject **d : {&self->__fTypeEquivs, &self->__fInstTypeEquivs, &self->__fDomains, &self->__fFirstNameSet,
                       &self->__fFirstNameGet, &self->__fFirstAttribSet, &self->__fFirstTypeHintSet}) {
    PyObject *nd = PyDict_New();
    if (!nd) return -1;
    Py_XSETREF(*d, nd);
  }
  return 0;
}

namespace {

// The position text of a span index (borrowed): the digits of the index,
// made once per index below a bound and kept for the process. Null without
// an exception for an index past the bound, null with one on failure.
PyObject *PositionText(Py_ssize_t index) {
  // Indexes 0 to 4095 are kept. Index 4096 answers null with no exception, and the caller must
  // then build the text itself.
  constexpr Py_ssize_t kKept = 4096;
  static PyObject *kept[kKept];
  if (index < 0 || index >= kKept) return nullptr;
  // If the text can't be made, the slot stays null and the next call for this index tries again.
  if (!kept[index]) kept[index] = textkit::api.BytesForInteger(index, 0);
  return kept[index];
}

// Hands back the same borrowed pointer, or null with a TypeError. Subclasses of dict pass too, so
// code that needs an exact dict must test for that itself.
PyObject *RequireDict(PyObject *d, const char *what) {
  if (!PyDict_Check(d)) {
    PyErr_Format(PyExc_TypeError, "%s must be a dict, got %.200s", what, Py_TYPE(d)->tp_name);
    return nullptr;
  }
  return d;
}

}  // namespace

namespace {
// These are declared early because the dispatch blocks below take the addresses of the
// Python-visible forms, whose bodies stand near the end of the file.
PyObject *Py_AddToFirstDict(PyObject *o, PyObject *args, PyObject *kwds);
PyObject *Py_ProcessSingleInfoStr(PyObject *o, PyObject *args, PyObject *kwds);
PyObject *Py_AddPerName(PyObject *o, PyObject *args, PyObject *kwds);
PyObject *Py_FinalizeNameDict(PyObject *o, PyObject *args, PyObject *kwds);
PyObject *Py_AddStandardModuleNames(PyObject *o, PyObject *);
PyObject *Py_TryAnalyzeSingleLogical(PyObject *o, PyObject *args, PyObject *kwds);
}  // namespace

// A Python subclass's method of this name runs in place of the native one
// when native code calls the slot: its result is returned (a new reference,
// or null with the exception); otherwise the native code below runs.
#define DISPATCH_TO_OVERRIDE(pyname, impl, ...)                                                      \
  if (!skip_dispatch && Py_TYPE(self) != &CSingleScopePrimaryScannerType) {                         \
    PyObject *ov_ = defs::Override(self, pyname, reinterpret_cast<void *>(impl));                   \
    if (ov_) {                                                                                       \
      PyObject *r_ = PyObject_CallFunctionObjArgs(ov_, ##__VA_ARGS__, nullptr);                      \
      Py_DECREF(ov_);                                                                                \
      return r_;                                                                                     \
    }                                                                                                \
    if (PyErr_Occurred()) return nullptr;                                                            \
  }

// ---------------------------------------------------------------------------
// Per-name dictionaries

PyObject *SP_AddToFirstDict(SP *self, PyObject *name, PyObject *first_dict, int skip_dispatch) {
  // The Python-visible forms pass skip_dispatch as 1. Without that, an override that calls the
  // inherited method would be dispatched to itself again without end.
  DISPATCH_TO_OVERRIDE("_AddToFirstDict", Py_AddToFirstDict, name, first_dict)
  if (!RequireDict(first_dict, "first_dict")) return nullptr;
  // An exact str is used as it is, and anything else, a str subclass included, is converted first.
  // In both cases text is an owned reference.
  PyObject *text = PyUnicode_CheckExact(name) ? NewRef(name) : AsText(name);
  if (!text) return nullptr;
  int has;
  // While the name table is active it is asked first. A positive answer means it took the entry, a
  // negative one is an error, and 0 leaves the work to the plain dictionary code below.
  if (names::Active(self)) {
    // The kept text is borrowed while a newly built one is owned, so the borrowed one gains a
    // reference here and one release serves both.
    PyObject *pos = PositionText(self->__fLogicalIndex);
    if (pos) Py_INCREF(pos);
    else if (!PyErr_Occurred()) pos = textkit::api.BytesForInteger(self->__fLogicalIndex, 0);
    // A null position already has its exception set, so it goes straight to the error path.
    int t = pos ? names::AddFirst(self, first_dict, text, pos) : -1;
    Py_XDECREF(pos);
    if (t != 0) {
      Py_DECREF(text);
      if (t < 0) return nullptr;
      Py_RETURN_NONE;
    }
  }
  // A name first seen at index 3 and again at index 7 keeps "3", because setting a default never
  // replaces an existing value.
  if (PyObject *pos = PositionText(self->__fLogicalIndex)) {
    // One lookup: the name keeps the position it was first given.
    has = PyDict_SetDefault(first_dict, text, pos) ? 0 : -1;
  } else if (PyErr_Occurred()) {
    has = -1;
  } else {
    // Past the kept range the dictionary is asked first, so that the text is built only for a name
    // that has no position yet.
    has = PyDict_Contains(first_dict, text);
    if (has == 0) {
      PyObject *p = textkit::api.BytesForInteger(self->__fLogicalIndex, 0);
      has = p ? PyDict_SetItem(first_dict, text, p) : -1;
      Py_XDECREF(p);
    }
  }
  Py_DECREF(text);
  if (has < 0) return nullptr;
  Py_RETURN_NONE;
}

// An entry of by_name_dict is a bytes object while the name has one info, and becomes a set when
// another is added. A name with a subscript such as "a[0]" also feeds the entry "a[]", which
// gathers what is known of the elements.
PyObject *SP_AddPerName(SP *self, PyObject *by_name_dict, PyObject *name, PyObject *single_equiv, int skip_dispatch) {
  DISPATCH_TO_OVERRIDE("_CSingleScopePrimaryScanner__AddPerName", Py_AddPerName, by_name_dict, name, single_equiv)
  if (name == Py_None) {
    // This error is raised whether or not assertions are enabled, since the code below reads name
    // as a str.
    PyObject *msg = PyUnicode_FromFormat("name is None for %S in %R: %S", single_equiv, self->base.fLocation,
                                         self->base.fScopeName);
    if (msg) {
      PyErr_SetObject(PyExc_AssertionError, msg);
      Py_DECREF(msg);
    }
    return nullptr;
  }
  if (!RequireDict(by_name_dict, "by_name_dict")) return nullptr;
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(name)->tp_name);
    return nullptr;
  }
  Py_ssize_t len = PyUnicode_GET_LENGTH(name);
  Py_ssize_t i;
  // With one byte per character, the byte offset that memchr finds is also the character index.
  if (PyUnicode_IS_READY(name) && PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND) {
    const void *data = PyUnicode_1BYTE_DATA(name);
    const void *at = memchr(data, '[', static_cast<size_t>(len));
    i = at ? static_cast<const Py_UCS1 *>(at) - static_cast<const Py_UCS1 *>(data) : -1;
  } else {
    // The search answers -2 for an error and -1 for no bracket; the latter skips the subscript
    // handling below.
    i = PyUnicode_FindChar(name, '[', 0, len, 1);
    if (i == -2) return nullptr;
  }
  if (i >= 0) {
    PyObject *close = PyUnicode_FromString("]");
    if (!close) return nullptr;
    // The search for the closing bracket starts just after the opening one, at i + 1.
    namefacts::NonNestedFindOpt opt{1, i + 1, -1, 0};
    Py_ssize_t j = g.nf.NonNestedFind(name, close, 0, &opt);
    Py_DECREF(close);
    if (j == -1 && PyErr_Occurred()) return nullptr;
    // Only a name whose first bracket closes at its very end is kept. For "a[0].b", i is 1 and j
    // is 3 while the last index is 5, so nothing is recorded and no error is raised.
    if (j != len - 1) Py_RETURN_NONE;
    // For "a[0]", i + 1 is 2 and the last index is 3, so "a[]" is added as well. For "a[]" both
    // are 2, which ends the recursion.
    if (i + 1 < len - 1) {
      PyObject *head = PyUnicode_Substring(name, 0, i);
      PyObject *elem = head ? PyUnicode_FromFormat("%U[]", head) : nullptr;
      Py_XDECREF(head);
      if (!elem) return nullptr;
      // The recursive call gets the original info and not a wrapped one. It does its own
      // conditional wrapping, so wrapping before this point would apply the condition twice.
      PyObject *r = SP_AddPerName(self, by_name_dict, elem, single_equiv, 0);
      Py_DECREF(elem);
      if (!r) return nullptr;
      Py_DECREF(r);
    }
  }
  // From here info is an owned reference, plain or wrapped, and each way out has to release it.
  PyObject *info = NewRef(single_equiv);
  if (self->_fInSimpleConditional != Py_None) {
    // If the import or the attribute lookup fails, the global stays null and a later call tries
    // again.
    if (!gBuildConditionalInfo) {
      PyObject *mod = PyImport_ImportModule("tervan.namefacts");
      gBuildConditionalInfo = mod ? PyObject_GetAttrString(mod, "BuildConditionalInfo") : nullptr;
      Py_XDECREF(mod);
      if (!gBuildConditionalInfo) {
        Py_DECREF(info);
        return nullptr;
      }
    }
    PyObject *cond = PySequence_GetItem(self->_fInSimpleConditional, 0);
    PyObject *wrapped = cond ? PyObject_CallFunctionObjArgs(gBuildConditionalInfo, cond, info, nullptr) : nullptr;
    Py_XDECREF(cond);
    Py_DECREF(info);
    if (!wrapped) return nullptr;
    // The result comes from a Python function, so its type is checked here. SP_FinalizeNameDict
    // rejects a set with a member that is not bytes.
    if (RequireBytes(wrapped) < 0) {
      Py_DECREF(wrapped);
      return nullptr;
    }
    info = wrapped;
  }
  // The same three-way answer as in SP_AddToFirstDict: a positive result means the table took the
  // info, and 0 falls through to the dictionary.
  if (names::Active(self)) {
    int t = names::AddInfo(self, by_name_dict, name, info);
    if (t != 0) {
      Py_DECREF(info);
      if (t < 0) return nullptr;
      Py_RETURN_NONE;
    }
  }
  // One lookup: a new name takes the info as it is; the size tells a new
  // entry from an old one that holds this very object.
  Py_ssize_t before = PyDict_GET_SIZE(by_name_dict);
  PyObject *cur = PyDict_SetDefault(by_name_dict, name, info);
  int rc;
  if (!cur) {
    rc = -1;
  } else if (PyDict_GET_SIZE(by_name_dict) != before) {
    rc = 0;
  } else if (PyBytes_Check(cur)) {
    // The second info turns the entry into a set. If it equals the first, the set has one member
    // and later joins to the same bytes. The set holds cur before the dictionary lets go of it.
    PyObject *s = PySet_New(nullptr);
    rc = (s && PySet_Add(s, cur) == 0 && PySet_Add(s, info) == 0) ? PyDict_SetItem(by_name_dict, name, s) : -1;
    Py_XDECREF(s);
  } else if (PySet_Check(cur)) {
    // The set is changed in place, so the dictionary needs no write, and a repeated info adds
    // nothing.
    rc = PySet_Add(cur, info);
  } else {
    PyErr_Format(PyExc_TypeError, "Expected bytes or set, got %.200s", Py_TYPE(cur)->tp_name);
    rc = -1;
  }
  Py_DECREF(info);
  if (rc < 0) return nullptr;
  Py_RETURN_NONE;
}

// Files the info under the name in __fTypeEquivs. An info of the type hint kind first records the
// current position in __fFirstTypeHintSet, where the earliest hint wins. Both calls leave dispatch
// on, so Python overrides still see them.
PyObject *SP_ProcessSingleInfoStr(SP *self, PyObject *name, PyObject *istr, int skip_dispatch) {
  DISPATCH_TO_OVERRIDE("_CSingleScopePrimaryScanner__ProcessSingleInfoStr", Py_ProcessSingleInfoStr, name, istr)
  if (InfoKind(istr) == *g.nf.kTypeHintKind) {
    PyObject *r = SP_AddToFirstDict(self, name, self->__fFirstTypeHintSet, 0);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  return SP_AddPerName(self, self->__fTypeEquivs, name, istr, 0);
}

// Gives a module its implicit names, each with a literal info and a position. A name that already
// has a first position is left alone, so running this twice adds nothing the second time.
PyObject *SP_AddStandardModuleNames(SP *self, int skip_dispatch) {
  DISPATCH_TO_OVERRIDE("_AddStandardModuleNames", Py_AddStandardModuleNames)
  static const char *const kNames[][2] = {
      {"__name__", "str"}, {"__builtins__", "dict"}, {"__doc__", "str"}, {"__file__", "str"}, {"__package__", "str"}};
  if (!RequireDict(self->__fFirstNameSet, "__fFirstNameSet")) return nullptr;
  // The names, their literal infos and the position text are the same for
  // every module: made once and kept for the process.
  constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);
  // Static slots start as null and are filled one by one, so a failure midway leaves the finished
  // ones usable by the next call.
  static PyObject *names[kCount], *infos[kCount], *minus;
  for (size_t k = 0; k < kCount; k++) {
    if (!names[k] && !(names[k] = PyUnicode_InternFromString(kNames[k][0]))) return nullptr;
    int has = 0;
    // The table answers through has when it is in charge of this dictionary. A result of 0 means
    // it is not, and the dictionary itself is asked.
    int in_table = names::Contains(self, self->__fFirstNameSet, names[k], &has);
    if (in_table < 0) return nullptr;
    if (in_table == 0) has = PyDict_Contains(self->__fFirstNameSet, names[k]);
    PyObject *r = nullptr;
    if (has == 0) {
      if (!infos[k]) {
        PyObject *cls = PyUnicode_FromString(kNames[k][1]);
        PyObject *info = cls ? g.nf.BuildLiteralInfo(cls, Py_None, 0) : nullptr;
        Py_XDECREF(cls);
        if (!info) return nullptr;
        // The check comes before the info is stored, so the static slot never keeps an object of
        // the wrong type.
        if (RequireBytes(info) < 0) {
          Py_DECREF(info);
          return nullptr;
        }
        infos[k] = info;
      }
      // Body positions start at 0, so "-1" places these names ahead of the first span. It is a str
      // while the other positions come from BytesForInteger; Marker and Digits accept both.
      if (!minus && !(minus = PyUnicode_FromString("-1"))) return nullptr;
      // The dictionary is written only when the table declined with 0. On any failure r stays
      // null, and the check after the branches returns the error.
      int t = names::AddFirst(self, self->__fFirstNameSet, names[k], minus);
      if (t > 0 || (t == 0 && PyDict_SetItem(self->__fFirstNameSet, names[k], minus) == 0))
        r = SP_AddPerName(self, self->__fTypeEquivs, names[k], infos[k], 0);
    } else if (has > 0) {
      r = NewRef(Py_None);
    }
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

namespace {

// prefix + UTF-8 of a position text.
// a + b: two exact bytes objects by one copy, anything else by the + operator.
PyObject *Concat(PyObject *a, PyObject *b) {
  if (!PyBytes_CheckExact(a) || !PyBytes_CheckExact(b)) return PyNumber_Add(a, b);
  Py_ssize_t na = PyBytes_GET_SIZE(a), nb = PyBytes_GET_SIZE(b);
  // Guards the addition in the allocation below against exceeding the largest size Python allows.
  if (na > PY_SSIZE_T_MAX - nb) return PyErr_NoMemory();
  PyObject *r = PyBytes_FromStringAndSize(nullptr, na + nb);
  if (r) {
    memcpy(PyBytes_AS_STRING(r), PyBytes_AS_STRING(a), static_cast<size_t>(na));
    memcpy(PyBytes_AS_STRING(r) + na, PyBytes_AS_STRING(b), static_cast<size_t>(nb));
  }
  return r;
}

// Joins a prefix and a position without parsing the position: its text is used as it stands,
// unlike in Digits, which normalises it through an integer. The result is a new reference.
PyObject *Marker(PyObject *prefix, PyObject *pos_text) {
  PyObject *digits = PyBytes_Check(pos_text) ? NewRef(pos_text) : textkit::api.AsUtf8(pos_text, 0, nullptr);
  if (!digits) return nullptr;
  if (RequireBytes(digits) < 0) {
    Py_DECREF(digits);
    return nullptr;
  }
  PyObject *r = Concat(prefix, digits);
  Py_DECREF(digits);
  return r;
}

// value + ";" + marker (steals value).
PyObject *AppendMarker(PyObject *value, PyObject *marker) {
  // For b"x" and b"y" the result is b"x;y". The value is released on each path, failure included,
  // so the caller must not touch it again; the marker stays the caller's.
  if (PyBytes_CheckExact(value) && PyBytes_CheckExact(marker)) {
    PyObject *r = tvb::JoinBytes(value, ';', marker);
    Py_DECREF(value);
    return r;
  }
  PyObject *sep = PyBytes_FromString(";");
  PyObject *a = sep ? PyNumber_Add(value, sep) : nullptr;
  Py_XDECREF(sep);
  Py_DECREF(value);
  PyObject *r = a ? PyNumber_Add(a, marker) : nullptr;
  Py_XDECREF(a);
  return r;
}

// The digits of an integer read from a position text.
// True for the text int() reads and writes back unchanged: an optional "-"
// and 1 to 18 digits without a leading zero ("0" itself, not "-0").
bool CanonicalInt(const char *p, Py_ssize_t n) {
  // "-12" and "0" pass. "007", "-0", "+5" and a lone "-" fail and take the slower route in Digits.
  // At most 18 digits also means the number fits in 64 bits.
  Py_ssize_t i = n > 0 && p[0] == '-' ? 1 : 0;
  Py_ssize_t nd = n - i;
  if (nd < 1 || nd > 18) return false;
  if (p[i] == '0' && (nd > 1 || i == 1)) return false;
  for (; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Returns the position as bytes in the form an integer is written in. Canonical text is reused or
// copied directly, while text such as " 7 " goes through int() and comes back as b"7". Text that
// is no number raises the error of int().
PyObject *Digits(PyObject *pos) {
  if (PyBytes_CheckExact(pos) && CanonicalInt(PyBytes_AS_STRING(pos), PyBytes_GET_SIZE(pos))) return NewRef(pos);
  if (PyUnicode_CheckExact(pos) && PyUnicode_IS_ASCII(pos)) {
    const char *p = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(pos));
    Py_ssize_t n = PyUnicode_GET_LENGTH(pos);
    if (CanonicalInt(p, n)) return PyBytes_FromStringAndSize(p, n);
  }
  // Bytes are decoded strictly as ASCII, so a byte outside that range raises an error here. Other
  // objects go to int() unchanged.
  PyObject *text = PyBytes_Check(pos) ? PyUnicode_FromEncodedObject(pos, "ascii", "strict") : NewRef(pos);
  if (!text) return nullptr;
  PyObject *num = PyNumber_Long(text);
  Py_DECREF(text);
  if (!num) return nullptr;
  Py_ssize_t v = PyLong_AsSsize_t(num);
  Py_DECREF(num);
  // -1 is a valid position, as the standard module names show, so only a pending exception marks a
  // failure.
  if (v == -1 && PyErr_Occurred()) return nullptr;
  return textkit::api.BytesForInteger(v, 0);
}

}  // namespace

// Makes Digits, which is local to this source, callable from the scanner's other sources.
PyObject *PositionDigits(PyObject *pos) { return Digits(pos); }

// Rewrites each entry as its sorted infos followed by its set, get and type hint markers, joined
// by ";". Pass 1 handles names that have infos and takes their positions out of the position
// dictionaries. The later passes therefore find only names without an entry of their own. Callers
// must expect the position dictionaries to lose keys.
PyObject *SP_FinalizeNameDict(SP *self, PyObject *by_name_dict, PyObject *defined, PyObject *used, PyObject *hinted,
                              int skip_dispatch) {
  DISPATCH_TO_OVERRIDE("_CSingleScopePrimaryScanner__FinalizeNameDict", Py_FinalizeNameDict, by_name_dict, defined,
                       used, hinted)
  if (!RequireDict(by_name_dict, "by_name_dict")) return nullptr;
  // The order of these two arrays fixes the order of the markers in each value, and the same index
  // w selects from both.
  PyObject *const dicts[3] = {defined, used, hinted};
  PyObject *const prefixes[3] = {*g.nf.kSetPrefix, *g.nf.kGetPrefix, *g.nf.kSetTypeHintPrefix};
  // The three are checked before anything changes, so a wrong argument leaves the dictionaries
  // untouched. None is allowed and means there are no such positions.
  for (PyObject *d : dicts)
    if (d != Py_None && !RequireDict(d, "position dict")) return nullptr;
  // Pass 1: every entry becomes one value with its markers. Only values of
  // keys already there are replaced, so the dictionary is read in place
  // unless it is also one of the position dictionaries (which lose keys).
  // A value no dictionary holds: what a missing position reads as.
  static PyObject *absent = nullptr;
  // It is recognised by identity, so no real position, not even None, can be mistaken for a
  // missing one.
  if (!absent && !(absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)))) return nullptr;
  // PyDict_Next allows replacing values but not removing keys during the walk, which is why a
  // shared dictionary is walked through a copy of its items.
  bool in_place = PyDict_CheckExact(by_name_dict);
  for (PyObject *d : dicts) in_place = in_place && d != by_name_dict;
  // The markers of positions kept as plain text: written with the entry's
  // value in one piece.
  struct Mark {
    // The digits pointer reads text that belongs to pos, so releasing pos early would leave it
    // dangling.
    PyObject *pos;  // held until the value is written
    PyObject *prefix;
    const char *digits;
    Py_ssize_t len;
  };
  // Appends the markers of the position dictionaries from `w` on to
  // `value` (a new reference, or null on failure, which releases it), one
  // at a time; `popped`, when not null, is the position of dictionary `w`,
  // already taken from it (the reference is taken over).
  auto append_markers = [&](PyObject *name, PyObject *value, int w, PyObject *popped, bool *changed) -> PyObject * {
    for (; w < 3 && value; w++) {
      PyObject *pos = popped;
      popped = nullptr;
      if (!pos) {
        // An empty dictionary holds no position (a pop would answer the same).
        if (dicts[w] == Py_None || PyDict_GET_SIZE(dicts[w]) == 0) continue;
        // The position leaves its dictionary as it is read (one lookup).
        pos = _PyDict_Pop(dicts[w], name, absent);
        // A null result is an exception, for instance from hashing or comparing the name. The
        // value is dropped so that the caller sees null.
        if (!pos) {
          Py_CLEAR(value);
          break;
        }
        // The pop returns the default as a new reference, which has to be released like a real
        // position.
        if (pos == absent) {
          Py_DECREF(pos);
          continue;
        }
      }
      PyObject *marker = Marker(prefixes[w], pos);
      Py_DECREF(pos);
      if (!marker) {
        Py_CLEAR(value);
        break;
      }
      value = AppendMarker(value, marker);
      Py_DECREF(marker);
      *changed = true;
    }
    // A position still held here means the loop never ran, because the value was already null or
    // no dictionary was left.
    Py_XDECREF(popped);
    return value;
  };
  auto finalize_entry = [&](PyObject *name, PyObject *entry) -> int {
    if (!PyUnicode_Check(name) && tvb::AssertionsEnabled()) return tvb::RaiseAssertion(), -1;
    // Exact bytes is the common form and is ruled out first. A frozenset counts as a set here as
    // well.
    bool is_set = !PyBytes_CheckExact(entry) && PyAnySet_Check(entry);
    // A set: its members in byte order, joined by ";" (a few members: no
    // heap block). The members are held until the value is written, as the
    // lookups of the positions may run code that empties the set.
    constexpr Py_ssize_t kFew = 16;
    PyObject *few[kFew];
    PyObject **members = few;
    Py_ssize_t k = 0, base = 0;
    // Cleans up on every return of this lambda. It points to the variables and not their values,
    // so it sees the heap block and the final count even though both are set later.
    struct Held {
      PyObject ***members;
      PyObject **few;
      Py_ssize_t *k;
      bool owned;  // the members are references of the set's (the entry is the caller's)
      ~Held() {
        if (owned)
          for (Py_ssize_t x = 0; x < *k; x++) Py_DECREF((*members)[x]);
        if (*members != few) PyMem_Free(*members);
      }
    } held{&members, few, &k, is_set};
    if (is_set) {
      Py_ssize_t count = PySet_GET_SIZE(entry);
      if (count > kFew) {
        members = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(count) * sizeof(PyObject *)));
        if (!members) {
          // Points back to the local array so that the destructor finds nothing to free.
          members = few;
          PyErr_NoMemory();
          return -1;
        }
      }
      Py_ssize_t pos = 0;
      PyObject *m;
      Py_hash_t h;
      bool bad = false;
      // The bound on k keeps the writes inside the array. The set lends its members, so each one
      // gets its own reference.
      while (k < count && _PySet_NextEntry(entry, &pos, &m, &h)) {
        // The loop goes on after a wrong member, and the error is raised once it ends. Every
        // stored member is counted in k by then and gets released.
        if (!PyBytes_Check(m)) bad = true;
        else base += PyBytes_GET_SIZE(m);
        members[k++] = NewRef(m);
      }
      if (bad) {
        PyErr_SetString(PyExc_TypeError, "an info set holds a value that is not bytes");
        return -1;
      }
      // Sorting makes the result independent of the set's hash order. When one member is the start
      // of another, the shorter comes first, as b":a" before b":ab".
      std::sort(members, members + k, [](PyObject *a, PyObject *b) {
        Py_ssize_t la = PyBytes_GET_SIZE(a), lb = PyBytes_GET_SIZE(b);
        int c = memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(std::min(la, lb)));
        return c < 0 || (c == 0 && la < lb);
      });
      // Adds one byte for each ";" between members. Three members of 2, 2 and 4 bytes give 8 + 2 =
      // 10.
      base += k > 0 ? k - 1 : 0;
    } else if (PyBytes_CheckExact(entry)) {
      // This reference is borrowed from the caller, which holds the entry during the call;
      // held.owned is false, so it is not released.
      members[k++] = entry;
      base = PyBytes_GET_SIZE(entry);
    } else {
      // Any other value: the markers are appended by its own + operator.
      bool changed = false;
      // The dictionary is written only if at least one marker was added, so an unusual value
      // without positions stays as it is.
      PyObject *value = append_markers(name, NewRef(entry), 0, nullptr, &changed);
      int rc = value && changed ? PyDict_SetItem(by_name_dict, name, value) : value ? 0 : -1;
      Py_XDECREF(value);
      return rc;
    }
    // The positions taken from the dictionaries in order while each is plain
    // text under a bytes prefix; the first that is not is left to the
    // one-at-a-time appends, with the dictionaries after it.
    Mark marks[3];
    int nm = 0, w = 0;
    PyObject *rest = nullptr;
    bool failed = false;
    for (; w < 3; w++) {
      if (dicts[w] == Py_None || PyDict_GET_SIZE(dicts[w]) == 0) continue;
      // The break comes before the pop, so the position is still in its dictionary and
      // append_markers takes it from there.
      if (!PyBytes_CheckExact(prefixes[w])) break;
      PyObject *pos = _PyDict_Pop(dicts[w], name, absent);
      if (!pos) {
        failed = true;
        break;
      }
      if (pos == absent) {
        Py_DECREF(pos);
        continue;
      }
      Mark &mk = marks[nm];
      // On success the digits point into pos. Otherwise pos has already left its dictionary and
      // must travel on in rest, or it would be lost.
      if (!tvb::memo::PlainText(pos, &mk.digits, &mk.len)) {
        rest = pos;
        break;
      }
      mk.pos = pos;
      mk.prefix = prefixes[w];
      // Counts one ";" plus the prefix and the digits, which keeps base equal to the length of the
      // whole joined value.
      base += 1 + PyBytes_GET_SIZE(mk.prefix) + mk.len;
      nm++;
    }
    PyObject *value = nullptr;
    // A set is rewritten even without positions, since the finished dictionary holds one joined
    // value for it. A single bytes info without positions can stay as it is.
    bool changed = is_set || nm > 0;
    if (!failed) {
      if (!changed) {
        value = NewRef(entry);
      } else {
        value = JoinWithMarks(members, static_cast<size_t>(k), marks, nm, base);
      }
    }
    // Only now may the positions go, because the join above read their digits.
    for (int x = 0; x < nm; x++) Py_DECREF(marks[x].pos);
    // w is below 3 only if the loop stopped early. The appends then resume at that dictionary,
    // starting with the position in rest if there is one.
    if (value && w < 3) value = append_markers(name, value, w, rest, &changed);
    else Py_XDECREF(rest);
    // The name is already a key, so this write replaces a value without resizing the dictionary,
    // and the walk by PyDict_Next stays valid.
    if (!value || (changed && PyDict_SetItem(by_name_dict, name, value) < 0)) {
      Py_XDECREF(value);
      return -1;
    }
    Py_DECREF(value);
    return 0;
  };
  if (in_place) {
    Py_ssize_t pos = 0;
    PyObject *name, *entry;
    while (PyDict_Next(by_name_dict, &pos, &name, &entry)) {
      // The walk lends both objects, and finalize_entry may replace the entry in the dictionary,
      // which could free it while it is still being read.
      Py_INCREF(name);
      Py_INCREF(entry);
      int rc = finalize_entry(name, entry);
      Py_DECREF(entry);
      Py_DECREF(name);
      if (rc < 0) return nullptr;
    }
  } else {
    // The list holds its own references to names and entries, so changes to the dictionary can't
    // disturb this walk.
    PyObject *items = PyDict_Items(by_name_dict);
    if (!items) return nullptr;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items); k++) {
      PyObject *item = PyList_GET_ITEM(items, k);
      if (finalize_entry(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) {
        Py_DECREF(items);
        return nullptr;
      }
    }
    Py_DECREF(items);
  }
  // Passes 2-4: names with markers only. A position dictionary is read in
  // place unless it is the dictionary written.
  for (int w = 0; w < 3; w++) {
    if (dicts[w] == Py_None) continue;
    // A dictionary that is also being written can gain keys during the walk, and a dict subclass
    // may act differently, so both are read from a list of items.
    bool direct = PyDict_CheckExact(dicts[w]) && dicts[w] != by_name_dict;
    PyObject *rest = nullptr;
    if (!direct && !(rest = PyDict_Items(dicts[w]))) return nullptr;
    Py_ssize_t next = 0;
    for (Py_ssize_t k = 0;; k++) {
      PyObject *raw, *pos;
      if (direct) {
        if (!PyDict_Next(dicts[w], &next, &raw, &pos)) break;
      } else {
        if (k >= PyList_GET_SIZE(rest)) break;
        raw = PyTuple_GET_ITEM(PyList_GET_ITEM(rest, k), 0);
        pos = PyTuple_GET_ITEM(PyList_GET_ITEM(rest, k), 1);
      }
      // Only the names of the first dictionary are converted to text. The other two contribute
      // their keys unchanged.
      PyObject *name = w == 0 ? AsText(raw) : NewRef(raw);
      // Unlike pass 1, which copies plain position text, this normalises the position through
      // Digits, so text that is no integer raises an error here.
      PyObject *digits = name ? Digits(pos) : nullptr;
      PyObject *marker = digits ? Concat(prefixes[w], digits) : nullptr;
      Py_XDECREF(digits);
      int rc = -1;
      if (marker) {
        // A name new to the dictionary (most) takes its marker in one
        // lookup; the size tells a new entry from an old one.
        Py_ssize_t before = PyDict_GET_SIZE(by_name_dict);
        PyObject *cur = PyDict_SetDefault(by_name_dict, name, marker);
        PyObject *value = nullptr;
        if (!cur || PyDict_GET_SIZE(by_name_dict) != before) {
          rc = cur ? 0 : -1;
        } else if (w == 1) {
          // A name without infos that was set at 2 and read at 5 got its set marker in the
          // previous round; the get marker now follows it after a ";".
          value = AppendMarker(NewRef(cur), marker);
        } else if (w == 2) {
          // A hinted name whose infos were all dropped but that has a set or
          // read marker: the hint marker joins its entry.
          value = AppendMarker(NewRef(cur), marker);
        } else {
          // In the round for set positions, a name that is already present has its value replaced
          // by the marker, where the other two rounds append.
          value = NewRef(marker);
        }
        if (value) rc = PyDict_SetItem(by_name_dict, name, value);
        Py_XDECREF(value);
      }
      Py_XDECREF(marker);
      Py_XDECREF(name);
      if (rc < 0) {
        Py_XDECREF(rest);
        return nullptr;
      }
    }
    Py_XDECREF(rest);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Parse attempt of one span

PyObject *SP_TryAnalyzeSingleLogical(SP *self, PyObject *logical, int skip_dispatch) {
  // Parses one span at most once and counts those that stay unparsed. The parser works on the span
  // itself and reports through its fParsed flag; the return value is None either way.
  DISPATCH_TO_OVERRIDE("_TryAnalyzeSingleLogical", Py_TryAnalyzeSingleLogical, logical)
  if (logical == Py_None) {
    // None is refused with the same error that reading the attribute from it would give.
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'fParsed'");
    return nullptr;
  }
  int done;
  // A native span is read directly. Any other object is asked through its attribute, so one that
  // reports itself parsed returns early without a type error.
  if (IsSpan(logical)) {
    done = reinterpret_cast<CStmtSpan *>(logical)->fParsed != 0;
  } else {
    PyObject *parsed = PyObject_GetAttrString(logical, "fParsed");
    if (!parsed) return nullptr;
    done = PyObject_IsTrue(parsed);
    Py_DECREF(parsed);
    if (done < 0) return nullptr;
  }
  if (done) Py_RETURN_NONE;
  _CPerFileInfo *pf = PerFileOf(self);
  if (!pf) return nullptr;
  bool skip = false;
  if (self->__fAnalysis != Py_None) {
    // A negative line means there is no line being edited. Since -1 can also signal an error, the
    // pending exception is checked as well.
    int line = gPerFileVtab.GetActiveEditLineno(pf, 0);
    if (line == -1 && PyErr_Occurred()) return nullptr;
    if (line >= 0) {
      int in = LogicalContainsLineno(logical, line);
      if (in < 0) return nullptr;
      skip = in == 1;
    }
  }
  if (!skip) {
    bool first_in_def = false;
    // True only for the first span of a body whose scope definition is a function definition. The
    // parser is told so through its options.
    if (self->__fLogicalIndex == 0 && self->fScopeDef != Py_None && IsSpan(self->fScopeDef)) {
      PyObject *ftype = reinterpret_cast<CStmtSpan *>(self->fScopeDef)->fType;
      int eq = ftype ? PyObject_RichCompareBool(ftype, stmtspan::api.kFunctionDef ? *stmtspan::api.kFunctionDef
                                                                                  : Py_None,
                                                Py_EQ)
                     : 0;
      if (eq < 0) return nullptr;
      first_in_def = eq == 1;
    }
    // The call below goes through the analyzer's native table, so the type is checked first. A
    // missing analyzer is reported as a missing attribute.
    if (pf->fPGenAnalyzer == Py_None || !PyObject_TypeCheck(pf->fPGenAnalyzer, g.pgenAnalyzerType)) {
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'AnalyzeSingleLogical'",
                   Py_TYPE(pf->fPGenAnalyzer)->tp_name);
      return nullptr;
    }
    if (!IsSpan(logical)) {
      PyErr_Format(PyExc_TypeError, "Argument 'logical' has incorrect type (expected %.200s, got %.200s)",
                   SpanType()->tp_name, Py_TYPE(logical)->tp_name);
      return nullptr;
    }
    auto *an = reinterpret_cast<treeprobe::CPGenAnalyzerObject *>(pf->fPGenAnalyzer);
    treeprobe::AnalyzeSingleLogicalOpt opt{1, first_in_def ? 1 : 0};
    PyObject *errs = an->vtab->AnalyzeSingleLogical(an, logical, self->fIsAsyncDef, 0, &opt);
    if (!errs) return nullptr;
    // None means there were no parse errors. Errors are passed on as a list with one (span,
    // errors) pair, and only when the scanner has an analysis to keep them.
    if (errs != Py_None && self->__fAnalysis != Py_None) {
      PyObject *lst = Py_BuildValue("[(OO)]", logical, errs);
      PyObject *r = lst ? PyObject_CallMethod(self->__fAnalysis, "SaveParseErrors", "O", lst) : nullptr;
      Py_XDECREF(lst);
      if (!r) {
        Py_DECREF(errs);
        return nullptr;
      }
      Py_DECREF(r);
    }
    Py_DECREF(errs);
  }
  // Reads the flag again after the attempt, so the count covers spans skipped because of the
  // edited line as well as those the parser did not mark as parsed.
  if (!reinterpret_cast<CStmtSpan *>(logical)->fParsed) self->__fNotParsedCount += 1;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Python-visible forms

namespace {

PyObject *Py_AddToFirstDict(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"name", "first_dict", nullptr};
  PyObject *a, *b;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_AddToFirstDict", const_cast<char **>(kw), &a, &b)) return nullptr;
  return SP_AddToFirstDict(Self(o), a, b, 1);
}
PyObject *Py_ProcessSingleInfoStr(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"name", "istr", nullptr};
  PyObject *a, *b;
  // Stricter than the native function: the name must be a str and the info must be bytes, or the
  // parser raises a TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "UO!:__ProcessSingleInfoStr", const_cast<char **>(kw), &a,
                                   &PyBytes_Type, &b))
    return nullptr;
  return SP_ProcessSingleInfoStr(Self(o), a, b, 1);
}
PyObject *Py_AddPerName(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"by_name_dict", "name", "single_equiv", nullptr};
  PyObject *a, *b, *c;
  // The name is taken as any object so that None gets through to SP_AddPerName and its own
  // assertion message. Other wrong types are refused just below.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!OO!:__AddPerName", const_cast<char **>(kw), &PyDict_Type, &a, &b,
                                   &PyBytes_Type, &c))
    return nullptr;
  if (b != Py_None && !PyUnicode_Check(b)) {
    PyErr_Format(PyExc_TypeError, "Argument 'name' has incorrect type (expected str, got %.200s)",
                 Py_TYPE(b)->tp_name);
    return nullptr;
  }
  return SP_AddPerName(Self(o), a, b, c, 1);
}
PyObject *Py_FinalizeNameDict(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"by_name_dict", "defined_by_name", "used_by_name", "type_hint_set_dict", nullptr};
  PyObject *a, *b, *c, *d;
  // Only the first argument is tied to dict here. The three position arguments may be None, so
  // SP_FinalizeNameDict checks them itself.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!OOO:__FinalizeNameDict", const_cast<char **>(kw), &PyDict_Type, &a,
                                   &b, &c, &d))
    return nullptr;
  return SP_FinalizeNameDict(Self(o), a, b, c, d, 1);
}
PyObject *Py_AddStandardModuleNames(PyObject *o, PyObject *) { return SP_AddStandardModuleNames(Self(o), 1); }
PyObject *Py_TryAnalyzeSingleLogical(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"logical", nullptr};
  PyObject *a;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_TryAnalyzeSingleLogical", const_cast<char **>(kw), &a))
    return nullptr;
  return SP_TryAnalyzeSingleLogical(Self(o), a, 1);
}

// Python rewrites a private name such as __AddPerName inside a class body to include the class
// name. The native methods are listed under that full form so that Python code finds them, and the
// strings must match those in the dispatch blocks.
PyMethodDef kSinglePrimaryMethods[] = {
    {"_AddToFirstDict", reinterpret_cast<PyCFunction>(Py_AddToFirstDict), METH_VARARGS | METH_KEYWORDS,
     "Records the current body position for a name unless the name has one."},
    {"_CSingleScopePrimaryScanner__ProcessSingleInfoStr", reinterpret_cast<PyCFunction>(Py_ProcessSingleInfoStr),
     METH_VARARGS | METH_KEYWORDS, "Takes one equivalence info of a name."},
    {"_CSingleScopePrimaryScanner__AddPerName", reinterpret_cast<PyCFunction>(Py_AddPerName),
     METH_VARARGS | METH_KEYWORDS, "Adds one info for a name to a per-name dictionary."},
    {"_CSingleScopePrimaryScanner__FinalizeNameDict", reinterpret_cast<PyCFunction>(Py_FinalizeNameDict),
     METH_VARARGS | METH_KEYWORDS, "Joins each name's infos and appends the position markers, in place."},
    {"_AddStandardModuleNames", Py_AddStandardModuleNames, METH_NOARGS, "Adds the implicit names of a module."},
    {"_TryAnalyzeSingleLogical", reinterpret_cast<PyCFunction>(Py_TryAnalyzeSingleLogical),
     METH_VARARGS | METH_KEYWORDS, "Parses a span once unless it holds the line being edited."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// Fills the native call table and prepares the Python type. It has to run before the type is made
// ready, because that step reads tp_init and tp_methods.
int InitSinglePrimaryType() {
  gSinglePrimaryVtab.__ProcessSingleInfoStr = SP_ProcessSingleInfoStr;
  gSinglePrimaryVtab.__AddPerName = SP_AddPerName;
  gSinglePrimaryVtab.__FinalizeNameDict = SP_FinalizeNameDict;
  gSinglePrimaryVtab._TryAnalyzeSingleLogical = SP_TryAnalyzeSingleLogical;
  gSinglePrimaryVtab._AddStandardModuleNames = SP_AddStandardModuleNames;
  gSinglePrimaryVtab._AddToFirstDict = SP_AddToFirstDict;
  if (InitSinglePrimaryScan() < 0) return -1;
  CSingleScopePrimaryScannerType.tp_init = SinglePrimary_init;
  // One method table from the tables of the scanner's sources.
  static std::vector<PyMethodDef> methods;
  // Starting from an empty vector keeps a repeated call from listing the methods twice. The vector
  // is static because the type keeps pointers into it.
  methods.clear();
  for (const PyMethodDef *table : {kSinglePrimaryScanMethods, kSinglePrimaryMethods})
    for (const PyMethodDef *m = table; m->ml_name; m++) methods.push_back(*m);
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  // The address is taken after the last push_back, since a growing vector may move its contents.
  CSingleScopePrimaryScannerType.tp_methods = methods.data();
  return 0;
}

}  // namespace blockreader::impl
