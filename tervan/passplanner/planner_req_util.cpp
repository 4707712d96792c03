// Helpers of the planner's request, scan and hand-off operations.
#include "tervan/passplanner/planner_req_util.h"

namespace passplanner {
namespace req {

// Gives 0 without calling anything when the log is null, None, or a CLogger whose output file is
// None. Any other object in fLog is called, so a non-CLogger log gets every message. The call's
// result is dropped; -1 means the call raised.
int LogN(CPassPlanner *self, PyObject *text, std::initializer_list<PyObject *> args) {
  PyObject *lg = self->fLog;
  if (!lg || lg == Py_None) return 0;
  if (PyObject_TypeCheck(lg, quickreach::api.CLoggerType) &&
      reinterpret_cast<quickreach::CLogger *>(lg)->fOutputFile == Py_None)
    return 0;
  // One slot goes to the text, so args may hold at most seven items.
  PyObject *stack[8];
  size_t n = 0;
  stack[n++] = text;
  for (PyObject *a : args) stack[n++] = a;
  // The logger may run Python code that replaces fLog, so it is held for the length of the call.
  Py_INCREF(lg);
  PyObject *r = PyObject_Vectorcall(lg, stack, n, nullptr);
  Py_DECREF(lg);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int Unpack(PyObject *seq, PyObject **out, Py_ssize_t n) {
  // Null slots first, so that the cleanup at the end can clear all n of them however many were
  // filled.
  for (Py_ssize_t i = 0; i < n; i++) out[i] = nullptr;
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    Py_ssize_t len = PySequence_Fast_GET_SIZE(seq);
    if (len != n) {
      if (len < n)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, len);
      else
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      return -1;
    }
    // Reached only with the length matched, so this path either fills every slot or leaves all of
    // them null.
    for (Py_ssize_t i = 0; i < n; i++) out[i] = NewRef(PySequence_Fast_GET_ITEM(seq, i));
    return 0;
  }
  PyObject *it = PyObject_GetIter(seq);
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq)->tp_name);
    }
    return -1;
  }
  Py_ssize_t got = 0;
  for (; got < n; got++) {
    PyObject *v = PyIter_Next(it);
    if (!v) break;
    out[got] = v;
  }
  int rc = 0;
  // PyIter_Next returns null both at the end and on an error, so the error is ruled out before a
  // short count is reported.
  if (PyErr_Occurred()) {
    rc = -1;
  } else if (got < n) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
    rc = -1;
  } else {
    // One item more is requested to detect a surplus. With n = 3 and a generator of four items,
    // got reaches 3, extra is the fourth, and the three items already stored are released below.
    PyObject *extra = PyIter_Next(it);
    if (extra) {
      Py_DECREF(extra);
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      rc = -1;
    } else if (PyErr_Occurred()) {
      rc = -1;
    }
  }
  Py_DECREF(it);
  if (rc < 0)
    for (Py_ssize_t i = 0; i < n; i++) Py_CLEAR(out[i]);
  return rc;
}

PyObject *MgrAttr(CPassPlanner *self, PyObject *name) {
  PyObject *mgr = self->fAnaMgr;
  Py_INCREF(mgr);
  PyObject *r = PyObject_GetAttr(mgr, name);
  Py_DECREF(mgr);
  return r;
}

PyObject *OnePairList(PyObject *a, PyObject *b) {
  PyObject *pair = PyTuple_Pack(2, a, b);
  if (!pair) return nullptr;
  PyObject *l = PyList_New(1);
  if (!l) {
    Py_DECREF(pair);
    return nullptr;
  }
  // PyList_SET_ITEM takes over the reference to pair, so it is not released here.
  PyList_SET_ITEM(l, 0, pair);
  return l;
}

// The direct read needs the exact CScanItem type and four fields; a subclass goes through its
// attributes. index must be 0 to 3, as neither path checks it.
PyObject *ItemField(PyObject *item, int index) {
  if (gScanItemType && Py_TYPE(item) == reinterpret_cast<PyTypeObject *>(gScanItemType) &&
      PyTuple_GET_SIZE(item) == 4)
    return NewRef(PyTuple_GET_ITEM(item, index));
  // The interned names are null until InitStrings has run, and this helper can be reached without
  // Enter.
  if (InitStrings() < 0) return nullptr;
  PyObject *names[4] = {R(loc), R(scope_name), R(scan_name), R(priority)};
  return PyObject_GetAttr(item, names[index]);
}

