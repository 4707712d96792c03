// Native method table and Python methods of CSingleScopeSecondaryScanner:
// every entry honours a Python subclass's override when called with
// dispatch flag 0 and otherwise runs the operation itself.
#include <initializer_list>

#include "tervan/blockreader/secondary_internal.h"

namespace blockreader::impl {
namespace {

// Routes calls to the scanner's operations so that C++ and Python callers meet the same behaviour,
// whether or not a Python subclass replaces a method. C++ code enters through a table slot filled
// with a V_ function, which looks for an override by interned name and then runs either that or
// the plain operation. Python code enters through a Py_ function, which checks the arguments and
// calls the matching slot with flag 1, so no second lookup takes place. The name pointers are
// shared state: InitSecondaryTable must have filled them before a slot is called with flag 0.
// Failure is reported by null where the result is an object and by -1 where it is a flag, with a
// Python exception set.
PyObject *kName_ExpandInfoPairList;
PyObject *kName_AddDerivedFor;
PyObject *kName_AddMethodToResolved;
PyObject *kName_GetCallables;
// The attribute name behind this pointer has the class name in front, because Python rewrites a
// method written as __DerivedInfo inside a class body. A subclass with another name that defines
// __DerivedInfo gets a different rewritten name and so does not override this method; it has to
// define the full name.
PyObject *kName_DerivedInfo;
PyObject *kName_FindNamedTupleClassName;
PyObject *kName_ScanForSetAttr;
PyObject *kName_AddDerivedInfoForName;
PyObject *kName_ResolveInThisScope;
PyObject *kName_ScanSubscriptTarget;
PyObject *kName_MethodWithTypeVariable;
PyObject *kName_GetInfoBytesForResolvedArgText;
PyObject *kName_GetInfoBytesForReducedResolved;
PyObject *kName_GetArgInfoBytesList;
PyObject *kName_ScanCalledNameForArgsUsed;
PyObject *kName_AddInfoForUsedArgs;
PyObject *kName_ScanCalledName;
PyObject *kName_GetTypevarMethodList;
PyObject *kName_AddInfoForSpecializedGenerics;
PyObject *kName_GetDerivedListForCallables;
PyObject *kName_ProcessSingleCalledTypevarMethod;
PyObject *kName_OneArgMatches;
PyObject *kName_GetHintFromResolved;
PyObject *kName_PrefixInfoBytes;
PyObject *kName_AddInfoForGlobal;
PyObject *kName_AddInfoForNonlocal;
// Like the pointers above, this one is null until InitSecondaryTable runs. Nothing here releases
// the names afterwards, so the V_ functions can use them without taking references of their own.
PyObject *kName_SaveDerivedInfoDict;

// Calls a found override (a new reference, released here) with the given
// borrowed arguments.
PyObject *CallOverride(PyObject *ov, std::initializer_list<PyObject *> args) {
  // self is not among the arguments, so ov must already be bound to the instance. The array behind
  // the initializer list lives until the caller's full expression ends, which covers the whole
  // call. PY_VECTORCALL_ARGUMENTS_OFFSET is not added to the size because there is no spare slot
  // before the first argument for the callee to borrow.
  PyObject *r = PyObject_Vectorcall(ov, const_cast<PyObject **>(args.begin()), args.size(), nullptr);
  // Released only after the call, since this may be the last reference to the bound method being
  // run. If the call failed, r is null and is handed back with the exception still set.
  Py_DECREF(ov);
  return r;
}
// The truth of an override's result (consumed): 1 / 0, or -1.
int FlagResult(PyObject *r) {
  // Null means the override raised; its exception stays pending and -1 carries the failure on.
  if (!r) return -1;
  // The override may return any object: None and an empty list give 0, the number 7 and a
  // non-empty string give 1, and an object whose __bool__ raises gives -1. r must stay alive until
  // the test is over, and it is released on the -1 path as well.
  int t = PyObject_IsTrue(r);
  Py_DECREF(r);
  return t;
}

// Declared ahead because the V_ function takes this function's address before its definition
// appears. The same arrangement is repeated for the methods below.
PyObject *Py_ExpandInfoPairList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Slot form of the method and the pattern for the other V_ functions that return an object. The
// result goes back to Python unchanged through the Py_ function, so it has to be a new reference
// whichever branch produced it.
PyObject *V_ExpandInfoPairList(SS *self, PyObject *item_list, int skip_dispatch) {
  if (!skip_dispatch) {
    // The name says which attribute to look for, and the Py_ address lets the lookup tell the
    // built-in method from a Python replacement. The address must be that of the function listed
    // under the same name in kSingleSecondaryMethods, otherwise a plain instance could be taken
    // for one with an override.
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ExpandInfoPairList, reinterpret_cast<void *>(Py_ExpandInfoPairList));
    if (ov) {
      PyObject *r = CallOverride(ov, {item_list});
      return r;
    }
    // A null override has two meanings, none defined or lookup failed, and only the pending
    // exception tells them apart. Without this test the operation would start with an exception
    // already set, which could later surface as the failure of some unrelated call.
    if (PyErr_Occurred()) return nullptr;
  }
  // Reached in two ways: the caller passed a non-zero flag, or the lookup ended with neither an
  // override nor an error.
  return ExpandInfoPairList(self, item_list);
}
// Python form of the method. Ordinary attribute access on an instance finds a subclass's override
// first, so this runs when there is none or when the base method is asked for by name, for example
// through super().
PyObject *Py_ExpandInfoPairList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"item_list", nullptr};
  PyObject *a[1];
  // The order of kw decides the places in a, so a[0] is item_list whether it came by position or
  // by keyword. Both counts equal the number of names in kw. The entries of a are never released
  // here, so they are used as borrowed references that the caller keeps alive.
  if (tvb::ParseArgs("ExpandInfoPairList", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // Flag 1 is what ends the recursion. If an override calls super().ExpandInfoPairList(x), control
  // arrives here; with flag 0 the lookup would find that same override again and the two would
  // call each other until the stack ran out.
  PyObject *r = VT(s)->ExpandInfoPairList(s, a[0], 1);
  return r;
}

PyObject *Py_AddDerivedFor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Pattern for the V_ functions that return a flag: 1 for yes, 0 for no, -1 for failure with an
// exception set. C++ callers have to test for -1 separately, because a plain truth test would take
// it for yes.
int V_AddDerivedFor(SS *self, PyObject *loc, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddDerivedFor, reinterpret_cast<void *>(Py_AddDerivedFor));
    if (ov) {
      PyObject *r = CallOverride(ov, {loc});
      // An override without a return statement yields None, which becomes 0 and so reads as a
      // refusal for this location.
      return FlagResult(r);
    }
    // This has to be -1. Returning 0 would look like an ordinary "no" while the exception stayed
    // pending.
    if (PyErr_Occurred()) return -1;
  }
  return AddDerivedFor(self, loc);
}
PyObject *Py_AddDerivedFor(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_AddDerivedFor", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  int r = VT(s)->_AddDerivedFor(s, a[0], 1);
  // The failure test must come before the conversion: PyBool_FromLong turns any non-zero value
  // into True, so -1 would be returned as True with an exception still set.
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_AddMethodToResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *V_AddMethodToResolved(SS *self, PyObject *loc, PyObject *scope_name, PyObject *method_name,
                                PyObject *resolved, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddMethodToResolved, reinterpret_cast<void *>(Py_AddMethodToResolved));
    if (ov) {
      // The override receives its arguments by position, so this order is the contract with
      // subclasses, while the parameter names they choose are free. The objects are the caller's
      // own, not copies: anything an override adds to resolved is seen by the caller.
      PyObject *r = CallOverride(ov, {loc, scope_name, method_name, resolved, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return AddMethodToResolved(self, loc, scope_name, method_name, resolved, ctx);
}
PyObject *Py_AddMethodToResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc", "scope_name", "method_name", "resolved", "ctx", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_AddMethodToResolved", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // The places in a follow kw one for one, from a[0] for loc to a[4] for ctx. All five have the
  // same C++ type, so a swapped pair would compile without complaint.
  PyObject *r = VT(s)->_AddMethodToResolved(s, a[0], a[1], a[2], a[3], a[4], 1);
  return r;
}

PyObject *Py_GetCallables(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// None is an ordinary, non-null result here, documented as the sign that resolution was cut short.
// C++ callers therefore have three outcomes to tell apart: null for an error, None, and an actual
// collection of callables.
PyObject *V_GetCallables(SS *self, PyObject *fully_scoped, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetCallables, reinterpret_cast<void *>(Py_GetCallables));
    if (ov) {
      PyObject *r = CallOverride(ov, {fully_scoped, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetCallables(self, fully_scoped, ctx);
}
PyObject *Py_GetCallables(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"fully_scoped", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetCallables", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetCallables(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_DerivedInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// What an override returns is passed on without a check of its shape. A C++ caller that expects
// the documented pair may therefore receive another kind of object when a subclass is in play, and
// has to be ready for that before it unpacks.
PyObject *V_DerivedInfo(SS *self, PyObject *for_scope, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_DerivedInfo, reinterpret_cast<void *>(Py_DerivedInfo));
    if (ov) {
      PyObject *r = CallOverride(ov, {for_scope, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return DerivedInfo(self, for_scope, ctx);
}
PyObject *Py_DerivedInfo(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"for_scope", "ctx", nullptr};
  PyObject *a[2];
  // The full rewritten name is used here as well, so that it agrees with the method table. Python
  // code outside the class must also call the method by this name, since rewriting happens only
  // inside a class body.
  if (tvb::ParseArgs("_CSingleScopeSecondaryScanner__DerivedInfo", args, nargs, kwnames, kw, 2, 2, a) < 0)
    return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->__DerivedInfo(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_FindNamedTupleClassName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// An override that ends without a return gives None, which here means that the hint names no such
// class. That is a valid answer and stays distinct from null, which is returned when the lookup or
// the override fails.
PyObject *V_FindNamedTupleClassName(SS *self, PyObject *hint_info, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov =
        tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                          kName_FindNamedTupleClassName, reinterpret_cast<void *>(Py_FindNamedTupleClassName));
    if (ov) {
      PyObject *r = CallOverride(ov, {hint_info});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return FindNamedTupleClassName(self, hint_info);
}
PyObject *Py_FindNamedTupleClassName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"hint_info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_FindNamedTupleClassName", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_FindNamedTupleClassName(s, a[0], 1);
  return r;
}

PyObject *Py_ScanForSetAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// The flag asks the caller to retry the item, so 0 is the normal "done" answer and not a sign of
// failure.
int V_ScanForSetAttr(SS *self, PyObject *name, PyObject *set_ibytes, PyObject *parent_ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ScanForSetAttr, reinterpret_cast<void *>(Py_ScanForSetAttr));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, set_ibytes, parent_ctx});
      // Truth decides, not type. An override that returns None lets the item count as handled,
      // while one that returns a non-empty string or list asks for a retry just as True would.
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return ScanForSetAttr(self, name, set_ibytes, parent_ctx);
}
PyObject *Py_ScanForSetAttr(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "set_ibytes", "parent_ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ScanForSetAttr", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // Three results are possible from the slot: 1 becomes True, 0 becomes False, and -1 becomes null
  // so that the interpreter raises the pending exception.
  int r = VT(s)->_ScanForSetAttr(s, a[0], a[1], a[2], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_AddDerivedInfoForName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// inst is a C int for native callers but an object for Python ones, so it is converted in both
// directions: boxed here for an override, and unboxed in Py_AddDerivedInfoForName.
PyObject *V_AddDerivedInfoForName(SS *self, PyObject *derived, int inst, PyObject *name, PyObject *ibytes,
                                  int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddDerivedInfoForName, reinterpret_cast<void *>(Py_AddDerivedInfoForName));
    if (ov) {
      // Any non-zero inst reaches the override as True: 2 arrives as True, not as the number 2.
      PyObject *b_inst = PyBool_FromLong(inst);
      if (!b_inst) {
        // CallOverride normally releases ov, but this path leaves before reaching it, so the
        // reference is given up here.
        Py_DECREF(ov);
        Py_XDECREF(b_inst);
        return nullptr;
      }
      PyObject *r = CallOverride(ov, {derived, b_inst, name, ibytes});
      // CallOverride releases ov and nothing else, so the boxed flag still belongs to this
      // function. It is dropped after the call because the argument list only borrows it.
      Py_DECREF(b_inst);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // The operation receives the original int, so on this path a value such as 2 is not reduced to
  // 1.
  return AddDerivedInfoForName(self, derived, inst, name, ibytes);
}
PyObject *Py_AddDerivedInfoForName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"derived", "inst", "name", "ibytes", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_AddDerivedInfoForName", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  // Any object is accepted for inst and judged by truth: an empty string gives 0 and 3 gives 1.
  // The test may run a Python __bool__ method, and -1 means that it raised, so the function must
  // leave before the operation changes anything.
  int inst = PyObject_IsTrue(a[1]);
  if (inst < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // a[1] is replaced by the converted inst; the other three entries are passed as they came.
  PyObject *r = VT(s)->_AddDerivedInfoForName(s, a[0], inst, a[2], a[3], 1);
  return r;
}

PyObject *Py_ResolveInThisScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *V_ResolveInThisScope(SS *self, PyObject *expr_text, int reduce_resolved, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ResolveInThisScope, reinterpret_cast<void *>(Py_ResolveInThisScope));
    if (ov) {
      // A new bool object is needed because an override cannot take a C int. If the override hands
      // it on to super()._ResolveInThisScope, the Py_ function turns True back into 1 and False
      // into 0, so the choice survives the round trip.
      PyObject *b_reduce_resolved = PyBool_FromLong(reduce_resolved);
      if (!b_reduce_resolved) {
        // As ov is not consumed on this early exit, its release has to be done by hand.
        Py_DECREF(ov);
        Py_XDECREF(b_reduce_resolved);
        return nullptr;
      }
      // The boxed flag stands in the middle, matching the Python order expr_text, reduce_resolved,
      // ctx. A successful override may return None, which is a documented answer and not an error.
      PyObject *r = CallOverride(ov, {expr_text, b_reduce_resolved, ctx});
      Py_DECREF(b_reduce_resolved);
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return ResolveInThisScope(self, expr_text, reduce_resolved, ctx);
}
PyObject *Py_ResolveInThisScope(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"expr_text", "reduce_resolved", "ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ResolveInThisScope", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  // Converted before the slot is called, so a truth test that raises stops the call with no
  // resolving started. Passing 0, None or False for reduce_resolved has the same effect.
  int reduce_resolved = PyObject_IsTrue(a[1]);
  if (reduce_resolved < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_ResolveInThisScope(s, a[0], reduce_resolved, a[2], 1);
  return r;
}

PyObject *Py_ScanSubscriptTarget(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Takes the same kinds of argument as V_ScanForSetAttr and has the same retry meaning, but is
// looked up under its own name. A subclass that replaces one of the two leaves the other at its
// built-in behaviour.
int V_ScanSubscriptTarget(SS *self, PyObject *name, PyObject *compound_ibytes, PyObject *parent_ctx,
                          int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ScanSubscriptTarget, reinterpret_cast<void *>(Py_ScanSubscriptTarget));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, compound_ibytes, parent_ctx});
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return ScanSubscriptTarget(self, name, compound_ibytes, parent_ctx);
}
PyObject *Py_ScanSubscriptTarget(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "compound_ibytes", "parent_ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ScanSubscriptTarget", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  int r = VT(s)->_ScanSubscriptTarget(s, a[0], a[1], a[2], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_MethodWithTypeVariable(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Failure and "no" must be kept apart by the caller: -1 means that the question could not be
// answered, 0 that the method has no such parameter. Writing if (result) in C++ would treat a
// failed check as a match.
int V_MethodWithTypeVariable(SS *self, PyObject *single_method, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_MethodWithTypeVariable, reinterpret_cast<void *>(Py_MethodWithTypeVariable));
    if (ov) {
      PyObject *r = CallOverride(ov, {single_method, ctx});
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return MethodWithTypeVariable(self, single_method, ctx);
}
PyObject *Py_MethodWithTypeVariable(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"single_method", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_MethodWithTypeVariable", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  int r = VT(s)->_MethodWithTypeVariable(s, a[0], a[1], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_GetInfoBytesForResolvedArgText(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Null is reserved for failure, and None stands for an argument with no info. An override's result
// is not checked to be bytes, so another type would travel on to the caller unnoticed.
PyObject *V_GetInfoBytesForResolvedArgText(SS *self, PyObject *arg_text, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetInfoBytesForResolvedArgText,
                                     reinterpret_cast<void *>(Py_GetInfoBytesForResolvedArgText));
    if (ov) {
      PyObject *r = CallOverride(ov, {arg_text, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetInfoBytesForResolvedArgText(self, arg_text, ctx);
}
PyObject *Py_GetInfoBytesForResolvedArgText(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) {
  static const char *const kw[] = {"arg_text", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetInfoBytesForResolvedArgText", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetInfoBytesForResolvedArgText(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_GetInfoBytesForReducedResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// An override is called with exactly one argument besides its bound self. If it also requires a
// ctx parameter, Python raises TypeError, CallOverride returns null and the caller sees an
// ordinary failure.
PyObject *V_GetInfoBytesForReducedResolved(SS *self, PyObject *resolved, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetInfoBytesForReducedResolved,
                                     reinterpret_cast<void *>(Py_GetInfoBytesForReducedResolved));
    if (ov) {
      PyObject *r = CallOverride(ov, {resolved});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetInfoBytesForReducedResolved(self, resolved);
}
PyObject *Py_GetInfoBytesForReducedResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames) {
  static const char *const kw[] = {"resolved", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetInfoBytesForReducedResolved", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetInfoBytesForReducedResolved(s, a[0], 1);
  return r;
}

PyObject *Py_GetArgInfoBytesList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// The list returned by an override is handed over as it is, without a copy. If the subclass keeps
// a reference to it, the caller and the subclass then share one list, and changes made by either
// are visible to both.
PyObject *V_GetArgInfoBytesList(SS *self, PyObject *called_ibytes, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetArgInfoBytesList, reinterpret_cast<void *>(Py_GetArgInfoBytesList));
    if (ov) {
      PyObject *r = CallOverride(ov, {called_ibytes, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetArgInfoBytesList(self, called_ibytes, ctx);
}
PyObject *Py_GetArgInfoBytesList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"called_ibytes", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetArgInfoBytesList", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetArgInfoBytesList(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_ScanCalledNameForArgsUsed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Works by recording rather than by answering, yet still returns an object so that null can signal
// failure. Even when the result is only None, the C++ caller owns a reference to it and has to
// release it.
PyObject *V_ScanCalledNameForArgsUsed(SS *self, PyObject *callable_resolved, PyObject *arg_text_list, PyObject *ctx,
                                      int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov =
        tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                          kName_ScanCalledNameForArgsUsed, reinterpret_cast<void *>(Py_ScanCalledNameForArgsUsed));
    if (ov) {
      PyObject *r = CallOverride(ov, {callable_resolved, arg_text_list, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return ScanCalledNameForArgsUsed(self, callable_resolved, arg_text_list, ctx);
}
PyObject *Py_ScanCalledNameForArgsUsed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"callable_resolved", "arg_text_list", "ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ScanCalledNameForArgsUsed", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_ScanCalledNameForArgsUsed(s, a[0], a[1], a[2], 1);
  return r;
}

PyObject *Py_AddInfoForUsedArgs(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// The three arguments are borrowed for the whole call. An override can run arbitrary Python code
// that drops other references to these lists, so the C++ caller must hold its own until the call
// returns.
PyObject *V_AddInfoForUsedArgs(SS *self, PyObject *derived_list, PyObject *arg_ibytes_list, PyObject *ctx,
                               int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddInfoForUsedArgs, reinterpret_cast<void *>(Py_AddInfoForUsedArgs));
    if (ov) {
      PyObject *r = CallOverride(ov, {derived_list, arg_ibytes_list, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return AddInfoForUsedArgs(self, derived_list, arg_ibytes_list, ctx);
}
PyObject *Py_AddInfoForUsedArgs(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"derived_list", "arg_ibytes_list", "ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_AddInfoForUsedArgs", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_AddInfoForUsedArgs(s, a[0], a[1], a[2], 1);
  return r;
}

PyObject *Py_ScanCalledName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Suppose an override returns super()._ScanCalledName(name, called_ibytes, parent_ctx). The caller
// passes flag 0 and the override runs; its base call enters Py_ScanCalledName, which uses flag 1;
// the operation returns 1, which is boxed as True; and FlagResult turns that back into 1 for the
// first caller.
int V_ScanCalledName(SS *self, PyObject *name, PyObject *called_ibytes, PyObject *parent_ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ScanCalledName, reinterpret_cast<void *>(Py_ScanCalledName));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, called_ibytes, parent_ctx});
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return ScanCalledName(self, name, called_ibytes, parent_ctx);
}
PyObject *Py_ScanCalledName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "called_ibytes", "parent_ctx", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("_ScanCalledName", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  int r = VT(s)->_ScanCalledName(s, a[0], a[1], a[2], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_GetTypevarMethodList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *V_GetTypevarMethodList(SS *self, PyObject *resolved, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetTypevarMethodList, reinterpret_cast<void *>(Py_GetTypevarMethodList));
    if (ov) {
      // Both arguments are plain object pointers, so putting ctx first would still compile and
      // fail only when an override uses them. The order has to agree with kw in the Py_ function.
      PyObject *r = CallOverride(ov, {resolved, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetTypevarMethodList(self, resolved, ctx);
}
PyObject *Py_GetTypevarMethodList(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetTypevarMethodList", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetTypevarMethodList(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_AddInfoForSpecializedGenerics(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Mind the direction of the flag: 1 is documented as "stopped early", so 0 is the normal ending.
// An override that returns True to report success would be understood as a stop.
int V_AddInfoForSpecializedGenerics(SS *self, PyObject *name, PyObject *callable_resolved, PyObject *arg_ibytes_list,
                                    PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddInfoForSpecializedGenerics,
                                     reinterpret_cast<void *>(Py_AddInfoForSpecializedGenerics));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, callable_resolved, arg_ibytes_list, ctx});
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return AddInfoForSpecializedGenerics(self, name, callable_resolved, arg_ibytes_list, ctx);
}
PyObject *Py_AddInfoForSpecializedGenerics(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "callable_resolved", "arg_ibytes_list", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_AddInfoForSpecializedGenerics", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // The flag result is tested for -1 and only then turned into a bool, so Python code sees True
  // for an early stop, False for a normal end and an exception for a failure.
  int r = VT(s)->_AddInfoForSpecializedGenerics(s, a[0], a[1], a[2], a[3], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_GetDerivedListForCallables(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Overriding _GetCallables does not replace this method, since the lookup here asks only for
// _GetDerivedListForCallables.
PyObject *V_GetDerivedListForCallables(SS *self, PyObject *resolved, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov =
        tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                          kName_GetDerivedListForCallables, reinterpret_cast<void *>(Py_GetDerivedListForCallables));
    if (ov) {
      PyObject *r = CallOverride(ov, {resolved, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetDerivedListForCallables(self, resolved, ctx);
}
PyObject *Py_GetDerivedListForCallables(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_GetDerivedListForCallables", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetDerivedListForCallables(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_ProcessSingleCalledTypevarMethod(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames);
// A result of 1 is documented as running out of time, not as having bound the type variables. C++
// callers thus check for -1 first, then for 1, and carry on with the next method at 0.
int V_ProcessSingleCalledTypevarMethod(SS *self, PyObject *obj_name, PyObject *obj_cls_details, PyObject *single_method,
                                       PyObject *arg_ibytes_list, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_ProcessSingleCalledTypevarMethod,
                                     reinterpret_cast<void *>(Py_ProcessSingleCalledTypevarMethod));
    if (ov) {
      // The braces keep the order of the signature, and CallOverride takes the argument count from
      // their length. Leaving one out would therefore compile and show up only as a TypeError from
      // the override.
      PyObject *r = CallOverride(ov, {obj_name, obj_cls_details, single_method, arg_ibytes_list, ctx});
      return FlagResult(r);
    }
    if (PyErr_Occurred()) return -1;
  }
  return ProcessSingleCalledTypevarMethod(self, obj_name, obj_cls_details, single_method, arg_ibytes_list, ctx);
}
PyObject *Py_ProcessSingleCalledTypevarMethod(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
  static const char *const kw[] = {"obj_name", "obj_cls_details", "single_method", "arg_ibytes_list", "ctx", nullptr};
  PyObject *a[5];
  // A new parameter means changing several things together: the names in kw, the size of a, both
  // counts here, the slot call below, and the signature and override call in the V_ function. If a
  // stayed at 5 entries while the counts grew, the parser could write past its end.
  if (tvb::ParseArgs("_ProcessSingleCalledTypevarMethod", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  int r = VT(s)->_ProcessSingleCalledTypevarMethod(s, a[0], a[1], a[2], a[3], a[4], 1);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

PyObject *Py_OneArgMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Although this answers a yes-or-no question, the result is an object and does not pass through
// FlagResult. A returned False is a non-null pointer, so the C++ caller has to test its truth and
// not merely compare it with null, and then release it.
PyObject *V_OneArgMatches(SS *self, PyObject *callable_single, PyObject *arg_def, PyObject *value_resolved,
                          PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_OneArgMatches, reinterpret_cast<void *>(Py_OneArgMatches));
    if (ov) {
      PyObject *r = CallOverride(ov, {callable_single, arg_def, value_resolved, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return OneArgMatches(self, callable_single, arg_def, value_resolved, ctx);
}
PyObject *Py_OneArgMatches(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"callable_single", "arg_def", "value_resolved", "ctx", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("_OneArgMatches", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  // No bool conversion follows, unlike in the methods that return an int: the object from the
  // slot, or null, is already what Python expects.
  PyObject *r = VT(s)->_OneArgMatches(s, a[0], a[1], a[2], a[3], 1);
  return r;
}

PyObject *Py_GetHintFromResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// An empty bytes object and None are both non-null and so count as success at this level. Telling
// them apart, or rejecting them, is left to the caller.
PyObject *V_GetHintFromResolved(SS *self, PyObject *resolved, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_GetHintFromResolved, reinterpret_cast<void *>(Py_GetHintFromResolved));
    if (ov) {
      PyObject *r = CallOverride(ov, {resolved});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return GetHintFromResolved(self, resolved);
}
PyObject *Py_GetHintFromResolved(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"resolved", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_GetHintFromResolved", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_GetHintFromResolved(s, a[0], 1);
  return r;
}

PyObject *Py_PrefixInfoBytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// ibytes comes first and derived second, the reverse of V_AddDerivedInfoForName, where derived
// leads. As both are object pointers, the compiler does not catch calls that mix up the two
// conventions.
PyObject *V_PrefixInfoBytes(SS *self, PyObject *ibytes, PyObject *derived, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_PrefixInfoBytes, reinterpret_cast<void *>(Py_PrefixInfoBytes));
    if (ov) {
      PyObject *r = CallOverride(ov, {ibytes, derived});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PrefixInfoBytes(self, ibytes, derived);
}
PyObject *Py_PrefixInfoBytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"ibytes", "derived", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_PrefixInfoBytes", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_PrefixInfoBytes(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_AddInfoForGlobal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// The returned object mainly tells success from failure: null when the lookup, the override or the
// operation failed, and otherwise a reference that the caller has to release.
PyObject *V_AddInfoForGlobal(SS *self, PyObject *name, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddInfoForGlobal, reinterpret_cast<void *>(Py_AddInfoForGlobal));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return AddInfoForGlobal(self, name, ctx);
}
PyObject *Py_AddInfoForGlobal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddInfoForGlobal", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_AddInfoForGlobal(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_AddInfoForNonlocal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *V_AddInfoForNonlocal(SS *self, PyObject *name, PyObject *ctx, int skip_dispatch) {
  if (!skip_dispatch) {
    // Three things must belong to the same method here: the interned name, the Py_ address, and
    // the operation called at the end. This function and V_AddInfoForGlobal have identical types
    // throughout, so a copied line left unchanged would compile and send nonlocal names down the
    // wrong path.
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_AddInfoForNonlocal, reinterpret_cast<void *>(Py_AddInfoForNonlocal));
    if (ov) {
      PyObject *r = CallOverride(ov, {name, ctx});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return AddInfoForNonlocal(self, name, ctx);
}
PyObject *Py_AddInfoForNonlocal(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "ctx", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_AddInfoForNonlocal", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_AddInfoForNonlocal(s, a[0], a[1], 1);
  return r;
}

PyObject *Py_SaveDerivedInfoDict(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// With no arguments besides the instance, the dispatch flag is the only choice left to the caller.
PyObject *V_SaveDerivedInfoDict(SS *self, int skip_dispatch) {
  if (!skip_dispatch) {
    PyObject *ov = tvb::FindOverride(reinterpret_cast<PyObject *>(self), &CSingleScopeSecondaryScannerType,
                                     kName_SaveDerivedInfoDict, reinterpret_cast<void *>(Py_SaveDerivedInfoDict));
    if (ov) {
      // Empty braces make a list of length 0, so the override runs with just the self it is bound
      // to. Vectorcall does not read the argument pointer when the count is 0.
      PyObject *r = CallOverride(ov, {});
      return r;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return SaveDerivedInfoDict(self);
}
PyObject *Py_SaveDerivedInfoDict(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  // The table registers this method with the same calling convention as the others, under which
  // CPython hands over whatever was passed. Unwanted arguments therefore have to be refused by
  // hand, and this comes before the slot call so that a wrong call stores nothing.
  if (tvb::NoArgs("_SaveDerivedInfoDict", nargs, kwnames) < 0) return nullptr;
  SS *s = reinterpret_cast<SS *>(self);
  PyObject *r = VT(s)->_SaveDerivedInfoDict(s, 1);
  return r;
}

}  // namespace

// METH_FASTCALL with METH_KEYWORDS tells CPython to call with the four parameters that the Py_
// functions declare; other flags would call them with the wrong signature. The name in a row must
// equal the string interned for that method, or overrides would be searched for under a name that
// subclasses do not use. CPython keeps pointers into this array, so it must outlive the type, and
// the all-null row at the end marks where reading stops.
PyMethodDef kSingleSecondaryMethods[] = {
    {"ExpandInfoPairList", TVB_FAST(Py_ExpandInfoPairList), METH_FASTCALL | METH_KEYWORDS,
     "Splits every ';'-joined info of a list of (name, info) pairs into items of the same name, in place."},
    {"_AddDerivedFor", TVB_FAST(Py_AddDerivedFor), METH_FASTCALL | METH_KEYWORDS,
     "Whether derived records may be written for a location."},
    {"_AddMethodToResolved", TVB_FAST(Py_AddMethodToResolved), METH_FASTCALL | METH_KEYWORDS,
     "Adds the functions and methods a name resolves to in a class scope to a set."},
    {"_GetCallables", TVB_FAST(Py_GetCallables), METH_FASTCALL | METH_KEYWORDS,
     "The callables of a fully scoped name, or None when resolution was cut short."},
    {"_CSingleScopeSecondaryScanner__DerivedInfo", TVB_FAST(Py_DerivedInfo), METH_FASTCALL | METH_KEYWORDS,
     "(derived record or None, existing record or None) for a target scope."},
    {"_FindNamedTupleClassName", TVB_FAST(Py_FindNamedTupleClassName), METH_FASTCALL | METH_KEYWORDS,
     "The class name of a named-tuple class hint, or None."},
    {"_ScanForSetAttr", TVB_FAST(Py_ScanForSetAttr), METH_FASTCALL | METH_KEYWORDS,
     "Handles an attribute assignment target; True when the item must be retried."},
    {"_AddDerivedInfoForName", TVB_FAST(Py_AddDerivedInfoForName), METH_FASTCALL | METH_KEYWORDS,
     "Adds info bytes for one name to a derived record."},
    {"_ResolveInThisScope", TVB_FAST(Py_ResolveInThisScope), METH_FASTCALL | METH_KEYWORDS,
     "Resolves an expression as written in the scanned scope: a set, or None."},
    {"_ScanSubscriptTarget", TVB_FAST(Py_ScanSubscriptTarget), METH_FASTCALL | METH_KEYWORDS,
     "Handles an item assignment target; True when the item must be retried."},
    {"_MethodWithTypeVariable", TVB_FAST(Py_MethodWithTypeVariable), METH_FASTCALL | METH_KEYWORDS,
     "Whether a value is a method with a parameter annotated by a type variable of its class."},
    {"_GetInfoBytesForResolvedArgText", TVB_FAST(Py_GetInfoBytesForResolvedArgText), METH_FASTCALL | METH_KEYWORDS,
     "Info bytes of one call-site argument text, or None."},
    {"_GetInfoBytesForReducedResolved", TVB_FAST(Py_GetInfoBytesForReducedResolved), METH_FASTCALL | METH_KEYWORDS,
     "Compound info bytes of a reduced resolved set, or None."},
    {"_GetArgInfoBytesList", TVB_FAST(Py_GetArgInfoBytesList), METH_FASTCALL | METH_KEYWORDS,
     "The info bytes (or None) of each argument of a called info."},
    {"_ScanCalledNameForArgsUsed", TVB_FAST(Py_ScanCalledNameForArgsUsed), METH_FASTCALL | METH_KEYWORDS,
     "Records the argument types of one call for its callables."},
    {"_AddInfoForUsedArgs", TVB_FAST(Py_AddInfoForUsedArgs), METH_FASTCALL | METH_KEYWORDS,
     "Writes argument entries into the derived records of the callables."},
    {"_ScanCalledName", TVB_FAST(Py_ScanCalledName), METH_FASTCALL | METH_KEYWORDS,
     "Handles a called item; True when the item must be retried."},
    {"_GetTypevarMethodList", TVB_FAST(Py_GetTypevarMethodList), METH_FASTCALL | METH_KEYWORDS,
     "The members of a set that are methods with type-variable parameters."},
    {"_AddInfoForSpecializedGenerics", TVB_FAST(Py_AddInfoForSpecializedGenerics), METH_FASTCALL | METH_KEYWORDS,
     "Records the specialised generic class of a called method's object; True when stopped early."},
    {"_GetDerivedListForCallables", TVB_FAST(Py_GetDerivedListForCallables), METH_FASTCALL | METH_KEYWORDS,
     "The derived list (triples) for a set of callables."},
    {"_ProcessSingleCalledTypevarMethod", TVB_FAST(Py_ProcessSingleCalledTypevarMethod), METH_FASTCALL | METH_KEYWORDS,
     "Binds the type variables of one method from one call; True when out of time."},
    {"_OneArgMatches", TVB_FAST(Py_OneArgMatches), METH_FASTCALL | METH_KEYWORDS,
     "Whether an argument's values fit a non-generic parameter's annotation."},
    {"_GetHintFromResolved", TVB_FAST(Py_GetHintFromResolved), METH_FASTCALL | METH_KEYWORDS,
     "The hint bytes of one argument's resolved values."},
    {"_PrefixInfoBytes", TVB_FAST(Py_PrefixInfoBytes), METH_FASTCALL | METH_KEYWORDS,
     "Info bytes prefixed so that they read right in the derived record's scope."},
    {"_AddInfoForGlobal", TVB_FAST(Py_AddInfoForGlobal), METH_FASTCALL | METH_KEYWORDS,
     "Adds a global name's facts to the module scope's derived record."},
    {"_AddInfoForNonlocal", TVB_FAST(Py_AddInfoForNonlocal), METH_FASTCALL | METH_KEYWORDS,
     "Adds a nonlocal name's facts to the owning function scope's derived record."},
    {"_SaveDerivedInfoDict", TVB_FAST(Py_SaveDerivedInfoDict), METH_FASTCALL | METH_KEYWORDS,
     "Stores the non-empty derived records with the info cache."},
    {nullptr, nullptr, 0, nullptr}};

// Prepares dispatch in two stages, names first and slots second. It returns 0, or -1 at the first
// name that cannot be interned. In that case no slot has been assigned yet, though names interned
// earlier keep their values, so the caller must treat the whole setup as failed.
int InitSecondaryTable() {
  // Assignment and test are one step, so a null name cannot go unnoticed here and turn up later in
  // an override lookup. The string is the Python attribute name, which for this method has no
  // leading underscore although most of the others have one.
  if (!(kName_ExpandInfoPairList = tvb::InternStatic("ExpandInfoPairList"))) return -1;
  if (!(kName_AddDerivedFor = tvb::InternStatic("_AddDerivedFor"))) return -1;
  if (!(kName_AddMethodToResolved = tvb::InternStatic("_AddMethodToResolved"))) return -1;
  if (!(kName_GetCallables = tvb::InternStatic("_GetCallables"))) return -1;
  // Written out in full because the rewriting of double-underscore names is done by Python's
  // compiler on source code and does not apply to strings made in C++. Looking up "__DerivedInfo"
  // would miss overrides of the listed method.
  if (!(kName_DerivedInfo = tvb::InternStatic("_CSingleScopeSecondaryScanner__DerivedInfo"))) return -1;
  if (!(kName_FindNamedTupleClassName = tvb::InternStatic("_FindNamedTupleClassName"))) return -1;
  if (!(kName_ScanForSetAttr = tvb::InternStatic("_ScanForSetAttr"))) return -1;
  if (!(kName_AddDerivedInfoForName = tvb::InternStatic("_AddDerivedInfoForName"))) return -1;
  if (!(kName_ResolveInThisScope = tvb::InternStatic("_ResolveInThisScope"))) return -1;
  if (!(kName_ScanSubscriptTarget = tvb::InternStatic("_ScanSubscriptTarget"))) return -1;
  if (!(kName_MethodWithTypeVariable = tvb::InternStatic("_MethodWithTypeVariable"))) return -1;
  if (!(kName_GetInfoBytesForResolvedArgText = tvb::InternStatic("_GetInfoBytesForResolvedArgText"))) return -1;
  if (!(kName_GetInfoBytesForReducedResolved = tvb::InternStatic("_GetInfoBytesForReducedResolved"))) return -1;
  if (!(kName_GetArgInfoBytesList = tvb::InternStatic("_GetArgInfoBytesList"))) return -1;
  if (!(kName_ScanCalledNameForArgsUsed = tvb::InternStatic("_ScanCalledNameForArgsUsed"))) return -1;
  if (!(kName_AddInfoForUsedArgs = tvb::InternStatic("_AddInfoForUsedArgs"))) return -1;
  if (!(kName_ScanCalledName = tvb::InternStatic("_ScanCalledName"))) return -1;
  if (!(kName_GetTypevarMethodList = tvb::InternStatic("_GetTypevarMethodList"))) return -1;
  if (!(kName_AddInfoForSpecializedGenerics = tvb::InternStatic("_AddInfoForSpecializedGenerics"))) return -1;
  if (!(kName_GetDerivedListForCallables = tvb::InternStatic("_GetDerivedListForCallables"))) return -1;
  if (!(kName_ProcessSingleCalledTypevarMethod = tvb::InternStatic("_ProcessSingleCalledTypevarMethod"))) return -1;
  if (!(kName_OneArgMatches = tvb::InternStatic("_OneArgMatches"))) return -1;
  if (!(kName_GetHintFromResolved = tvb::InternStatic("_GetHintFromResolved"))) return -1;
  if (!(kName_PrefixInfoBytes = tvb::InternStatic("_PrefixInfoBytes"))) return -1;
  if (!(kName_AddInfoForGlobal = tvb::InternStatic("_AddInfoForGlobal"))) return -1;
  if (!(kName_AddInfoForNonlocal = tvb::InternStatic("_AddInfoForNonlocal"))) return -1;
  if (!(kName_SaveDerivedInfoDict = tvb::InternStatic("_SaveDerivedInfoDict"))) return -1;
  // Nothing from here on can fail. By this point the names are ready, so a slot can look for
  // overrides as soon as it is set. The slot's type fixes the parameters of the V_ function, so a
  // differing list is a compile error, but two functions of the same type can be swapped without a
  // warning.
  gSingleSecondaryVtab.ExpandInfoPairList = V_ExpandInfoPairList;
  gSingleSecondaryVtab._AddDerivedFor = V_AddDerivedFor;
  gSingleSecondaryVtab._AddMethodToResolved = V_AddMethodToResolved;
  gSingleSecondaryVtab._GetCallables = V_GetCallables;
  // The C++ member keeps the short form with two underscores, since Python's rewriting does not
  // touch C++ names. Only the interned string and the method table carry the long form.
  gSingleSecondaryVtab.__DerivedInfo = V_DerivedInfo;
  gSingleSecondaryVtab._FindNamedTupleClassName = V_FindNamedTupleClassName;
  gSingleSecondaryVtab._ScanForSetAttr = V_ScanForSetAttr;
  gSingleSecondaryVtab._AddDerivedInfoForName = V_AddDerivedInfoForName;
  gSingleSecondaryVtab._ResolveInThisScope = V_ResolveInThisScope;
  gSingleSecondaryVtab._ScanSubscriptTarget = V_ScanSubscriptTarget;
  gSingleSecondaryVtab._MethodWithTypeVariable = V_MethodWithTypeVariable;
  gSingleSecondaryVtab._GetInfoBytesForResolvedArgText = V_GetInfoBytesForResolvedArgText;
  gSingleSecondaryVtab._GetInfoBytesForReducedResolved = V_GetInfoBytesForReducedResolved;
  gSingleSecondaryVtab._GetArgInfoBytesList = V_GetArgInfoBytesList;
  gSingleSecondaryVtab._ScanCalledNameForArgsUsed = V_ScanCalledNameForArgsUsed;
  gSingleSecondaryVtab._AddInfoForUsedArgs = V_AddInfoForUsedArgs;
  gSingleSecondaryVtab._ScanCalledName = V_ScanCalledName;
  gSingleSecondaryVtab._GetTypevarMethodList = V_GetTypevarMethodList;
  gSingleSecondaryVtab._AddInfoForSpecializedGenerics = V_AddInfoForSpecializedGenerics;
  gSingleSecondaryVtab._GetDerivedListForCallables = V_GetDerivedListForCallables;
  gSingleSecondaryVtab._ProcessSingleCalledTypevarMethod = V_ProcessSingleCalledTypevarMethod;
  gSingleSecondaryVtab._OneArgMatches = V_OneArgMatches;
  gSingleSecondaryVtab._GetHintFromResolved = V_GetHintFromResolved;
  gSingleSecondaryVtab._PrefixInfoBytes = V_PrefixInfoBytes;
  gSingleSecondaryVtab._AddInfoForGlobal = V_AddInfoForGlobal;
  gSingleSecondaryVtab._AddInfoForNonlocal = V_AddInfoForNonlocal;
  // A slot left out of this list would simply keep its earlier value, with no compile error to
  // point it out. A new method needs its name pointer, its Py_ and V_ functions, a table row, an
  // interned name and an assignment here.
  gSingleSecondaryVtab._SaveDerivedInfoDict = V_SaveDerivedInfoDict;
  return 0;
}

}  // namespace blockreader::impl
