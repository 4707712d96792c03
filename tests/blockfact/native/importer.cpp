// Test-only module: binds tervan.blockfact as every native importer does
// (blockfact::Bind from the shared declarations) and calls the slots that
// only native code can reach.
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/octetpad/octetpad_api.h"

namespace {

// Zero-initialised shared binding table. Its BlockFactKey entry doubles as the "already bound"
// flag, so the other helpers go through NeedBound before they read any type or function pointer
// from here.
blockfact::Imports gBf;

// Runs the bind on every call, then reports what it filled in. The "O" format takes new references
// for the dict, so the table's own pointers are left as they were. kEmptyFrozenset is dereferenced
// because the table holds the address of a variable and not the object itself.
PyObject *Bound(PyObject *, PyObject *) {
  if (blockfact::Bind(&gBf, tvb::SizeCheck::Error) < 0) return nullptr;
  return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O}", "CBlockFactKey", gBf.CBlockFactKeyType, "CBlockFact",
                       gBf.CBlockFactType, "CScopeDependantCache", gBf.CScopeDependantCacheType, "CInfoCache",
                       gBf.CInfoCacheType, "kEmptyFrozenset", *gBf.kEmptyFrozenset);
}

// Binds on first use by calling Bound and throwing its dict away; later calls return at once.
// Gives 0 when the table is ready and -1 when binding or building the dict failed.
int NeedBound() {
  if (gBf.BlockFactKey) return 0;
  PyObject *r = Bound(nullptr, nullptr);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

PyObject *MakeKey(PyObject *, PyObject *args) {
  PyObject *a[5];
  if (NeedBound() < 0 || !PyArg_ParseTuple(args, "OOOOO", &a[0], &a[1], &a[2], &a[3], &a[4])) return nullptr;
  // The result is passed on as the caller's reference; a null from the factory goes straight back
  // to Python as a failure.
  return reinterpret_cast<PyObject *>(gBf.BlockFactKey(a[0], a[1], a[2], a[3], a[4], 0));
}

PyObject *MergeSeq(PyObject *, PyObject *args) {
  PyObject *p, *o, *i;
  // NeedBound has to stay on the left of ||. The type that "O!" checks against is read from the
  // table, and short-circuiting delays that read until binding has succeeded.
  if (NeedBound() < 0 || !PyArg_ParseTuple(args, "O!OO", gBf.CBlockFactType, &p, &o, &i)) return nullptr;
  return gBf.MergeBlockFactSeq(reinterpret_cast<blockfact::CBlockFact *>(p), o, i, 0);
}

// Checked downcast used by the record helpers. It accepts subclasses of CBlockFact, hands back a
// borrowed pointer that lives as long as the argument does, and returns null when binding fails or
// the type is wrong.
blockfact::CBlockFact *Rec(PyObject *o) {
  if (NeedBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gBf.CBlockFactType)) {
    PyErr_SetString(PyExc_TypeError, "CBlockFact expected");
    return nullptr;
  }
  return reinterpret_cast<blockfact::CBlockFact *>(o);
}

PyObject *InfoBytes(PyObject *, PyObject *args) {
  PyObject *r, *name, *dflt;
  int inst;
  // Plain "O" is enough for the record here because Rec does both the binding and the type check
  // afterwards. "p" turns any object into 0 or 1 by truth value, so inst need not be a bool.
  if (!PyArg_ParseTuple(args, "OOOp", &r, &name, &dflt, &inst)) return nullptr;
  blockfact::CBlockFact *rec = Rec(r);
  if (!rec) return nullptr;
  return blockfact::GetInfoBytes(rec, name, dflt, inst);
}

PyObject *MergeTypeEquivs(PyObject *, PyObject *args) {
  PyObject *r, *m, *d, *s;
  if (!PyArg_ParseTuple(args, "OOOO", &r, &m, &d, &s)) return nullptr;
  // A single null test covers both records. If r is rejected, rec is null, Rec(m) is not run and
  // other becomes null too, so the first error is the one that gets reported.
  blockfact::CBlockFact *rec = Rec(r), *other = rec ? Rec(m) : nullptr;
  if (!other) return nullptr;
  // Goes through the record's own table, so a subclass that installs another table gets its own
  // slot called.
  return rec->vtab->__MergeTypeEquivs(rec, other, d, s);
}

