// Line containment of a statement span, and the record of a class's instance
// scope assembled from the records of the class and of its methods.
#include "tervan/blockreader/br_internal.h"
#include "tervan/blockreader/primary_internal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace blockreader::impl {

namespace {

// Returns null in every case, so a function that yields an object can return the call directly,
// while the field readers below call it only for the exception it sets.
PyObject *AttrError(PyObject *o, const char *attr) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(o)->tp_name, attr);
  return nullptr;
}

PyObject *WrongArg(const char *arg, PyTypeObject *expected, PyObject *got) {
  PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %.200s, got %.200s)", arg,
               expected->tp_name, Py_TYPE(got)->tp_name);
  return nullptr;
}

// Subclasses of the record type pass and None does not, so callers that let None through test for
// it separately.
inline bool IsRecord(PyObject *o) { return PyObject_TypeCheck(o, g.bf.CBlockFactType); }

// The record's key, borrowed; `attr` names the key field the caller reads
// next (the AttributeError of a record without a key names it).
blockfact::CBlockFactKey *KeyOf(PyObject *rec, const char *attr) {
  // None must be turned away before the cast below, which reads a struct field straight out of the
  // object. Any other non-record has to be ruled out by the caller.
  if (rec == Py_None) {
    AttrError(rec, "key");
    return nullptr;
  }
  auto *k = reinterpret_cast<blockfact::CBlockFact *>(rec)->key;
  PyObject *ko = reinterpret_cast<PyObject *>(k);
  // A null key is reported as if it were None, so the message speaks of a NoneType object. The
  // type test guards the field reads that callers make through the returned pointer.
  if (!ko || ko == Py_None || !PyObject_TypeCheck(ko, g.bf.CBlockFactKeyType)) {
    AttrError(ko ? ko : Py_None, attr);
    return nullptr;
  }
  return k;
}

// A key field (borrowed); an uninitialised field reads as a missing attribute.
PyObject *KeyField(blockfact::CBlockFactKey *k, PyObject *field, const char *attr) {
  if (!field) AttrError(reinterpret_cast<PyObject *>(k), attr);
  return field;
}

// A record field (borrowed); null reads as a missing attribute.
PyObject *RecField(PyObject *rec, PyObject *field, const char *attr) {
  if (!field) AttrError(rec, attr);
  return field;
}

// Made on first use by SortKeyFunc and never released, so callers borrow it.
PyObject *gSortKeyFunc = nullptr;  // _MethodInfoSortKey as a callable

// Declared ahead because the method definition below needs its address, while the body calls
// MethodInfoSortKey further down.
PyObject *py_MethodInfoSortKey(PyObject *, PyObject *args, PyObject *kwargs);

constexpr const char kSortKeyDoc[] = "The scope name of a method record: method_info.key.for_scope.";
// Needs static storage, since the function object built from it in SortKeyFunc keeps a pointer to
// this definition.
PyMethodDef kSortKeyDef = {"_MethodInfoSortKey", reinterpret_cast<PyCFunction>(py_MethodInfoSortKey),
                           METH_VARARGS | METH_KEYWORDS, kSortKeyDoc};

