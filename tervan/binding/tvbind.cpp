/*
 * Backs the binding layer of CPython extension modules: one side publishes native pointers and
 * classes, the other resolves them, and the rest serves calls at run time. A publisher wraps each
 * address in a capsule named by its signature text and stores it in a dict on the module; an
 * importer finds the entry by name and takes the pointer only when the signature matches. Classes
 * go through ReadyType, which hangs a method table on the type's dict for GetVtable and PeekVtable
 * to find. Failures travel as a set Python exception plus -1 or null. The static caches have no
 * lock of their own and rely on the caller holding the GIL.
 */
#include "tervan/binding/tvbind.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <climits>
#include <unordered_map>
#include <vector>

namespace tvb {

// ---------------------------------------------------------------------------
// Stack room of deep recursions

__thread uintptr_t tStackFloor __attribute__((tls_model("initial-exec"))) = UINTPTR_MAX;

// Slow path behind the inline stack checks. The floor starts at UINTPTR_MAX, which every frame
// address is below or at, so a thread's first check always lands here and computes its real floor;
// later checks arrive only when the stack is truly low.
int StackTooLow(const char *where) {
  if (tStackFloor == UINTPTR_MAX) {
    // A floor of 0 stays in force if either pthread query fails: no frame address is below it, so
    // the stack test never refuses on that thread.
    uintptr_t floor = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *low = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
        // The margin is a quarter of the stack, capped at 512 KiB. An 8 MiB stack keeps 512 KiB
        // free, since a quarter would be 2 MiB; a 1 MiB stack keeps 256 KiB, so small stacks are
        // not mostly reserved.
        const size_t margin = size / 4 < (size_t{512} << 10) ? size / 4 : (size_t{512} << 10);
        floor = reinterpret_cast<uintptr_t>(low) + margin;
      }
      pthread_attr_destroy(&attr);
    }
    tStackFloor = floor;
  }
  // The stack grows downwards, so a frame above the floor still has room. This test also runs
  // right after the floor was computed, which lets an ordinary first call return 0.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) > tStackFloor) return 0;
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  return -1;
}

// ---------------------------------------------------------------------------
// Publishing

static PyObject *CapiDict(PyObject *module) {
  // Returns a new reference to the module's capsule dict, creating and attaching it at the first
  // publication. An attribute of that name holding something else is refused rather than replaced.
  PyObject *d = PyObject_GetAttrString(module, kCapiAttr);
  if (d) {
    if (PyDict_Check(d)) return d;
    Py_DECREF(d);
    PyErr_Format(PyExc_TypeError, "%s is not a dict", kCapiAttr);
    return nullptr;
  }
  // Only a missing attribute leads to creating the dict; any other lookup error is passed on as it
  // is.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  d = PyDict_New();
  if (!d) return nullptr;
  if (PyObject_SetAttrString(module, kCapiAttr, d) < 0) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The capsule keeps the `sig` pointer as its name without copying the text, so the text must
// outlive the capsule; the constexpr arrays made by TVB_FUNC and TVB_VAR do. PyCapsule_New refuses
// a null `p`, so a null address fails here instead of at the importer.
static int Publish(PyObject *module, const char *name, void *p, const char *sig) {
  PyObject *d = CapiDict(module);
  if (!d) return -1;
  PyObject *cap = PyCapsule_New(p, sig, nullptr);
  if (!cap) {
    Py_DECREF(d);
    return -1;
  }
  int rc = PyDict_SetItemString(d, name, cap);
  // The dict took its own reference to the capsule, so both local ones are dropped whether or not
  // the insertion worked.
  Py_DECREF(cap);
  Py_DECREF(d);
  return rc;
}

int PublishFunction(PyObject *module, const char *name, void *fp, const char *sig) {
  return Publish(module, name, fp, sig);
}

int PublishVariable(PyObject *module, const char *name, void *addr, const char *sig) {
  return Publish(module, name, addr, sig);
}

int PublishVariables(PyObject *module, const VarExport *vars, size_t n) {
  // Entries published before a failure stay in the dict; nothing is rolled back.
  for (size_t i = 0; i < n; i++)
    if (PublishVariable(module, vars[i].name, vars[i].addr, vars[i].sig) < 0) return -1;
  return 0;
}

int PublishFunctions(PyObject *module, const FuncExport *funcs, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (PublishFunction(module, funcs[i].name, funcs[i].fp, funcs[i].sig) < 0) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Importing

static int ImportExported(const char *modname, const char *name, void **out, const char *sig,
                          const char *what) {
  // Shared by both import forms; `what` only changes the wording of the messages. `*out` is
  // written only after the signature has matched.
  PyObject *mod = PyImport_ImportModule(modname);
  if (!mod) return -1;
  PyObject *d = PyObject_GetAttrString(mod, kCapiAttr);
  Py_DECREF(mod);
  // A module without the capsule dict counts as one that does not export the name: the
  // AttributeError is cleared and `d` stays null, which leads to the ImportError below.
  if (!d) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
  }
  PyObject *cap = (d && PyDict_Check(d)) ? PyDict_GetItemString(d, name) : nullptr;
  if (!cap) {
    Py_XDECREF(d);
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s", modname, what,
                 name);
    return -1;
  }
  // PyDict_GetItemString gave a borrowed reference, so the capsule needs its own before the dict
  // is released.
  Py_INCREF(cap);
  Py_DECREF(d);
  // Compares the capsule's name with `sig` by content, so equal texts from separately built
  // modules match. This is the only type check the raw pointer gets before the caller casts it to
  // a function or variable type.
  if (!PyCapsule_IsValid(cap, sig)) {
    // Picks something printable for the message: a capsule may have no name, and an entry may not
    // be a capsule at all.
    const char *got = PyCapsule_CheckExact(cap) ? PyCapsule_GetName(cap) : "(not a capsule)";
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", what,
                 modname, name, sig, got ? got : "(null)");
    Py_DECREF(cap);
    return -1;
  }
  *out = PyCapsule_GetPointer(cap, sig);
  Py_DECREF(cap);
  return *out ? 0 : -1;
}

