// Shared publish / import layer of the analysis modules.
//
// Every analysis module (and the native host modules) uses this layer to
//  - run its exec step in a fixed order (version check, sys.modules entry,
//    publication of native variables and functions, readying of classes with
//    their native method tables, then binding from the modules below),
//  - publish native functions and variables as capsules named by their
//    signature text, all held in one module attribute (kCapiAttr),
//  - import classes by expected instance size and fetch their native method
//    tables (kVtabAttr on the class),
//  - parse the arguments of Python-visible forms with fixed messages,
//  - dispatch native methods to Python overrides,
//  - test whether assertions are enabled at run time.
//
// Calling convention of published functions: the declared arguments, then one
// trailing int "flag" that module-level functions ignore (callers pass 0);
// optional arguments travel as one record pointer (may be null) whose first
// member is an int count of optional arguments given, followed by the values
// in signature order.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace tvb {

// Name of the module attribute holding the dict of published capsules.
inline constexpr const char kCapiAttr[] = "__tv_capi__";
// Name of the class attribute holding the capsule of the native method table.
inline constexpr const char kVtabAttr[] = "__tv_vtable__";

// ---------------------------------------------------------------------------
// Declaring published functions and variables.
//
// In a module's API header (shared by the module and its importers):
//   TVB_FUNC(AsUtf8, PyObject *, (PyObject *, int))
// declares the pointer type  AsUtf8_fn  and the signature text  AsUtf8_sig.
//   TVB_VAR(kSetPrefix, PyObject *)
// declares  kSetPrefix_sig  (the signature text of the variable).
// The texts are derived from the declaration, so the publishing module and
// every importer always agree.
#define TVB_FUNC(name, ret, args)                                      \
  using name##_fn = ret(*) args;                                       \
  inline constexpr const char name##_sig[] = #ret " " #args;
#define TVB_VAR(name, type) inline constexpr const char name##_sig[] = #type;

struct FuncExport {
  const char *name;
  void *fp;
  const char *sig;
};

struct VarExport {
  const char *name;
  void *addr;
  const char *sig;
};

template <class F>
inline void *FnPtr(F f) {
  return reinterpret_cast<void *>(f);
}