// "__class__" of an instance scope: a set marker without position, then the
// hint Type[<class>] read in the scope that defines the class.
PyObject *ClassAttrValue(PyObject *cls_scope) {
  // For a class scope pkg.C the text is the typing symbol string followed by Type[pkg.C]. It
  // becomes UTF-8 next, to be appended to the hint prefix.
  PyObject *text = PyUnicode_FromFormat("%SType[%S]", *g.nf.kTypingModuleSymbolDotStr, cls_scope);
  if (!text) return nullptr;
  PyObject *utf8 = textkit::api.AsUtf8(text, 0, nullptr);
  Py_DECREF(text);
  if (!utf8) return nullptr;
  PyObject *hint = PyNumber_Add(*g.nf.kTypeHintPrefix, utf8);
  Py_DECREF(utf8);
  if (!hint) return nullptr;
  PyObject *parent = g.nf.ParentScopeName(cls_scope, 0);
  if (!parent) {
    Py_DECREF(hint);
    return nullptr;
  }
  PyObject *prefixed = g.nf.PrefixWithLocationAndScope(hint, Py_None, parent, 0);
  Py_DECREF(hint);
  Py_DECREF(parent);
  if (!prefixed) return nullptr;
  // The marker and its semicolon go in front of the hint that already carries its location and
  // scope, giving marker, semicolon, hint.
  PyObject *head = PyBytes_FromFormat("%s;", PyBytes_AS_STRING(*g.nf.kSetPrefix));
  if (!head) {
    Py_DECREF(prefixed);
    return nullptr;
  }
  PyObject *r = PyNumber_Add(head, prefixed);
  Py_DECREF(head);
  Py_DECREF(prefixed);
  return r;
}

// Adds (loc, scope) of a record's key -> its disk_mtime to `seen`.
int AddSeen(PyObject *seen, PyObject *rec) {
  blockfact::CBlockFactKey *k = KeyOf(rec, "for_loc");
  if (!k) return -1;
  // Each read runs only if the one before succeeded, so the exception names the first missing
  // field and the single null test on mtime covers all three.
  PyObject *loc = KeyField(k, k->for_loc, "for_loc");
  PyObject *scope = loc ? KeyField(k, k->for_scope, "for_scope") : nullptr;
  PyObject *mtime = scope ? RecField(rec, reinterpret_cast<blockfact::CBlockFact *>(rec)->disk_mtime, "disk_mtime")
                          : nullptr;
  if (!mtime) return -1;
  PyObject *pair = PyTuple_Pack(2, loc, scope);
  if (!pair) return -1;
  // A repeated (loc, scope) pair overwrites the earlier entry, so the record added last decides
  // the mtime. The dict takes its own references, hence the release of pair whatever the outcome.
  int rc = PyDict_SetItem(seen, pair, mtime);
  Py_DECREF(pair);
  return rc;
}

PyObject *SortKeyFunc() {
  if (!gSortKeyFunc) gSortKeyFunc = PyCFunction_NewEx(&kSortKeyDef, nullptr, g.module);
  return gSortKeyFunc;
}

}  // namespace

int LogicalContainsLineno(PyObject *logical, Py_ssize_t lineno) {
  if (!IsSpan(logical)) {
    if (logical == Py_None) {
      AttrError(logical, "fFirstLine");
    } else {
      WrongArg("logical", SpanType(), logical);
    }
    return -1;
  }
  auto *s = reinterpret_cast<CStmtSpan *>(logical);
  long long first = s->fFirstLine;
  return first <= lineno && lineno < first + static_cast<long long>(s->fLineCount) ? 1 : 0;
}

// The argument must be None or a record, because KeyOf casts it unchecked; the Python wrapper
// tests this beforehand.
PyObject *MethodInfoSortKey(PyObject *method_info) {
  blockfact::CBlockFactKey *k = KeyOf(method_info, "for_scope");
  if (!k) return nullptr;
  PyObject *scope = KeyField(k, k->for_scope, "for_scope");
  return scope ? NewRef(scope) : nullptr;
}