int ImportFunction(const char *modname, const char *name, void **fp, const char *sig) {
  return ImportExported(modname, name, fp, sig, "function");
}

int ImportVariable(const char *modname, const char *name, void **addr, const char *sig) {
  return ImportExported(modname, name, addr, sig, "variable");
}

PyTypeObject *ImportType(const char *modname, const char *clsname, size_t size, SizeCheck check) {
  PyObject *mod = PyImport_ImportModule(modname);
  if (!mod) return nullptr;
  PyObject *obj = PyObject_GetAttrString(mod, clsname);
  Py_DECREF(mod);
  if (!obj) return nullptr;
  // From here on `obj` is an owned reference; each failing path drops it and success hands it to
  // the caller.
  if (!PyType_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", modname, clsname);
    Py_DECREF(obj);
    return nullptr;
  }
  PyTypeObject *t = reinterpret_cast<PyTypeObject *>(obj);
  Py_ssize_t basic = t->tp_basicsize;
  // For an expected size of 48, an instance size of 40 fails under both Error and Warn, since the
  // importer would reach fields past the object's end. A size of 56 fails under Error only; Warn
  // goes on to the warning below and Ignore accepts both.
  if ((check != SizeCheck::Ignore && (size_t)basic < size) ||
      (check == SizeCheck::Error && (size_t)basic != size)) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. "
                 "Expected %zd from C header, got %zd from PyObject",
                 modname, clsname, (Py_ssize_t)size, basic);
    Py_DECREF(obj);
    return nullptr;
  }
  if (check == SizeCheck::Warn && (size_t)basic > size) {
    // A null category means RuntimeWarning. The call returns a negative value when the warning
    // filters turn the warning into an exception, and the import then fails with it.
    if (PyErr_WarnFormat(nullptr, 0,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         modname, clsname, (Py_ssize_t)size, basic) < 0) {
      Py_DECREF(obj);
      return nullptr;
    }
  }
  return t;
}

// ---------------------------------------------------------------------------
// Native method tables