#define TVB_EXPORT_FUNC(ns, name) \
  ::tvb::FuncExport { #name, ::tvb::FnPtr(&name), ns::name##_sig }
#define TVB_EXPORT_VAR(ns, name, storage) \
  ::tvb::VarExport { #name, (void *)(storage), ns::name##_sig }

// Publishes one function / variable into the module's capsule dict.
int PublishFunction(PyObject *module, const char *name, void *fp, const char *sig);
int PublishVariable(PyObject *module, const char *name, void *addr, const char *sig);
// Publishes a whole table in order; stops at the first failure.
int PublishVariables(PyObject *module, const VarExport *vars, size_t n);
int PublishFunctions(PyObject *module, const FuncExport *funcs, size_t n);

// Imports `modname` (or takes it from sys.modules) and binds a function or a
// variable by name and signature. Failure messages:
//   ImportError "%.200s does not export expected C function %.200s"
//   TypeError   "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)"
// (and the same with "C variable").
int ImportFunction(const char *modname, const char *name, void **fp, const char *sig);
int ImportVariable(const char *modname, const char *name, void **addr, const char *sig);

template <class F>
inline int ImportFunc(const char *modname, const char *name, F *out, const char *sig) {
  void *p = nullptr;
  if (ImportFunction(modname, name, &p, sig) < 0) return -1;
  *out = reinterpret_cast<F>(p);
  return 0;
}
template <class T>
inline int ImportVar(const char *modname, const char *name, T **out, const char *sig) {
  void *p = nullptr;
  if (ImportVariable(modname, name, &p, sig) < 0) return -1;
  *out = static_cast<T *>(p);
  return 0;
}

// Binds a function / variable declared with TVB_FUNC / TVB_VAR.
#define TVB_IMPORT_FUNC(modname, ns, name, out) \
  ::tvb::ImportFunc(modname, #name, &(out), ns::name##_sig)
#define TVB_IMPORT_VAR(modname, ns, name, out) \
  ::tvb::ImportVar(modname, #name, &(out), ns::name##_sig)

// ---------------------------------------------------------------------------
// Classes and native method tables.
//
// A class with a native method table ("vtable") lays out its instances as
//   PyObject_HEAD; <VtabStruct> *vtab; fields...
// A derived class's vtable struct starts with its base's vtable struct, so
// slot numbers of a base stay valid in every derived class.

enum class SizeCheck { Error, Warn, Ignore };

// Imports a class by module and name, checking its instance size against the
// size the importer was compiled with:
//   TypeError  "%.200s.%.200s is not a type object"
//   ValueError "%.200s.%.200s size changed, may indicate binary incompatibility.
//               Expected %zd from C header, got %zd from PyObject" (smaller)
//   the same text as a warning when larger (SizeCheck::Warn).
// Returns a new reference or null.
PyTypeObject *ImportType(const char *modname, const char *clsname, size_t size,
                         SizeCheck check = SizeCheck::Warn);

// Attaches the native method table to a (readied) class.
int SetVtable(PyTypeObject *type, void *vtable);
// Fetches the native method table of a class; RuntimeError
// "invalid vtable found for imported type" when it has none.
void *GetVtable(PyTypeObject *type);
// Same, but returns null without setting an error when the class has none.
void *PeekVtable(PyTypeObject *type);

// Imports a class (ImportType) together with its native method table
// (GetVtable). On success sets *type (new reference) and *vtable; on failure
// returns -1 with both left as they were.
template <class V>
inline int ImportTypeAndVtable(const char *modname, const char *clsname, size_t size,
                               PyTypeObject **type, V **vtable) {
  PyTypeObject *t = ImportType(modname, clsname, size);
  if (!t) return -1;
  void *vt = GetVtable(t);
  if (!vt) {
    Py_DECREF(t);
    return -1;
  }
  *type = t;
  *vtable = static_cast<V *>(vt);
  return 0;
}

// A new instance of `type` (tp_alloc: every field zero) with its native
// method table set; null with an exception set on failure.
template <class T, class V>
inline T *AllocWithVtable(PyTypeObject *type, V *vtable) {
  T *self = reinterpret_cast<T *>(type->tp_alloc(type, 0));
  if (self) self->vtab = vtable;
  return self;
}

// Drops the references of an object's fields. The collector's tp_clear puts
// None in them (`to_none`), so that an object it breaks out of a cycle still
// reads as usual; the release of the object leaves them null, since a None
// put there then would never be given back.
template <size_t N>
inline void ResetFields(PyObject **const (&fields)[N], bool to_none) {
  for (PyObject **f : fields) {
    PyObject *old = *f;
    if (to_none) Py_INCREF(Py_None);
    *f = to_none ? Py_None : nullptr;
    Py_XDECREF(old);
  }
}

// tp_dealloc of a collected class whose tp_clear drops every reference it
// holds: untracks the object, clears it, frees it. A class whose tp_clear
// leaves None in its fields passes a function that leaves null (see
// ResetFields).
//   type.tp_dealloc = tvb::DeallocByClear<Thing_clear>;
template <inquiry Clear>
void DeallocByClear(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Clear(o);
  Py_TYPE(o)->tp_free(o);
}

// Readies a class: PyType_Ready, attaches `vtable` (may be null), checks that
// the native method tables of several bases do not conflict
// (TypeError "multiple bases have vtable conflict: '%.200s' and '%.200s'"),
// and, when `publish` is true, sets it as a module attribute of its own name.
int ReadyType(PyObject *module, PyTypeObject *type, void *vtable, bool publish = true);

// ---------------------------------------------------------------------------
// Exec step.

// Compares the running interpreter's version with the one compiled for and
// warns when they differ. Returns -1 only when the warning became an error.
int CheckRuntimeVersion(const char *fullname);
// Enters the module in sys.modules under `fullname` unless it is there.
int EnterSysModules(PyObject *module, const char *fullname);
// Ends a failing exec step: adds the traceback entry 'init <fullname>', and
// makes sure an exception is set (ImportError 'init <fullname>' otherwise).
// Always returns -1.
int FailInit(const char *fullname);

// Imports a module and stores it (new reference) in *out; also sets it as a
// module attribute under `asname` when that is not null.
int ImportModuleInto(PyObject *module, const char *modname, const char *asname, PyObject **out = nullptr);
// True when the pending exception is ModuleNotFoundError for `name` itself
// (not for a module that `name` imports); the exception stays set.
bool MissingModule(const char *name);

// ---------------------------------------------------------------------------
// Recursion over deep input: Py_EnterRecursiveCall, which also refuses
// (RecursionError with the same message) when the thread's own stack is
// nearly used up. With a raised recursion limit, or in a thread with a small
// stack, a deeply nested tree would otherwise overflow the stack.
//
// tStackFloor is the lowest address a recursion may reach on this thread: the
// stack's end plus a margin for the calls made at the deepest level; the
// highest address until it is known, 0 (no limit) when it cannot be found.
extern __thread uintptr_t tStackFloor __attribute__((tls_model("initial-exec")));
// 0 while the stack has room, else -1 with RecursionError set.
int StackTooLow(const char *where);
// The stack test alone, for recursions bounded by a count of their own.
inline int StackCheck(const char *where) {  // 0, -1 with the error set
  if (__builtin_expect(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) <= tStackFloor, 0))
    return StackTooLow(where);
  return 0;
}
inline int EnterDeepCall(const char *where) {  // 0, -1 with the error set
  if (__builtin_expect(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) <= tStackFloor, 0) &&
      StackTooLow(where))
    return -1;
  return Py_EnterRecursiveCall(where);
}

// ---------------------------------------------------------------------------
// Assertions: enabled unless the interpreter runs optimized (-O).
bool AssertionsEnabled();
// Sets AssertionError (optionally with a message) and returns -1.
int RaiseAssertion(const char *msg = nullptr);

// ---------------------------------------------------------------------------
// Argument parsing of Python-visible forms (METH_FASTCALL | METH_KEYWORDS).
//
// Fills out[0..nmax) with borrowed references (null for missing optional
// arguments). Errors:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//   "%s() got an unexpected keyword argument '%U'"
//   "%s() got multiple values for keyword argument '%U'"
//   "%s() keywords must be strings"
int ParseArgs(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
              const char *const *kwlist, Py_ssize_t nreq, Py_ssize_t nmax, PyObject **out);
// Same for the tuple/dict calling convention (tp_init, tp_new).
int ParseTupleArgs(const char *fname, PyObject *args, PyObject *kwds, const char *const *kwlist,
                   Py_ssize_t nreq, Py_ssize_t nmax, PyObject **out);
// Raises the "takes ... positional argument" TypeError.
void RaiseArgCount(const char *fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t given);
// No arguments allowed at all (positional or keyword).
int NoArgs(const char *fname, Py_ssize_t nargs, PyObject *kwnames);

// Type test of an argument declared as an exact type (None allowed when
// none_ok): TypeError "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
int CheckArgType(PyObject *obj, PyTypeObject *type, const char *argname, bool none_ok = true);

// Conversions with the fixed messages ("an integer is required",
// "value too large to convert to char", "can't convert negative value to ..."):
int AsSsize(PyObject *obj, Py_ssize_t *out);
int AsInt(PyObject *obj, int *out);
int AsInt8(PyObject *obj, int8_t *out);
int AsInt64(PyObject *obj, int64_t *out);
int AsUInt8(PyObject *obj, uint8_t *out);
int AsUInt32(PyObject *obj, uint32_t *out);
int AsChar(PyObject *obj, char *out);
int AsDouble(PyObject *obj, double *out);
// Truth of an object (-1 on error).
int AsBool(PyObject *obj);

// TypeError "Expected %s, got %.200s": what was expected, and the type of `got`.
inline void RaiseExpected(const char *what, PyObject *got) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what, Py_TYPE(got)->tp_name);
}

