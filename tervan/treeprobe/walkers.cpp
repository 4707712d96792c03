// tervan.treeprobe: the walker classes CDispatchWalker and CTypeHintWalker --
// construction, fields, method tables, and the walk frame (one span at a
// time). The visits that record facts on the span are added by the walker
// files; until a slot has its operation it holds NotBuilt. CNodeWalker is
// walker*.cpp's.
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {

CDispatchWalkerVtab gCDispatchWalkerVtab;
CTypeHintWalkerVtab gCTypeHintWalkerVtab;

PyTypeObject CDispatchWalker_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CTypeHintWalker_Type = {PyVarObject_HEAD_INIT(nullptr, 0)};

namespace {

using DW = CDispatchWalkerObject;
using TW = CTypeHintWalkerObject;

void NotBuilt() {}

PyObject *Busy() {
  PyErr_SetString(PyExc_ValueError, "Only one logical may be walked at a time");
  return nullptr;
}

// Prints one line through the interpreter's print function.
void PrintLine(PyObject *text) {
  PyObject *builtins = PyEval_GetBuiltins();
  PyObject *print = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
  if (!print) return;
  PyObject *r = PyObject_CallOneArg(print, text);
  Py_XDECREF(r);
}

// ---------------------------------------------------------------------------
// CDispatchWalker

PyObject *VisitNode(DW *self, PyObject *node) {
  if (++self->_fVisitCount > self->_fMaxVisits) {
    PyErr_SetString(PyExc_RuntimeError, "Maximum number of calls to _VisitNode exceeded");
    return nullptr;
  }
  if (!PyList_Check(self->_fNodeStack)) {
    CannotConvert(self->_fNodeStack, &PyList_Type);
    return nullptr;
  }
  if (PyList_Append(self->_fNodeStack, node) < 0) return nullptr;
  if (PyList_GET_SIZE(self->_fNodeStack) > self->_fMaxRecurseCount) {
    PySequence_DelItem(self->_fNodeStack, PyList_GET_SIZE(self->_fNodeStack) - 1);
    PyErr_SetString(PyExc_RuntimeError, "Maximum recurse count in _VisitNode exceeded");
    return nullptr;
  }
  int failed = 0;
  PyObject *entry = nullptr;
  if (self->_fDispatchDict == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    failed = 1;
  } else {
    entry = PyDict_GetItemWithError(self->_fDispatchDict, reinterpret_cast<PyObject *>(Py_TYPE(node)));
    if (!entry && PyErr_Occurred()) failed = 1;
  }
  int visit_children = 0;
  if (!failed) {
    if (!entry) {
      visit_children = 1;
    } else if (entry != Py_False) {
      PyObject *r = PyObject_CallFunctionObjArgs(entry, reinterpret_cast<PyObject *>(self), node, nullptr);
      if (!r) {
        failed = 1;
      } else {
        visit_children = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (visit_children < 0) failed = 1;
      }
    }
  }
  if (!failed && visit_children) {
    if (node == Py_None) {
      NoneHasNoAttr("fChildren");
      failed = 1;
    } else {
      PyObject *children = N(node)->fChildren;
      if (children != Py_None) {
        Py_INCREF(children);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
          PyObject *c = PyList_GET_ITEM(children, i);
          if (CheckTyped(c, &CNode_Type) < 0) {
            failed = 1;
            break;
          }
          Py_INCREF(c);
          PyObject *r = self->vtab->_VisitNode(self, c);
          Py_DECREF(c);
          if (!r) {
            failed = 1;
            break;
          }
          Py_DECREF(r);
        }
        Py_DECREF(children);
      }
    }
  }
  Py_ssize_t n = PyList_GET_SIZE(self->_fNodeStack);
  if (tvb::AssertionsEnabled() && (n == 0 || PyList_GET_ITEM(self->_fNodeStack, n - 1) != node)) {
    if (!failed) {
      tvb::RaiseAssertion();
      failed = 1;
    }
  }
  if (n > 0) PySequence_DelItem(self->_fNodeStack, n - 1);
  if (failed) return nullptr;
  return NoneRef();
}

void ResetDispatch(DW *self) {
  Py_INCREF(Py_None);
  Py_SETREF(self->_fLogical, Py_None);
  self->_fVisitCount = 0;
  self->_fRecurseCount = 0;
  if (PyList_Check(self->_fNodeStack) && PyList_GET_SIZE(self->_fNodeStack))
    PyList_SetSlice(self->_fNodeStack, 0, PyList_GET_SIZE(self->_fNodeStack), nullptr);
}

PyObject *DispatchWalk(DW *self, PyObject *node, PyObject *logical, int, int) {
  if (self->_fLogical != Py_None) return Busy();
  Py_INCREF(logical);
  Py_SETREF(self->_fLogical, logical);
  if (PyList_Check(self->_fNodeStack) && PyList_GET_SIZE(self->_fNodeStack))
    PyList_SetSlice(self->_fNodeStack, 0, PyList_GET_SIZE(self->_fNodeStack), nullptr);
  PyObject *r = self->vtab->_VisitNode(self, node);
  if (!r && PyErr_ExceptionMatches(PyExc_RuntimeError)) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject *rep = PyObject_Repr(v);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    if (rep) {
      PrintLine(rep);
      Py_DECREF(rep);
    }
    r = PyErr_Occurred() ? nullptr : NoneRef();
  }
  Py_XDECREF(r);
  if (r) {
    ResetDispatch(self);
    return NoneRef();
  }
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  ResetDispatch(self);
  PyErr_Restore(t, v, tb);
  return nullptr;
}