int SetVtable(PyTypeObject *type, void *vtable) {
  // The capsule has no name, so readers must also pass a null name to PyCapsule_GetPointer.
  PyObject *cap = PyCapsule_New(vtable, nullptr, nullptr);
  if (!cap) return -1;
  int rc = PyDict_SetItemString(type->tp_dict, kVtabAttr, cap);
  Py_DECREF(cap);
  // The entry was written straight into tp_dict, behind the type's back, so the interpreter's
  // attribute caches for the type and its subclasses must be told to forget what they hold.
  PyType_Modified(type);
  return rc;
}

void *PeekVtable(PyTypeObject *type) {
  // The first table in method resolution order wins, so a class with its own table gives that one
  // and a plain Python subclass gives its nearest base's.
  if (!type || !type->tp_dict) return nullptr;
  // Look in the class and its bases (a Python subclass inherits the table).
  PyObject *mro = type->tp_mro;
  if (mro && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
      PyTypeObject *b = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
      if (!b->tp_dict) continue;
      PyObject *cap = PyDict_GetItemString(b->tp_dict, kVtabAttr);
      if (cap && PyCapsule_CheckExact(cap)) return PyCapsule_GetPointer(cap, nullptr);
    }
    return nullptr;
  }
  // Reached only for a type without an MRO tuple, such as one not readied yet; then its own dict
  // is all there is to search.
  PyObject *cap = PyDict_GetItemString(type->tp_dict, kVtabAttr);
  if (cap && PyCapsule_CheckExact(cap)) return PyCapsule_GetPointer(cap, nullptr);
  return nullptr;
}

void *GetVtable(PyTypeObject *type) {
  // Looks in the class's own dict only, unlike PeekVtable: a class that merely inherits a table
  // gets the RuntimeError here.
  PyObject *cap = type && type->tp_dict ? PyDict_GetItemString(type->tp_dict, kVtabAttr) : nullptr;
  void *p = (cap && PyCapsule_CheckExact(cap)) ? PyCapsule_GetPointer(cap, nullptr) : nullptr;
  if (!p) {
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  }
  return p;
}

// An object has room for one table pointer, so every further base must use a table already found
// on the primary base chain. With class C(A, B), where A derives from Base, B passes if the table
// it yields is Base's, and is refused if it brings a table of its own.
static int CheckVtableConflicts(PyTypeObject *type) {
  PyObject *bases = type->tp_bases;
  // With fewer than two bases there is nothing to conflict.
  if (!bases || !PyTuple_Check(bases) || PyTuple_GET_SIZE(bases) < 2) return 0;
  // The tables along the primary base chain.
  void *chain[64];
  int nchain = 0;
  for (PyTypeObject *b = type->tp_base; b && nchain < 64; b = b->tp_base) {
    void *vt = b->tp_dict ? PeekVtable(b) : nullptr;
    if (vt) chain[nchain++] = vt;
  }
  for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(bases); i++) {
    PyTypeObject *b = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i));
    // Bases without any table, such as plain Python mixins, put no demand on the table pointer and
    // are skipped.
    void *vt = PeekVtable(b);
    if (!vt) continue;
    bool found = false;
    for (int j = 0; j < nchain; j++)
      if (chain[j] == vt) found = true;
    if (!found) {
      PyErr_Format(PyExc_TypeError, "multiple bases have vtable conflict: '%.200s' and '%.200s'",
                   type->tp_base ? type->tp_base->tp_name : "object", b->tp_name);
      return -1;
    }
  }
  return 0;
}