// The serializer's native-only slots. `op` names the slot.
PyObject *Ser(PyObject *, PyObject *args) {
  PyObject *s;
  const char *op;
  // Omitted arguments stay null. Which of the four are needed depends on op: Clear and Buffer use
  // none, WriteStr takes x, ReadBlockFact takes all four.
  PyObject *x = nullptr, *y = nullptr, *z = nullptr, *w = nullptr;
  if (!PyArg_ParseTuple(args, "Os|OOOO", &s, &op, &x, &y, &z, &w)) return nullptr;
  // Matches the full type name exactly and so needs no binding. A subclass under another name is
  // refused, unlike in the helpers that use PyObject_TypeCheck.
  if (strcmp(Py_TYPE(s)->tp_name, "tervan.blockfact.CBlockFactSerializer") != 0) {
    PyErr_SetString(PyExc_TypeError, "CBlockFactSerializer expected");
    return nullptr;
  }
  auto *ser = reinterpret_cast<blockfact::CBlockFactSerializer *>(s);
  if (!strcmp(op, "Clear")) return ser->vtab->Clear(ser);
  if (!strcmp(op, "WriteStr")) return ser->vtab->WriteStr(ser, x);
  if (!strcmp(op, "GetTokenIndex")) {
    // This slot returns a C int, with negatives reserved for failure. An index of 0 is valid and
    // comes back as Python 0.
    int i = ser->vtab->GetTokenIndex(ser, x);
    if (i < 0) return nullptr;
    return PyLong_FromLong(i);
  }
  if (!strcmp(op, "WriteStrDict")) return ser->vtab->WriteStrDict(ser, x);
  if (!strcmp(op, "ReadBlockFact")) {
    double mt = PyFloat_AsDouble(y);
    // PyFloat_AsDouble returns -1.0 both for a failed conversion and for a real -1.0, so only a
    // pending exception tells them apart. Passing -1.0 as y therefore reaches the slot.
    if (mt == -1.0 && PyErr_Occurred()) return nullptr;
    return ser->vtab->ReadBlockFact(ser, x, mt, PyObject_IsTrue(z), w);
  }
  if (!strcmp(op, "Buffer")) {
    // Reads the pad's memory by layout. The bytes object is a copy of exactly fLength bytes, so
    // zero bytes inside are kept and later writes to the serializer do not change a result already
    // returned.
    auto *pad = reinterpret_cast<octetpad::CWritableOctetPad *>(ser->fWriteBuffer);
    return PyBytes_FromStringAndSize(pad->fBuffer, static_cast<Py_ssize_t>(pad->fLength));
  }
  // The unknown slot name itself becomes the exception message.
  PyErr_SetString(PyExc_ValueError, op);
  return nullptr;
}