// A METH_FASTCALL (| METH_KEYWORDS) function as the PyCFunction of a method
// table entry: {"name", tvb::Fast<&py_Name>(), METH_FASTCALL | METH_KEYWORDS, doc}.
template <auto F>
inline PyCFunction Fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}
// The same as an address constant: a method table written with it is filled
// in when the module is loaded, with no start-up code (the call above makes
// the compiler initialise the table at run time).
#define TVB_FAST(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Checks a result returned by a Python override against the declared exact
// type (None allowed when none_ok): TypeError "Expected %.16s, got %.200s".
int CheckResultType(PyObject *obj, PyTypeObject *type, bool none_ok = true);

// ---------------------------------------------------------------------------
// Dispatch of native methods that a Python subclass may override.
//
// Returns a new reference to the override (a bound method of a Python
// subclass) or null when the native implementation should run. `native_impl`
// is the C function behind the class's own Python-visible method; a found
// attribute whose underlying C function is `native_impl` is not an override.
// On error returns null with an exception set: callers check PyErr_Occurred().
PyObject *FindOverride(PyObject *self, PyTypeObject *native_type, PyObject *name, void *native_impl);

// fn(first, *args): a vectorcall of `fn` with `first` put before the `nargs`
// values of `args`. A new reference, or null with an exception set.
PyObject *CallWithFirst(PyObject *fn, PyObject *first, PyObject *const *args, size_t nargs);