int ReadyType(PyObject *module, PyTypeObject *type, void *vtable, bool publish) {
  // Must come first: PyType_Ready fills in tp_dict, tp_bases and tp_mro, which the conflict check
  // and SetVtable read.
  if (PyType_Ready(type) < 0) return -1;
  // Runs before the table is attached, so a refused class never carries one.
  if (CheckVtableConflicts(type) < 0) return -1;
  if (vtable && SetVtable(type, vtable) < 0) return -1;
  if (publish && module) {
    // tp_name may be dotted: "pkg.mod.Thing" is published as "Thing", and a name without a dot is
    // used whole.
    const char *name = strrchr(type->tp_name, '.');
    name = name ? name + 1 : type->tp_name;
    // PyModule_AddObject takes over a reference only when it succeeds, so one is made for it and
    // dropped by hand on failure.
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type)) < 0) {
      Py_DECREF(type);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Exec step

int CheckRuntimeVersion(const char *fullname) {
  // Py_GetVersion returns text that begins like "3.12.1 (main, ...". The two digit loops read 3,
  // step over the dot and read 12; the micro version is ignored, since only major and minor must
  // agree.
  const char *v = Py_GetVersion();
  int major = 0, minor = 0;
  const char *p = v;
  while (*p >= '0' && *p <= '9') major = major * 10 + (*p++ - '0');
  if (*p == '.') p++;
  while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  char buf[300];
  PyOS_snprintf(buf, sizeof buf, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, fullname, "does not match", major, minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, buf, 1);
}

int EnterSysModules(PyObject *module, const char *fullname) {
  PyObject *mods = PyImport_GetModuleDict();
  if (!mods) return -1;
  // An entry already present under this name is kept, even if it is a different object from
  // `module`.
  PyObject *have = PyDict_GetItemString(mods, fullname);
  if (have) return 0;
  return PyDict_SetItemString(mods, fullname, module);
}

int FailInit(const char *fullname) {
  char buf[256];
  PyOS_snprintf(buf, sizeof buf, "init %s", fullname);
  // Must precede the traceback call, which attaches its entry to the pending exception. An error
  // that is already set is kept, so the original cause survives.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, buf);
  _PyTraceback_Add(buf, __FILE__, 0);
  return -1;
}

bool MissingModule(const char *name) {
  // An exception must be pending when this is called, because PyErr_ExceptionMatches requires one.
  if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return false;
  PyObject *type, *value, *tb;
  // The exception is set aside so that the attribute lookup runs with a clean error state, and
  // normalized so that `value` is an instance with a `name` attribute.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  bool same = false;
  if (value) {
    PyObject *missing = PyObject_GetAttrString(value, "name");
    if (missing && PyUnicode_Check(missing)) same = PyUnicode_CompareWithASCIIString(missing, name) == 0;
    Py_XDECREF(missing);
    // Drops a possible error of the lookup itself; the fetched exception is put back just after.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return same;
}

int ImportModuleInto(PyObject *module, const char *modname, const char *asname, PyObject **out) {
  PyObject *m = PyImport_ImportModule(modname);
  if (!m) return -1;
  // For dotted names the attribute should be the leaf module itself.
  if (asname && PyObject_SetAttrString(module, asname, m) < 0) {
    Py_DECREF(m);
    return -1;
  }
  if (out)
    *out = m;
  else
    Py_DECREF(m);
  return 0;
}

// ---------------------------------------------------------------------------
// Assertions

bool AssertionsEnabled() {
#if PY_VERSION_HEX >= 0x030C0000
  // Py_OptimizeFlag is deprecated from 3.12 on, so the level is read from the interpreter's
  // configuration there.
  const PyConfig *cfg = _Py_GetConfig();
  return cfg->optimization_level == 0;
#else
  return Py_OptimizeFlag == 0;
#endif
}

int RaiseAssertion(const char *msg) {
  if (msg)
    PyErr_SetString(PyExc_AssertionError, msg);
  else
    PyErr_SetNone(PyExc_AssertionError);
  return -1;
}

// ---------------------------------------------------------------------------
// Argument parsing

void RaiseArgCount(const char *fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t given) {
  const char *more_or_less;
  Py_ssize_t num;
  // With nmin 1 and nmax 3, zero arguments give "takes at least 1 positional argument (0 given)"
  // and four give "takes at most 3 positional arguments (4 given)". The plural follows the limit,
  // not the number given.
  if (exact || nmin == nmax) {
    more_or_less = "exactly";
    num = nmin;
  } else if (given < nmin) {
    more_or_less = "at least";
    num = nmin;
  } else {
    more_or_less = "at most";
    num = nmax;
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
               more_or_less, num, num == 1 ? "" : "s", given);
}

static Py_ssize_t KwIndex(PyObject *key, const char *const *kwlist, Py_ssize_t nmax) {
  // The list may be null, meaning no keyword is accepted, and may end early with a null entry.
  for (Py_ssize_t i = 0; i < nmax && kwlist && kwlist[i]; i++) {
    if (PyUnicode_CompareWithASCIIString(key, kwlist[i]) == 0) return i;
  }
  return -1;
}

static int PlaceKeyword(const char *fname, PyObject *key, PyObject *value, const char *const *kwlist,
                        Py_ssize_t nmax, PyObject **out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
    return -1;
  }
  Py_ssize_t i = KwIndex(key, kwlist, nmax);
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
    return -1;
  }
  // The slot is already filled, either by a positional argument or by an earlier keyword.
  if (out[i]) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
    return -1;
  }
  // Stored without a new reference: the caller's argument array or dict keeps the value alive.
  out[i] = value;
  return 0;
}