// The scope-dependent cache's native-only slots.
PyObject *Cache(PyObject *, PyObject *args) {
  PyObject *c;
  const char *op;
  PyObject *x = nullptr, *y = nullptr, *z = nullptr;
  if (NeedBound() < 0 || !PyArg_ParseTuple(args, "O!s|OOO", gBf.CScopeDependantCacheType, &c, &op, &x, &y, &z))
    return nullptr;
  auto *dc = reinterpret_cast<blockfact::CScopeDependantCache *>(c);
  if (!strcmp(op, "ScheduleIdleTrim")) return dc->vtab->__ScheduleIdleTrim(dc);
  if (!strcmp(op, "InvalidateSingleScopeKey")) return dc->vtab->__InvalidateSingleScopeKey(dc, x, y, z);
  if (!strcmp(op, "ScopeKeysDifferenceUpdate")) return dc->vtab->_ScopeKeysDifferenceUpdate(dc, x, y);
  if (!strcmp(op, "DiscardKeysFromKeysForLoc")) return dc->vtab->__DiscardKeysFromKeysForLoc(dc, x, y);
  if (!strcmp(op, "AssertValid")) {
    // This slot signals failure by a negative int, so success has to be turned into None here.
    // AssertValidImpl below already returns an object and is passed through.
    if (dc->vtab->_AssertValid(dc) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  if (!strcmp(op, "AssertValidImpl")) return dc->vtab->_AssertValidImpl(dc);
  if (!strcmp(op, "Lookup")) return blockfact::LookupInCache(dc, x);
  if (!strcmp(op, "Fields")) {
    // Order: name, trim count, modified, validity-check flag, idle-trim tag. The trim count is
    // cast because "i" reads exactly an int from the variable arguments.
    return Py_BuildValue("(OiiiO)", dc->fName, (int)dc->_fTrimCount, dc->fModified, dc->_fEnableValidityChecks,
                         dc->__fIdleTrimTag);
  }
  PyErr_SetString(PyExc_ValueError, op);
  return nullptr;
}

// CInfoCache slots 3-10 through the table, optional arguments left out.
PyObject *InfoCache(PyObject *, PyObject *args) {
  PyObject *o;
  const char *op;
  PyObject *x = nullptr, *y = nullptr, *z = nullptr, *w = nullptr;
  if (NeedBound() < 0 || !PyArg_ParseTuple(args, "O!s|OOOO", gBf.CInfoCacheType, &o, &op, &x, &y, &z, &w))
    return nullptr;
  auto *ic = reinterpret_cast<blockfact::CInfoCache *>(o);
  // Fetches the table from the object, so each call below runs the slot belonging to that cache's
  // actual class.
  blockfact::CInfoCache_vtab *v = blockfact::InfoCacheVtab(ic);
  if (!strcmp(op, "GetDiskMTime")) {
    double d = v->GetDiskMTime(ic, x, 0);
    // The failure marker here is -2.0, and only together with a pending exception. Any other
    // value, -1.0 included, is returned as an ordinary float.
    if (d == -2.0 && PyErr_Occurred()) return nullptr;
    return PyFloat_FromDouble(d);
  }
  if (!strcmp(op, "AddBlockFact")) {
    int r = v->AddBlockFact(ic, x, 0, nullptr);
    if (r < 0) return nullptr;
    return PyLong_FromLong(r);
  }
  if (!strcmp(op, "AddBlockFactListForSingleScan")) {
    // Same convention as AddBlockFact: a negative int is a failure and anything else is returned
    // as a Python int.
    int r = v->AddBlockFactListForSingleScan(ic, x, y, z, w, 0, nullptr);
    if (r < 0) return nullptr;
    return PyLong_FromLong(r);
  }
  if (!strcmp(op, "GetDiskModTimeUsed")) return v->GetDiskModTimeUsed(ic, x, 0, nullptr);
  if (!strcmp(op, "GetBlockFact")) return v->GetBlockFact(ic, x, y, 0, nullptr);
  if (!strcmp(op, "WriteToDatabase")) return v->WriteToDatabase(ic, 0, nullptr);
  if (!strcmp(op, "FinishedWithScans")) return v->FinishedWithScans(ic, x, y, z, 0);
  if (!strcmp(op, "Trim")) return v->Trim(ic, 0);
  PyErr_SetString(PyExc_ValueError, op);
  return nullptr;
}

// Sets fields of a per-file entry that Python cannot assign.
PyObject *SetPerFile(PyObject *, PyObject *args, PyObject *kwds) {
  static const char *kw[] = {"entry", "clear_db", "disk_mtime", "all_db_scope_names", "fDatabaseChanged", nullptr};
  PyObject *e;
  // Each default marks "not given": -1 for the two ints, -1000.0 for the time, null for the names.
  // So clear_db=0 writes 0, while clear_db=-1 leaves the field as it is.
  int clear_db = -1, changed = -1;
  double mt = -1000.0;
  PyObject *names = nullptr;
  // The "$" makes everything after entry keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$idOi", const_cast<char **>(kw), &e, &clear_db, &mt, &names,
                                   &changed))
    return nullptr;
  if (strcmp(Py_TYPE(e)->tp_name, "tervan.blockfact._CPerFileEntry") != 0) {
    PyErr_SetString(PyExc_TypeError, "_CPerFileEntry expected");
    return nullptr;
  }
  auto *pf = reinterpret_cast<blockfact::_CPerFileEntry *>(e);
  if (clear_db >= 0) pf->clear_db = clear_db;
  if (changed >= 0) pf->fDatabaseChanged = changed;
  if (mt != -1000.0) pf->disk_mtime = mt;
  if (names) {
    // The parsed argument is borrowed but the field owns its value, so a reference is taken first.
    // Py_SETREF then stores the new pointer before releasing the old one, so code run by that
    // release sees the new value.
    Py_INCREF(names);
    Py_SETREF(pf->all_db_scope_names, names);
  }
  Py_RETURN_NONE;
}