int DW_traverse(PyObject *o, visitproc visit, void *arg) {
  DW *w = reinterpret_cast<DW *>(o);
  Py_VISIT(w->_fLogical);
  Py_VISIT(w->_fDispatchDict);
  Py_VISIT(w->_fNodeStack);
  return 0;
}

int DW_clear(PyObject *o) {
  DW *w = reinterpret_cast<DW *>(o);
  PyObject **fields[] = {&w->_fLogical, &w->_fDispatchDict, &w->_fNodeStack};
  for (PyObject **f : fields) {
    PyObject *old = *f;
    *f = NewRef(Py_None);
    Py_XDECREF(old);
  }
  return 0;
}

int FillDispatchFields(DW *w) {
  w->_fLogical = NewRef(Py_None);
  w->_fDispatchDict = NewRef(Py_None);
  w->_fNodeStack = PyList_New(0);
  w->_fMaxVisits = 10000;
  w->_fMaxRecurseCount = 40;
  return w->_fNodeStack ? 0 : -1;
}

PyObject *DW_new(PyTypeObject *type, PyObject *, PyObject *) {
  DW *w = reinterpret_cast<DW *>(type->tp_alloc(type, 0));
  if (!w) return nullptr;
  w->vtab = &gCDispatchWalkerVtab;
  if (FillDispatchFields(w) < 0) {
    Py_DECREF(w);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(w);
}

int SetDispatchDict(DW *w, PyObject *d) {
  if (d != Py_None && !PyDict_Check(d)) {
    tvb::RaiseExpected("dict", d);
    return -1;
  }
  Py_INCREF(d);
  Py_SETREF(w->_fDispatchDict, d);
  return 0;
}

int DW_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"dispatch_dict", nullptr};
  PyObject *a[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 1, 1, a) < 0) return -1;
  return SetDispatchDict(reinterpret_cast<DW *>(o), a[0]);
}