static int CheckRequired(const char *fname, Py_ssize_t nargs, Py_ssize_t nreq, Py_ssize_t nmax,
                         PyObject **out) {
  // Positional arguments fill the slots from the left, so an empty required slot implies nargs <
  // nreq and the message comes out as "at least" or "exactly". With nreq 2 and nmax 3, f(1, c=3)
  // leaves slot 1 empty and reports "at least 2 positional arguments (1 given)".
  for (Py_ssize_t i = 0; i < nreq; i++) {
    if (!out[i]) {
      RaiseArgCount(fname, nreq == nmax, nreq, nmax, nargs);
      return -1;
    }
  }
  return 0;
}

int ParseArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              const char *const *kwlist, Py_ssize_t nreq, Py_ssize_t nmax, PyObject **out) {
  // All slots are cleared first, because a non-null slot is what marks an argument as given for
  // the duplicate and required checks.
  for (Py_ssize_t i = 0; i < nmax; i++) out[i] = nullptr;
  // Too few positional arguments are an error at once only without keywords; otherwise keywords
  // may still fill the gap and CheckRequired decides.
  if (nargs > nmax || (nargs < nreq && !kwnames)) {
    RaiseArgCount(fname, nreq == nmax, nreq, nmax, nargs);
    return -1;
  }
  for (Py_ssize_t i = 0; i < nargs; i++) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In the fastcall convention the keyword values follow the positional ones in the same array,
    // in the order of `kwnames`: with nargs 2, the first keyword's value is args[2].
    for (Py_ssize_t k = 0; k < nkw; k++)
      if (PlaceKeyword(fname, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], kwlist, nmax, out) < 0)
        return -1;
  }
  return CheckRequired(fname, nargs, nreq, nmax, out);
}

int ParseTupleArgs(const char *fname, PyObject *args, PyObject *kwds, const char *const *kwlist,
                   Py_ssize_t nreq, Py_ssize_t nmax, PyObject **out) {
  for (Py_ssize_t i = 0; i < nmax; i++) out[i] = nullptr;
  // A null `args` counts as no positional arguments, and a null or empty `kwds` as no keywords.
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  bool havekw = kwds && PyDict_GET_SIZE(kwds) > 0;
  if (nargs > nmax || (nargs < nreq && !havekw)) {
    RaiseArgCount(fname, nreq == nmax, nreq, nmax, nargs);
    return -1;
  }
  for (Py_ssize_t i = 0; i < nargs; i++) out[i] = PyTuple_GET_ITEM(args, i);
  if (havekw) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwds, &pos, &k, &v))
      if (PlaceKeyword(fname, k, v, kwlist, nmax, out) < 0) return -1;
  }
  return CheckRequired(fname, nargs, nreq, nmax, out);
}

int NoArgs(const char *fname, Py_ssize_t nargs, PyObject *kwnames) {
  if (nargs) {
    RaiseArgCount(fname, true, 0, 0, nargs);
    return -1;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname,
                 PyTuple_GET_ITEM(kwnames, 0));
    return -1;
  }
  return 0;
}