// a + sep + b of two bytes objects: a new bytes object, or null with an
// exception set (MemoryError when the length would overflow).
PyObject *JoinBytes(PyObject *a, char sep, PyObject *b);

// ---------------------------------------------------------------------------
// Appends `item`, a new reference or null (a creation that failed), to a
// list and drops the reference: 0, or -1 with an exception set.
//   if (tvb::AppendNew(list, PyLong_FromSsize_t(n)) < 0) goto fail;
// A list with room takes the item in place, as the list's own append would
// (its reference goes to the list); anything else goes through the append.
inline int AppendNew(PyObject *list, PyObject *item) {
  if (!item) return -1;
  if (PyList_Check(list)) {
    auto *l = reinterpret_cast<PyListObject *>(list);
    const Py_ssize_t n = Py_SIZE(l);
    if (n < l->allocated) {
      l->ob_item[n] = item;
      Py_SET_SIZE(l, n + 1);
      return 0;
    }
  }
  int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc;
}

// ---------------------------------------------------------------------------
// Pickling: builds (restore_fn, (cls, state)) where restore_fn is the module
// attribute `restore_name` of `module`.
PyObject *ReduceWith(PyObject *module, const char *restore_name, PyObject *self, PyObject *state);

// A module attribute kept while the module's dictionary keeps its version
// (any change to the dictionary gives it a new one), so that a rebound name
// is looked up again. `name` is a static text (its address identifies it),
// `key` its str; `slots` is the caller's static table of `n` slots, which
// keeps the last values by the address of their name. Only a value the
// module's own dictionary holds is kept. A new reference, or null with an
// exception set.
struct ModuleAttrSlot {
  const char *name;
  PyObject *value;
  uint64_t version;
};
PyObject *CachedModuleAttr(PyObject *module, const char *name, PyObject *key, ModuleAttrSlot *slots, size_t n);

// Whether `f` is the time module's own time() (told by its method entry once
// known), whose reading the caller may then take as that function takes it,
// without the call and the float.
bool IsTimeModuleTime(PyObject *f);

// Interned string for a static text: a borrowed reference, kept for the life of
// the process (one per text address). Null with an exception on failure.
PyObject *InternStatic(const char *s);

// Zeroed memory of at least `bytes` bytes, aligned to a huge page (2 MiB)
// and advised for huge pages, for tables read at random places (a 4 KiB
// page per look-up misses the address translation caches most of the
// time); where the system refuses the advice, small pages serve. It is
// mapped whole huge pages long (`*mapped`, when given) and never unmapped
// here. Null when nothing can be mapped. `flags` are added to the mapping's
// (MAP_NORESERVE for room reserved ahead of use).
constexpr size_t kHugePageSize = size_t{2} << 20;
inline void *MapHugeAligned(size_t bytes, int flags = 0, size_t *mapped = nullptr) {
  const size_t size = (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const size_t span = size + kHugePageSize;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~static_cast<uintptr_t>(kHugePageSize - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + span > aligned + size) munmap(reinterpret_cast<void *>(aligned + size), start + span - (aligned + size));
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
#endif
  if (mapped) *mapped = size;
  return reinterpret_cast<void *>(aligned);
}

// True when none of the n bytes at p has its high bit set.
inline bool AllAscii(const char *p, Py_ssize_t n) {
  uint64_t any = 0;
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; i++) any |= static_cast<unsigned char>(p[i]);
  return (any & 0x8080808080808080ull) == 0;
}