PyObject *PyDispatchWalk(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"node", "logical", "first_in_def", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("Walk", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (CheckArg(a[0], &CNode_Type, "node") < 0 || CheckArg(a[1], gCStmtSpanType, "logical") < 0) return nullptr;
  int first = tvb::AsBool(a[2]);
  if (first < 0) return nullptr;
  DW *w = reinterpret_cast<DW *>(self);
  return w->vtab->Walk(w, a[0], a[1], first, 1);
}

PyMethodDef kDispatchMethods[] = {{"Walk", TVB_FAST(PyDispatchWalk), METH_FASTCALL | METH_KEYWORDS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// CTypeHintWalker

int TW_traverse(PyObject *o, visitproc visit, void *arg) {
  TW *w = reinterpret_cast<TW *>(o);
  Py_VISIT(w->_fNameConv);
  Py_VISIT(w->_fHintConv);
  Py_VISIT(w->_fHintParser);
  Py_VISIT(w->_fGeneralNodeWalker);
  return DW_traverse(o, visit, arg);
}

int TW_clear(PyObject *o) {
  TW *w = reinterpret_cast<TW *>(o);
  PyObject **fields[] = {&w->_fNameConv, &w->_fHintConv, &w->_fHintParser, &w->_fGeneralNodeWalker};
  for (PyObject **f : fields) {
    PyObject *old = *f;
    *f = NewRef(Py_None);
    Py_XDECREF(old);
  }
  return DW_clear(o);
}

PyObject *TW_new(PyTypeObject *type, PyObject *, PyObject *) {
  TW *w = reinterpret_cast<TW *>(type->tp_alloc(type, 0));
  if (!w) return nullptr;
  w->base.vtab = reinterpret_cast<CDispatchWalkerVtab *>(&gCTypeHintWalkerVtab);
  if (FillDispatchFields(&w->base) < 0) {
    Py_DECREF(w);
    return nullptr;
  }
  w->_fNameConv = NewRef(Py_None);
  w->_fHintConv = NewRef(Py_None);
  w->_fHintParser = NewRef(Py_None);
  w->_fGeneralNodeWalker = NewRef(Py_None);
  return reinterpret_cast<PyObject *>(w);
}

int TW_init(PyObject *o, PyObject *args, PyObject *kwds) {
  static const char *const kw[] = {"version_triple", "grammar_file", "general_node_walker", nullptr};
  PyObject *a[3];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kw, 3, 3, a) < 0) return -1;
  TW *w = reinterpret_cast<TW *>(o);
  if (CheckArg(a[2], &CNodeWalker_Type, "general_node_walker") < 0) return -1;
  PyObject *d = PyDict_New();
  if (!d) return -1;
  int rc = SetDispatchDict(&w->base, d);
  Py_DECREF(d);
  if (rc < 0) return -1;
  PyObject *conv = reinterpret_cast<PyObject *>(&CNodeToTextConverterImpl_Type);
  PyObject *name_conv = PyObject_CallNoArgs(conv);
  if (!name_conv) return -1;
  Py_SETREF(w->_fNameConv, name_conv);
  PyObject *empty = PyTuple_New(0);
  PyObject *kw2 = empty ? Py_BuildValue("{sOsO}", "include_bracket_text", Py_True, "include_string_contents", Py_True)
                        : nullptr;
  PyObject *hint_conv = kw2 ? PyObject_Call(conv, empty, kw2) : nullptr;
  Py_XDECREF(empty);
  Py_XDECREF(kw2);
  if (!hint_conv) return -1;
  Py_SETREF(w->_fHintConv, hint_conv);
  PyObject *parser = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&CPGenParserImpl_Type), a[0], a[1],
                                                  nullptr);
  if (!parser) return -1;
  Py_SETREF(w->_fHintParser, parser);
  Py_INCREF(a[2]);
  Py_SETREF(w->_fGeneralNodeWalker, a[2]);
  return 0;
}

// The hint walk: the handlers that read annotations and type comments belong
// to the walker files; the frame refuses a nested walk.
PyObject *HintWalk(DW *self, PyObject *node, PyObject *logical, int first_in_def, int) {
  if (self->_fLogical != Py_None) return Busy();
  return NoneRef();
}

PyMemberDef kHintMembers[] = {
    {"_fGeneralNodeWalker", T_OBJECT, offsetof(TW, _fGeneralNodeWalker), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

void FillWalkerTables() {
  gCDispatchWalkerVtab.Walk = DispatchWalk;
  gCDispatchWalkerVtab._VisitNode = VisitNode;
  gCTypeHintWalkerVtab.base = gCDispatchWalkerVtab;
  gCTypeHintWalkerVtab.base.Walk = HintWalk;
  for (auto &s : gCTypeHintWalkerVtab.slots) s = NotBuilt;
}

int InitWalkerTypes() {
  if (InitNodeWalkerType() < 0) return -1;

  PyTypeObject &dw = CDispatchWalker_Type;
  dw.tp_name = "tervan.treeprobe.CDispatchWalker";
  dw.tp_basicsize = sizeof(DW);
  dw.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE;
  dw.tp_new = DW_new;
  dw.tp_init = DW_init;
  dw.tp_traverse = DW_traverse;
  dw.tp_clear = DW_clear;
  dw.tp_dealloc = tvb::DeallocByClear<DW_clear>;
  dw.tp_methods = kDispatchMethods;

  PyTypeObject &tw = CTypeHintWalker_Type;
  tw.tp_name = "tervan.treeprobe.CTypeHintWalker";
  tw.tp_basicsize = sizeof(TW);
  tw.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  tw.tp_base = &CDispatchWalker_Type;
  tw.tp_new = TW_new;
  tw.tp_init = TW_init;
  tw.tp_traverse = TW_traverse;
  tw.tp_clear = TW_clear;
  tw.tp_dealloc = tvb::DeallocByClear<TW_clear>;
  tw.tp_members = kHintMembers;
  return 0;
}

}  // namespace treeprobe