// The list.sort(key=_MethodInfoSortKey) of a list of method records whose
// scope names are all exact str, done in place without calling the key
// function through the interpreter: a stable sort by the same order. 1 when
// sorted, 0 when the list must be sorted by list.sort, -1 with an exception.
int SortByScopeInPlace(PyObject *list) {
  // A list subclass may define its own sort, so it is left to the caller's fallback, which looks
  // the method up by name.
  if (!PyList_CheckExact(list)) return 0;
  Py_ssize_t n = PyList_GET_SIZE(list);
  // Borrowing is enough here: the list keeps the records alive, and no Python code runs between
  // filling the rows and writing them back.
  std::vector<std::pair<PyObject *, PyObject *>> rows;  // (scope name, record), borrowed
  rows.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject *m = PyList_GET_ITEM(list, i);
    // Every return of 0 happens before the list is touched, so the fallback starts from the
    // original order and raises the proper error for a bad element.
    if (!IsRecord(m)) return 0;
    auto *key = reinterpret_cast<blockfact::CBlockFact *>(m)->key;
    PyObject *ko = reinterpret_cast<PyObject *>(key);
    if (!ko || ko == Py_None || !PyObject_TypeCheck(ko, g.bf.CBlockFactKeyType)) return 0;
    PyObject *scope = key->for_scope;
    // Only an exact str is sure to compare by its text; a subclass could bring its own ordering,
    // which list.sort would honour.
    if (!scope || !PyUnicode_CheckExact(scope)) return 0;
    rows.emplace_back(scope, m);
  }
  // Order is by code point, so "m.C.Z" comes before "m.C.a". Records with equal scope names keep
  // their relative order, as they do under list.sort.
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
    return PyUnicode_Compare(a.first, b.first) < 0;
  });
  // PyList_SET_ITEM neither releases the old item nor takes a reference to the new one. That
  // balances only because rows is a permutation of the list's own items; dropping or repeating a
  // row would corrupt reference counts.
  for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list, i, rows[static_cast<size_t>(i)].second);
  return 1;
}