// A memo of a conversion of texts that repeat (the names of a file met again
// from line to line): a small table by the address of the object answers
// most calls, a larger one by the characters of an exact bytes or ASCII str
// object (a slot per text, the last one converted keeps it) the others, and
// a dictionary by value the keys of other kinds, which starts afresh past
// 20,000 entries. All hold strong references, so an address in the tables
// always names a live object. One set of tables per `Convert`; the result
// depends only on the key's type and value. New reference, or null with an
// exception.
namespace memo {
// The characters of an exact bytes object or of an exact, compact ASCII str
// (whose characters are its UTF-8); false for any other object.
inline bool PlainText(PyObject *o, const char **p, Py_ssize_t *n) {
  if (PyBytes_CheckExact(o)) {
    *p = PyBytes_AS_STRING(o);
    *n = PyBytes_GET_SIZE(o);
    return true;
  }
  if (PyUnicode_CheckExact(o) && PyUnicode_IS_COMPACT_ASCII(o)) {
    *p = static_cast<const char *>(PyUnicode_DATA(o));
    *n = PyUnicode_GET_LENGTH(o);
    return true;
  }
  return false;
}
inline uint32_t TextHash(const char *p, Py_ssize_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n);
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  for (int s = 0; i < n; i++, s += 8) w |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << s;
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}
}  // namespace memo

template <PyObject *(*Convert)(PyObject *)>
PyObject *MemoText(PyObject *key) {
  struct Slot {
    PyObject *key, *value;
  };
  static Slot recent[4096];
  uintptr_t a = reinterpret_cast<uintptr_t>(key);
  Slot &slot = recent[((a >> 4) ^ (a >> 16)) & 4095];
  if (slot.key == key) {
    Py_INCREF(slot.value);
    return slot.value;
  }
  PyObject *value;
  const char *p;
  Py_ssize_t n;
  if (memo::PlainText(key, &p, &n)) {
    constexpr unsigned kBits = 14;
    static Slot *by_text = nullptr;
    if (!by_text && !(by_text = static_cast<Slot *>(PyMem_Calloc(size_t{1} << kBits, sizeof(Slot)))))
      return PyErr_NoMemory();
    Slot &ts = by_text[memo::TextHash(p, n) >> (32 - kBits)];
    const char *q;
    Py_ssize_t m;
    if (ts.key && Py_TYPE(ts.key) == Py_TYPE(key) && memo::PlainText(ts.key, &q, &m) && m == n &&
        memcmp(p, q, static_cast<size_t>(n)) == 0) {
      value = Py_NewRef(ts.value);
    } else {
      value = Convert(key);
      if (!value) return nullptr;
      Slot old = ts;
      ts = Slot{Py_NewRef(key), Py_NewRef(value)};
      Py_XDECREF(old.key);
      Py_XDECREF(old.value);
    }
  } else {
    static PyObject *cache = nullptr;
    if (!cache && !(cache = PyDict_New())) return nullptr;
    value = PyDict_GetItemWithError(cache, key);
    if (value) {
      Py_INCREF(value);
    } else {
      if (PyErr_Occurred()) return nullptr;
      value = Convert(key);
      if (!value) return nullptr;
      if (PyDict_GET_SIZE(cache) >= 20000) PyDict_Clear(cache);
      if (PyDict_SetItem(cache, key, value) < 0) {
        Py_DECREF(value);
        return nullptr;
      }
    }
  }
  Slot old = slot;
  Py_INCREF(key);
  Py_INCREF(value);
  slot = Slot{key, value};
  Py_XDECREF(old.key);
  Py_XDECREF(old.value);
  return value;
}

}  // namespace tvb
