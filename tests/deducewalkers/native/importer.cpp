// Test-only module: binds tervan.deducewalkers as every native importer does
// (deducewalkers::Bind from the shared declarations), reads the end value
// through the export table and calls the iterators' native slots by index.
#include "tervan/deducewalkers/deducewalkers_api.h"

namespace {

deducewalkers::Imports gDw;
// Set only after Bind succeeds, so a failed bind is tried again on the next call instead of
// leaving a half-filled table in use.
bool gBound = false;

int EnsureBound() {
  if (gBound) return 0;
  if (deducewalkers::Bind(&gDw, tvb::SizeCheck::Error) < 0) return -1;
  gBound = true;
  return 0;
}

PyObject *Exhausted(PyObject *, PyObject *) {
  if (EnsureBound() < 0) return nullptr;
  // The table holds the variable's address, so the value is read afresh on each call. The caller
  // owns what it gets, hence the new reference.
  return Py_NewRef(*gDw.kExhaustedIterValue);
}

// For slots where -2 may mean failure: it counts as an error only while an exception is pending. A
// plain -2, like -1, reaches Python as an ordinary integer.
PyObject *IntResult(long v) {
  if (v == -2 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(v);
}

// Slot(obj, index, *args): calls native slot `index` of an iterator.
PyObject *Slot(PyObject *, PyObject *args) {
  if (EnsureBound() < 0) return nullptr;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 2) {
    PyErr_SetString(PyExc_TypeError, "Slot(obj, index, *args)");
    return nullptr;
  }
  PyObject *o = PyTuple_GET_ITEM(args, 0);
  long i = PyLong_AsLong(PyTuple_GET_ITEM(args, 1));
  // An index of -1 without an exception is a real argument. It matches no case and ends in the
  // ValueError at the bottom.
  if (i == -1 && PyErr_Occurred()) return nullptr;
  // Borrowed pointers into the args tuple, which outlives the call. Slot(it, 9, 3, 7) has n = 4,
  // so na = 2, a[0] is 3 and a[1] is 7.
  PyObject *const *a = &PySequence_Fast_ITEMS(args)[2];
  Py_ssize_t na = n - 2;
  // The object's type picks the table, and one index means different things in each: 5 is
  // GetCurrentInfoBytes here but GetNext for the two other iterators.
  if (PyObject_TypeCheck(o, gDw.CInfoBytesIterType)) {
    auto *it = reinterpret_cast<deducewalkers::CInfoBytesIter *>(o);
    auto *vt = it->vtab;
    switch (i) {
      case 0: return vt->Done(it, 0);
      case 1:
        // A wrong argument count leaves the switch and falls through to the shared ValueError, so
        // a[] is never read past its end.
        if (na != 6) break;
        return vt->_Init(it, a[0], a[1], a[2], a[3], a[4], a[5], 0);
      case 2: return vt->GetNext(it, 0);
      case 3: return vt->GetCurrentLocation(it, 0);
      case 4: return vt->GetCurrentScope(it, 0);
      case 5: return vt->GetCurrentInfoBytes(it, 0);
      case 6: {
        // A char result has no value set aside for failure, so the exception state is the only
        // test. The unsigned cast below keeps high bytes positive where char is signed: 0xE9 gives
        // 233, not -23.
        char k = vt->GetCurrentKind(it, 0);
        if (PyErr_Occurred()) return nullptr;
        return PyLong_FromLong(static_cast<unsigned char>(k));
      }
      case 7: return IntResult(vt->AdvanceToNext(it, 0));
      case 8: return vt->_ProcessSingleInfoBytesStart(it, 0);
      case 9:
        if (na != 2) break;
        return vt->_GetLocFromBytes(it, PyLong_AsSsize_t(a[0]), PyLong_AsSsize_t(a[1]), 0);
      case 10:
        if (na != 1) break;
        return IntResult(static_cast<long>(vt->_FindStringLiteralEnd(it, PyLong_AsSsize_t(a[0]), 0)));
    }
  } else if (PyObject_TypeCheck(o, gDw.CSingleResolvedIterType)) {
    auto *it = reinterpret_cast<deducewalkers::CSingleResolvedIter *>(o);
    switch (i) {
      case 0: return it->vtab->Done(it, 0);
      case 5: return it->vtab->GetNext(it, 0);
    }
  } else if (PyObject_TypeCheck(o, gDw.CBlockFactIterType)) {
    auto *it = reinterpret_cast<deducewalkers::CBlockFactIter *>(o);
    switch (i) {
      case 0: return it->vtab->Done(it, 0);
      case 5: return it->vtab->GetNext(it, 0);
      case 9:
        if (na != 3) break;
        return it->vtab->_FetchScope(it, a[0], a[1], PyObject_IsTrue(a[2]), 0);
    }
  }
  // Reached for an unknown index, a wrong argument count or an object of none of the three types.
  PyErr_Format(PyExc_ValueError, "no slot %ld with %zd arguments for %.200s", i, na, Py_TYPE(o)->tp_name);
  return nullptr;
}

// InfoBytes(compound, loc, scope, engine, ctx[, prefix_filter]) through the
// bound factory.
PyObject *InfoBytes(PyObject *, PyObject *args) {
  if (EnsureBound() < 0) return nullptr;
  PyObject *c, *l, *s, *e, *x, *f = nullptr;
  if (!PyArg_ParseTuple(args, "OOOOO|O", &c, &l, &s, &e, &x, &f)) return nullptr;
  // The record lives on this stack frame and is passed only when a sixth argument came in;
  // otherwise the factory gets a null record, not a record holding null.
  deducewalkers::PrefixFilterOpt opt{1, f};
  return gDw.InfoBytesIter(c, l, s, e, x, 0, f ? &opt : nullptr);
}

// Layout(block_fact_iter): flags read through the shared layout.
PyObject *Layout(PyObject *, PyObject *o) {
  if (EnsureBound() < 0) return nullptr;
  if (!PyObject_TypeCheck(o, gDw.CBlockFactIterType)) {
    PyErr_SetString(PyExc_TypeError, "expected a CBlockFactIter");
    return nullptr;
  }
  auto *it = reinterpret_cast<deducewalkers::CBlockFactIter *>(o);
  return Py_BuildValue("(OOii)", it->fLeafScope, it->fCurrBlockFact, it->fCurrIncludeNames,
                       it->fCurrIncludeTypeParams);
}

PyMethodDef kMethods[] = {
    {"Exhausted", Exhausted, METH_NOARGS, nullptr},
    {"Slot", Slot, METH_VARARGS, nullptr},
    {"InfoBytes", InfoBytes, METH_VARARGS, nullptr},
    {"Layout", Layout, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_dwimporter", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__dwimporter(void) { return PyModule_Create(&kDef); }