// Works in stages: a key and bytes derived from the class make a fresh record, its "__class__"
// entry is set, the methods are sorted, everything is merged, and the seen dict is replaced. Once
// inst_name is owned, every failure leaves through done with result null.
PyObject *CreateClassInstInfo(PyObject *cls_info, PyObject *method_info_list, PyObject *scan_name) {
  if (cls_info == Py_None) return AttrError(cls_info, "for_scope");
  auto *cls = reinterpret_cast<blockfact::CBlockFact *>(cls_info);
  PyObject *cls_scope = RecField(cls_info, cls->for_scope, "for_scope");
  if (!cls_scope) return nullptr;
  PyObject *inst_name = g.nf.GetInstanceNameForClass(cls_scope, 0);
  if (!inst_name) return nullptr;
  if (!PyUnicode_Check(inst_name)) {
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(inst_name)->tp_name);
    Py_DECREF(inst_name);
    return nullptr;
  }
  // Declared before the first goto, as C++ forbids jumping past an initialisation into a
  // variable's scope. The braced blocks below confine their locals for the same reason.
  PyObject *record = nullptr, *result = nullptr, *cls_list = nullptr, *seen = nullptr;
  PyObject *key = nullptr, *ibytes = nullptr;
  {
    blockfact::CBlockFactKey *ck = KeyOf(cls_info, "for_loc");
    PyObject *loc = ck ? KeyField(ck, ck->for_loc, "for_loc") : nullptr;
    if (!loc) goto done;
    key = reinterpret_cast<PyObject *>(g.bf.BlockFactKey(loc, inst_name, scan_name, loc, inst_name, 0));
    if (!key) goto done;
  }
  {
    // A missing value becomes None, which cannot be sliced, so the lookup below raises TypeError
    // and no separate check is needed.
    PyObject *cls_ibytes = cls->scope_ibytes ? cls->scope_ibytes : Py_None;
    // The slice drops the first kPrefixLen bytes of the class's value, and the instance prefix is
    // put in their place. Were the length 2, a value of b"xyabc" would contribute b"abc".
    PyObject *start = PyLong_FromSsize_t(*g.nf.kPrefixLen);
    if (!start) goto done;
    PyObject *sl = PySlice_New(start, Py_None, Py_None);
    Py_DECREF(start);
    if (!sl) goto done;
    PyObject *tail = PyObject_GetItem(cls_ibytes, sl);
    Py_DECREF(sl);
    if (!tail) goto done;
    ibytes = PyNumber_Add(*g.nf.kInstancePrefix, tail);
    Py_DECREF(tail);
    if (!ibytes) goto done;
  }
  {
    PyObject *mtime = RecField(cls_info, cls->disk_mtime, "disk_mtime");
    if (!mtime) goto done;
    // The array only borrows; key and ibytes stay owned by this function until done. The class's
    // incomplete flag is carried over to the instance record.
    PyObject *args[4] = {key, ibytes, mtime, cls->incomplete ? Py_True : Py_False};
    record = PyObject_Vectorcall(reinterpret_cast<PyObject *>(g.bf.CBlockFactType), args, 4, nullptr);
    if (!record) goto done;
    // Calling a type can yield an object of another type, so the result is tested before it is
    // cast to the struct.
    if (!IsRecord(record)) {
      PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.bf.CBlockFactType->tp_name,
                   Py_TYPE(record)->tp_name);
      goto done;
    }
  }
  {
    auto *rec = reinterpret_cast<blockfact::CBlockFact *>(record);
    // An existing mapping is kept and added to; a dict is created only where the constructor left
    // null or None.
    if (!rec->inst_type_equivs || rec->inst_type_equivs == Py_None) {
      PyObject *d = PyDict_New();
      if (!d) goto done;
      Py_XSETREF(rec->inst_type_equivs, d);
    }
    PyObject *value = ClassAttrValue(cls_scope);
    if (!value) goto done;
    PyObject *name = tvb::InternStatic("__class__");
    // A failed name takes the same exit as a failed store. The mapping holds its own reference to
    // value, so ours is released either way, while name is not released here.
    int rc = name ? PyObject_SetItem(rec->inst_type_equivs, name, value) : -1;
    Py_DECREF(value);
    if (rc < 0) goto done;
  }
  // Method records in scope-name order, sorted in the caller's own list.
  {
    if (method_info_list == Py_None) {
      AttrError(method_info_list, "sort");
      goto done;
    }
    // Sorting comes before the merge so that the merge receives the methods in scope-name order. A
    // result of 0 leads to the general sort through the list's own method.
    int sorted = SortByScopeInPlace(method_info_list);
    if (sorted < 0) goto done;
    if (!sorted) {
      PyObject *fn = SortKeyFunc();
      if (!fn) goto done;
      PyObject *sort = PyObject_GetAttrString(method_info_list, "sort");
      if (!sort) goto done;
      PyObject *kw = Py_BuildValue("{sO}", "key", fn);
      PyObject *noargs = kw ? PyTuple_New(0) : nullptr;
      PyObject *r = noargs ? PyObject_Call(sort, noargs, kw) : nullptr;
      Py_XDECREF(noargs);
      Py_XDECREF(kw);
      Py_DECREF(sort);
      if (!r) goto done;
      Py_DECREF(r);
    }
  }
  {
    cls_list = PyList_New(1);
    if (!cls_list) goto done;
    // PyList_SET_ITEM takes over the reference it is given, so the borrowed cls_info needs a new
    // one.
    PyList_SET_ITEM(cls_list, 0, NewRef(cls_info));
    // From here result is an owned reference that done returns as it stands, so each later failure
    // must clear it first.
    result = g.bf.MergeBlockFactSeq(reinterpret_cast<blockfact::CBlockFact *>(record), cls_list, method_info_list, 0);
    if (!result) goto done;
    if (!IsRecord(result)) {
      PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", g.bf.CBlockFactType->tp_name,
                   Py_TYPE(result)->tp_name);
      Py_CLEAR(result);
      goto done;
    }
  }
  {
    seen = PyDict_New();
    if (!seen || AddSeen(seen, cls_info) < 0) {
      Py_CLEAR(result);
      goto done;
    }
    PyObject *methods = PySequence_Fast(method_info_list, "method_info_list must be a sequence");
    if (!methods) {
      Py_CLEAR(result);
      goto done;
    }
    // For a list, PySequence_Fast returns the same object, so the size is read afresh on each
    // pass.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(methods); i++) {
      PyObject *m = PySequence_Fast_GET_ITEM(methods, i);
      // None passes this test on purpose of the error type: AddSeen then raises AttributeError for
      // "key" instead of TypeError.
      if (m != Py_None && !IsRecord(m)) {
        WrongArg("method_info", g.bf.CBlockFactType, m);
        break;
      }
      if (AddSeen(seen, m) < 0) break;
    }
    Py_DECREF(methods);
    // Both breaks above leave an exception set, and this test tells them from a loop that ran to
    // its end, after methods has been released.
    if (PyErr_Occurred()) {
      Py_CLEAR(result);
      goto done;
    }
    // Whatever dict the merge left is replaced by one listing just the class and its methods. The
    // extra reference is needed because done releases seen as well.
    Py_XSETREF(reinterpret_cast<blockfact::CBlockFact *>(result)->scope_seen_dict, NewRef(seen));
  }