int CheckArgType(PyObject *obj, PyTypeObject *type, const char *argname, bool none_ok) {
  // The match is exact, so an instance of a subclass is refused too. `obj` must not be null.
  if ((none_ok && obj == Py_None) || Py_IS_TYPE(obj, type)) return 0;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               argname, type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

int CheckResultType(PyObject *obj, PyTypeObject *type, bool none_ok) {
  if ((none_ok && obj == Py_None) || Py_IS_TYPE(obj, type)) return 0;
  PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// Integers: accept int subclasses and objects with __index__; floats are refused.
static PyObject *IndexOf(PyObject *obj) {
  if (PyLong_Check(obj)) {
    Py_INCREF(obj);
    return obj;
  }
  if (PyFloat_Check(obj) || !Py_TYPE(obj)->tp_as_number || !Py_TYPE(obj)->tp_as_number->nb_index) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  return PyNumber_Index(obj);
}

static int AsLongLongChecked(PyObject *obj, long long *out, long long lo, long long hi, const char *tname) {
  // Gives a new reference in every successful case, so the release below is right for both a plain
  // int and an __index__ result.
  PyObject *i = IndexOf(obj);
  if (!i) return -1;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
  Py_DECREF(i);
  // -1 is also a valid value and the result on overflow, so only a pending exception marks a
  // failed conversion.
  if (v == -1 && PyErr_Occurred()) return -1;
  // For uint8_t, 300 stops here because it exceeds 255. An int such as 2**70 does not fit long
  // long: it arrives as v == -1 with overflow 1, so the flag is tested before v is compared.
  if (overflow > 0 || (overflow == 0 && v > hi)) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return -1;
  }
  if (overflow < 0 || v < lo) {
    // Unsigned targets, with a lower bound of 0, have their own wording: -1 for uint8_t gives
    // "can't convert negative value", while -200 for int8_t gives "value too large".
    if (lo == 0)
      PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", tname);
    else
      PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    return -1;
  }
  *out = v;
  return 0;
}

int AsSsize(PyObject *obj, Py_ssize_t *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, PY_SSIZE_T_MIN, PY_SSIZE_T_MAX, "Py_ssize_t") < 0) return -1;
  *out = (Py_ssize_t)v;
  return 0;
}
int AsInt(PyObject *obj, int *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, INT_MIN, INT_MAX, "int") < 0) return -1;
  *out = (int)v;
  return 0;
}
int AsInt8(PyObject *obj, int8_t *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, INT8_MIN, INT8_MAX, "int8_t") < 0) return -1;
  *out = (int8_t)v;
  return 0;
}
int AsInt64(PyObject *obj, int64_t *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, INT64_MIN, INT64_MAX, "int64_t") < 0) return -1;
  *out = (int64_t)v;
  return 0;
}
int AsUInt8(PyObject *obj, uint8_t *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, 0, UINT8_MAX, "uint8_t") < 0) return -1;
  *out = (uint8_t)v;
  return 0;
}
int AsUInt32(PyObject *obj, uint32_t *out) {
  long long v;
  if (AsLongLongChecked(obj, &v, 0, UINT32_MAX, "uint32_t") < 0) return -1;
  *out = (uint32_t)v;
  return 0;
}
int AsChar(PyObject *obj, char *out) {
  long long v;
  // CHAR_MIN depends on the platform's char: where char is unsigned it is 0, and negative input
  // gets the other message.
  if (AsLongLongChecked(obj, &v, CHAR_MIN, CHAR_MAX, "char") < 0) return -1;
  *out = (char)v;
  return 0;
}
int AsDouble(PyObject *obj, double *out) {
  double d = PyFloat_AsDouble(obj);
  // -1.0 is a legal result, so the error state decides.
  if (d == -1.0 && PyErr_Occurred()) return -1;
  *out = d;
  return 0;
}
int AsBool(PyObject *obj) {
  // The common singletons are answered by identity; other objects may run Python code in their
  // truth test, which can fail with -1.
  if (obj == Py_True) return 1;
  if (obj == Py_False || obj == Py_None) return 0;
  return PyObject_IsTrue(obj);
}

// ---------------------------------------------------------------------------
// Override dispatch

static void *UnderlyingCFunction(PyObject *attr) {
  // Finds the C function behind a builtin, bound or not, or behind a method descriptor of a class.
  // A function written in Python gives null and so differs from a native implementation.
  if (PyCFunction_Check(attr)) return reinterpret_cast<void *>(PyCFunction_GET_FUNCTION(attr));
  if (Py_IS_TYPE(attr, &PyMethodDescr_Type)) {
    PyMethodDef *d = reinterpret_cast<PyMethodDescrObject *>(attr)->d_method;
    return reinterpret_cast<void *>(d->ml_meth);
  }
  return nullptr;
}