int RemoveTriple(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name, PyObject *priority,
                 bool pass_priority) {
  Ref triple(PyTuple_Pack(3, loc, scope_name, scan_name));
  if (!triple) return -1;
  // Keeps the queue alive during the call even if _fScanQueue is replaced meanwhile.
  Ref queue(NewRef(self->_fScanQueue));
  RemoveScanTripleOpt opt{1, priority, 1};
  // Without pass_priority no options are passed, so priority is ignored and may be null.
  int r = QVt(self)->RemoveScanTriple(QueueOf(self), triple.get(), 0, pass_priority ? &opt : nullptr);
  return r < 0 ? -1 : r;
}

PyObject *ScanOnce(PyObject *scanner, PyObject *end_time_obj, double end_time) {
  if (gBlockreader.CScannerType && PyObject_TypeCheck(scanner, gBlockreader.CScannerType))
    return blockreader::Scan(scanner, end_time);
  // The caller's own object is handed on when there is one; the double is boxed only when
  // end_time_obj is null.
  Ref et(end_time_obj ? NewRef(end_time_obj) : PyFloat_FromDouble(end_time));
  if (!et) return nullptr;
  return CallMethodArgs(scanner, R(Scan), {et.get()});
}

int DestroyScanner(PyObject *scanner) {
  if (!scanner) return 0;
  PyObject *et, *ev, *tb;
  // The pending exception is set aside because destroy may run Python code, which must not start
  // with an exception set.
  PyErr_Fetch(&et, &ev, &tb);
  PyObject *r = CallMethodArgs(scanner, R(destroy), {});
  if (et) {
    if (!r) PyErr_WriteUnraisable(scanner);
    Py_XDECREF(r);
    PyErr_Restore(et, ev, tb);
    return 0;
  }
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int StartsWithAny(PyObject *text, std::initializer_list<PyObject *> prefixes) {
  if (PyBytes_Check(text)) {
    const char *s = PyBytes_AS_STRING(text);
    Py_ssize_t n = PyBytes_GET_SIZE(text);
    bool all_bytes = true;
    for (PyObject *p : prefixes) {
      if (!PyBytes_Check(p)) {
        all_bytes = false;
        break;
      }
      // The length test comes first, so memcmp never reads past the end of the text.
      Py_ssize_t pn = PyBytes_GET_SIZE(p);
      if (pn <= n && memcmp(s, PyBytes_AS_STRING(p), pn) == 0) return 1;
    }
    if (all_bytes) return 0;
  }
  Ref tup(PyTuple_New(static_cast<Py_ssize_t>(prefixes.size())));
  if (!tup) return -1;
  Py_ssize_t i = 0;
  for (PyObject *p : prefixes) PyTuple_SET_ITEM(tup.get(), i++, NewRef(p));
  Ref r(PyObject_CallMethod(text, "startswith", "O", tup.get()));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

PyObject *InfoCacheOf(CPassPlanner *self) {
  PyObject *ic = self->_fInfoCache;
  // ICVt casts the object without checking it, so the type has to be established here before a
  // table call is made.
  if (!PyObject_TypeCheck(ic, gBlockfact.CInfoCacheType)) {
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'GetBlockFact'", Py_TYPE(ic)->tp_name);
    return nullptr;
  }
  return NewRef(ic);
}

PyObject *ICGetBlockFact(PyObject *ic, PyObject *loc, PyObject *scope_name) {
  return ICVt(ic)->GetBlockFact(reinterpret_cast<blockfact::CInfoCache *>(ic), loc, scope_name, 0, nullptr);
}

int ICAddBlockFact(PyObject *ic, PyObject *record) {
  int r = ICVt(ic)->AddBlockFact(reinterpret_cast<blockfact::CInfoCache *>(ic), record, 0, nullptr);
  return r < 0 ? -1 : r;
}

}  // namespace req
}  // namespace passplanner