// The cross-file data's native-only slots. `op` names the slot.
PyObject *Cross(PyObject *, PyObject *args) {
  PyObject *o;
  const char *op;
  // Unlike in the helpers above, omitted arguments default to None, so the slots receive None and
  // not null.
  PyObject *x = Py_None, *y = Py_None, *z = Py_None;
  if (!PyArg_ParseTuple(args, "Os|OOO", &o, &op, &x, &y, &z)) return nullptr;
  if (strcmp(Py_TYPE(o)->tp_name, "tervan.blockfact._CCrossFileData") != 0) {
    PyErr_SetString(PyExc_TypeError, "_CCrossFileData expected");
    return nullptr;
  }
  auto *c = reinterpret_cast<blockfact::_CCrossFileData *>(o);
  // The table pointer is stored in the base part of the object and has to be cast to the derived
  // table type before the added slots can be reached.
  auto *v = reinterpret_cast<blockfact::_CCrossFileData_vtab *>(c->base.vtab);
  // The leading 2 matches the two option values that follow. Both are always handed over, as None
  // when the caller left them out.
  blockfact::_CCrossFileData_ScopesScans_opt ss{2, y, z};
  if (!strcmp(op, "AddInfoKey")) return v->AddInfoKey(c, x);
  if (!strcmp(op, "RemoveInfoKey")) return v->RemoveInfoKey(c, x);
  if (!strcmp(op, "RemoveInfoKeySet")) return v->RemoveInfoKeySet(c, x);
  if (!strcmp(op, "AddNeedsScanInfoKey")) {
    blockfact::_CCrossFileData_AddNeedsScan_opt e{1, PyObject_IsTrue(y)};
    // None for y means the option is left out altogether, by a null pointer. An explicit False is
    // different: it passes e as {1, 0}.
    int r = v->AddNeedsScanInfoKey(c, x, y == Py_None ? nullptr : &e);
    if (r < 0) return nullptr;
    return PyLong_FromLong(r);
  }
  if (!strcmp(op, "AddNeedsScanInfoKeySet")) return v->AddNeedsScanInfoKeySet(c, x);
  if (!strcmp(op, "RemoveNeedsScanInfoKey")) return v->RemoveNeedsScanInfoKey(c, x);
  if (!strcmp(op, "RemoveNeedsScanInfoKeySet")) return v->RemoveNeedsScanInfoKeySet(c, x);
  if (!strcmp(op, "InvalidateForScannedLoc")) {
    blockfact::_CCrossFileData_Scopes_opt so{1, y};
    return v->InvalidateForScannedLoc(c, x, &so);
  }
  if (!strcmp(op, "GetInfoKeysByForLoc")) return v->GetInfoKeysByForLoc(c, x, &ss);
  if (!strcmp(op, "GetForLocDict")) return v->GetForLocDict(c, x);
  if (!strcmp(op, "GetScannedLocInfoKeys")) return v->GetScannedLocInfoKeys(c, x, &ss);
  if (!strcmp(op, "GetScannedLocNeedsScanInfoKeys")) return v->GetScannedLocNeedsScanInfoKeys(c, x, &ss);
  if (!strcmp(op, "GetForLocNeedsScanInfoKeys")) return v->GetForLocNeedsScanInfoKeys(c, x, &ss);
  if (!strcmp(op, "InfoKeyCount")) {
    // Counts within the object's own _fInfoKeysByForLoc. The result is 64-bit, hence
    // PyLong_FromLongLong, and a negative count means failure.
    int64_t n = v->_GetInfoKeyCount(c, c->_fInfoKeysByForLoc, x, &ss);
    if (n < 0) return nullptr;
    return PyLong_FromLongLong(n);
  }
  if (!strcmp(op, "UpdateExistingSourceInfo")) return v->UpdateExistingSourceInfo(c, x, y);
  if (!strcmp(op, "LookupExistingSourceInfo")) return v->LookupExistingSourceInfo(c, x);
  if (!strcmp(op, "GetDependentScanKeys")) return v->GetDependentScanKeys(c, x, y);
  PyErr_SetString(PyExc_ValueError, op);
  return nullptr;
}

// Flags must agree with each function's parameters. SetPerFile takes a third one for keywords, so
// it needs METH_KEYWORDS and a cast through a generic function pointer.
PyMethodDef kMethods[] = {
    {"cross", Cross, METH_VARARGS, nullptr},
    {"set_per_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetPerFile)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"bound", Bound, METH_NOARGS, nullptr},
    {"make_key", MakeKey, METH_VARARGS, nullptr},
    {"merge_seq", MergeSeq, METH_VARARGS, nullptr},
    {"info_bytes", InfoBytes, METH_VARARGS, nullptr},
    {"merge_type_equivs", MergeTypeEquivs, METH_VARARGS, nullptr},
    {"ser", Ser, METH_VARARGS, nullptr},
    {"cache", Cache, METH_VARARGS, nullptr},
    {"info_cache", InfoCache, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Size -1 says the module keeps its state in C globals, here gBf, and so does not support being
// loaded separately per sub-interpreter.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_bfimporter", nullptr, -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The name must be PyInit_ plus the module name in kDef. Default visibility keeps the symbol
// exported even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__bfimporter() { return PyModule_Create(&kDef); }