PyObject *FindOverride(PyObject *self, PyTypeObject *native_type, PyObject *name, void *native_impl) {
  if (!name) return nullptr;  // the caller's name lookup failed (its error is set)
  PyTypeObject *t = Py_TYPE(self);
  // An instance of exactly the native class cannot be an override case, which spares the lookup
  // for the usual object.
  if (t == native_type) return nullptr;
  // A static type whose instances have no dict was not made by a Python class statement and has no
  // place for an instance attribute, so it is treated as not overriding.
  if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) && t->tp_dictoffset == 0) return nullptr;
  // The method as a call through the instance would find it, without making
  // a bound method when the class's own one serves (no instance attribute
  // of that name, the interpreter's attribute lookup): the usual answer.
  PyObject *attr = nullptr;
  int unbound = _PyObject_GetMethod(self, name, &attr);
  if (!attr) return nullptr;
  if (unbound) {
    if (UnderlyingCFunction(attr) == native_impl) {
      Py_DECREF(attr);
      return nullptr;
    }
    // An override: the caller calls it bound to the instance.
    Py_DECREF(attr);
    // The lookup gave a plain function from the class, which would need `self` passed separately;
    // fetching it again through the instance gives the bound form promised to callers.
    attr = PyObject_GetAttr(self, name);
    if (!attr) return nullptr;
  }
  // Covers what the lookup returned already bound, or found on the instance, such as a stored
  // reference to the native method itself.
  if (UnderlyingCFunction(attr) == native_impl) {
    Py_DECREF(attr);
    return nullptr;
  }
  return attr;
}

// ---------------------------------------------------------------------------
// Pickling

PyObject *ReduceWith(PyObject *module, const char *restore_name, PyObject *self, PyObject *state) {
  if (!module) {
    PyErr_SetString(PyExc_SystemError, "module of the class is not initialised");
    return nullptr;
  }
  PyObject *fn = PyObject_GetAttrString(module, restore_name);
  if (!fn) return nullptr;
  // The N format hands over the reference to `fn`, so it is not released here; the O entries take
  // references of their own.
  PyObject *res = Py_BuildValue("(N(OO))", fn, (PyObject *)Py_TYPE(self), state);
  return res;
}

PyObject *CachedModuleAttr(PyObject *module, const char *name, PyObject *key, ModuleAttrSlot *slots, size_t n) {
  // Only an exact module object is cached for, since a subclass may define its own attribute
  // lookup. Without `dict` no slot is chosen and the call is a plain lookup.
  PyObject *dict = Py_IS_TYPE(module, &PyModule_Type) ? PyModule_GetDict(module) : nullptr;
  const uint64_t version = dict ? reinterpret_cast<PyDictObject *>(dict)->ma_version_tag : 0;
  ModuleAttrSlot *slot = nullptr;
  if (dict) {
    for (size_t i = 0; i < n; i++) {
      // Slots fill from the front and are never emptied, so meeting a free one proves the name is
      // not further on. When all are taken by other names, `slot` stays null and the value is not
      // cached.
      if (slots[i].name == name || !slots[i].name) {
        slot = &slots[i];
        break;
      }
    }
  }
  if (slot && slot->name == name && slot->value && slot->version == version) return Py_NewRef(slot->value);
  PyObject *value = PyObject_GetAttr(module, key);
  // The lookup can run Python code, such as a module-level __getattr__, that changes the dict. The
  // value is stored only if the version is still the one read before the lookup.
  if (value && slot && reinterpret_cast<PyDictObject *>(dict)->ma_version_tag == version) {
    PyObject *held = PyDict_GetItemWithError(dict, key);  // borrowed
    // A value that came from somewhere other than the dict is returned but not kept, because the
    // dict's version says nothing about when it changes.
    if (held == value) {
      slot->name = name;
      slot->version = version;
      // The new value is in place before the old one is released, so code run by that release sees
      // a consistent slot.
      Py_XSETREF(slot->value, Py_NewRef(value));
    } else if (!held && PyErr_Occurred()) {
      Py_CLEAR(value);
    }
  }
  return value;
}