// Success passes through here too; result is the one reference handed to the caller.
done:
  Py_XDECREF(seen);
  Py_XDECREF(cls_list);
  Py_XDECREF(ibytes);
  Py_XDECREF(key);
  Py_XDECREF(record);
  Py_DECREF(inst_name);
  return result;
}

namespace {

PyObject *py_MethodInfoSortKey(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *kw[] = {"method_info", nullptr};
  PyObject *method_info;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_MethodInfoSortKey", const_cast<char **>(kw), &method_info))
    return nullptr;
  if (method_info != Py_None && !IsRecord(method_info))
    return WrongArg("method_info", g.bf.CBlockFactType, method_info);
  return MethodInfoSortKey(method_info);
}

PyObject *py_CreateClassInstInfo(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *kw[] = {"cls_info", "method_info_list", "scan_name", nullptr};
  PyObject *cls_info, *method_info_list, *scan_name;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:CreateClassInstInfo", const_cast<char **>(kw), &cls_info,
                                   &method_info_list, &scan_name))
    return nullptr;
  if (cls_info != Py_None && !IsRecord(cls_info)) return WrongArg("cls_info", g.bf.CBlockFactType, cls_info);
  // List subclasses are accepted and sorted by the fallback. None is let through and raises
  // AttributeError for "sort" only after the instance record has been built.
  if (method_info_list != Py_None && !PyList_Check(method_info_list))
    return WrongArg("method_info_list", &PyList_Type, method_info_list);
  return CreateClassInstInfo(cls_info, method_info_list, scan_name);
}

PyObject *py_LogicalContainsLineno(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "LogicalContainsLineno() takes exactly 2 positional arguments (%zd given)", nargs);
    return nullptr;
  }
  Py_ssize_t lineno = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
  // -1 is also a valid converted number, so only a pending exception marks failure. An integer too
  // large for Py_ssize_t raises OverflowError instead of being clipped.
  if (lineno == -1 && PyErr_Occurred()) return nullptr;
  int r = LogicalContainsLineno(args[0], lineno);
  if (r < 0) return nullptr;
  return PyBool_FromLong(r);
}

}  // namespace

// Holds a copy of kSortKeyDef, so the module function and the sort key share one implementation;
// the definition must stay above this table to be initialised first.
PyMethodDef kInstInfoFunctions[] = {
    {"CreateClassInstInfo", reinterpret_cast<PyCFunction>(py_CreateClassInstInfo), METH_VARARGS | METH_KEYWORDS,
     "The record of a class's instance scope, built from the class record and its methods' records\n"
     "(the method list is sorted in place by scope name)."},
    kSortKeyDef,
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef kLinenoFunctions[] = {
    {"LogicalContainsLineno", reinterpret_cast<PyCFunction>(py_LogicalContainsLineno), METH_FASTCALL,
     "Whether a statement span covers the given line number."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace blockreader::impl