bool IsTimeModuleTime(PyObject *f) {
  static PyMethodDef *known = nullptr;
  if (!PyCFunction_CheckExact(f)) return false;
  PyMethodDef *ml = reinterpret_cast<PyCFunctionObject *>(f)->m_ml;
  if (ml == known) return true;
  // Once the entry is known, any other function is turned down here without looking at its name.
  // Before that, the cheap tests on name and flags come ahead of the module check.
  if (known || !ml || !ml->ml_name || strcmp(ml->ml_name, "time") != 0 || ml->ml_flags != METH_NOARGS) return false;
  PyObject *mod = reinterpret_cast<PyCFunctionObject *>(f)->m_self;
  if (!mod || !PyModule_CheckExact(mod)) return false;
  PyObject *name = PyModule_GetNameObject(mod);
  if (!name) {
    // A failed name lookup just means no: the function returns false with no exception left
    // behind.
    PyErr_Clear();
    return false;
  }
  bool is_time = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "time") == 0;
  Py_DECREF(name);
  if (is_time) known = ml;
  return is_time;
}


PyObject *InternStatic(const char *s) {
  // Keyed by the address of the (static) text: one interned string per call
  // site for the life of the process. A small table indexed by the address
  // answers most calls before the map (the hot paths ask for the same few
  // dozen texts over and over).
  static const char *recent_keys[1024];
  static PyObject *recent_values[1024];
  // The low three bits are dropped and the next ten pick the slot: address 0x5010 gives 2562, and
  // 2562 & 1023 is 514. Addresses 8192 bytes apart share a slot and displace each other, but the
  // map still answers for both.
  size_t slot = (reinterpret_cast<uintptr_t>(s) >> 3) & 1023;
  if (recent_keys[slot] == s) return recent_values[slot];
  static std::unordered_map<const char *, PyObject *> cache;
  auto it = cache.find(s);
  PyObject *str;
  if (it != cache.end()) {
    str = it->second;
  } else {
    str = PyUnicode_InternFromString(s);
    if (!str) return nullptr;
    // The map keeps the reference returned by the interning call and never erases entries, which
    // is why callers can use the result as borrowed.
    cache.emplace(s, str);
  }
  recent_keys[slot] = s;
  recent_values[slot] = str;
  return str;
}

PyObject *CallWithFirst(PyObject *fn, PyObject *first, PyObject *const *args, size_t nargs) {
  PyObject *small[8];
  // Declared outside the branch so that its storage lives until the call is made. Seven extra
  // arguments plus `first` still fit the eight local slots; an eighth moves to the vector.
  std::vector<PyObject *> large;
  PyObject **v = small;
  if (nargs + 1 > 8) {
    large.resize(nargs + 1);
    v = large.data();
  }
  v[0] = first;
  for (size_t i = 0; i < nargs; i++) v[i + 1] = args[i];
  // The count is passed without PY_VECTORCALL_ARGUMENTS_OFFSET, because there is no spare slot
  // before v[0] that the callee could borrow.
  return PyObject_Vectorcall(fn, v, nargs + 1, nullptr);
}

PyObject *JoinBytes(PyObject *a, char sep, PyObject *b) {
  // The size macros do not check types, so both arguments must already be bytes objects.
  Py_ssize_t na = PyBytes_GET_SIZE(a), nb = PyBytes_GET_SIZE(b);
  // Written as a subtraction so that the test itself cannot overflow, as na + 1 + nb could.
  if (na > PY_SSIZE_T_MAX - 1 - nb) return PyErr_NoMemory();
  PyObject *r = PyBytes_FromStringAndSize(nullptr, na + 1 + nb);
  if (r) {
    // The new object is not shared yet, so its buffer may still be written. For "ab" and "c" the
    // length is 4: the separator goes to index 2 and the second text starts at 3.
    char *out = PyBytes_AS_STRING(r);
    memcpy(out, PyBytes_AS_STRING(a), static_cast<size_t>(na));
    out[na] = sep;
    memcpy(out + na + 1, PyBytes_AS_STRING(b), static_cast<size_t>(nb));
  }
  return r;
}

}  // namespace tvb
