// Test-only module: binds tervan.namefacts as every native importer does
// (namefacts::Bind from the shared declarations) and exposes a few calls
// through the bound pointers and the inline helpers.
#include "tervan/namefacts/namefacts_api.h"

namespace {

// Only Bound fills this table. The functions that go through its pointers do not bind for
// themselves, so a test must call bound() successfully before them.
namefacts::Imports gNf;

PyObject *Bound(PyObject *, PyObject *) {
  if (namefacts::Bind(&gNf, tvb::SizeCheck::Error) < 0) return nullptr;
  // Three single characters without a terminator, which is why they are passed as s# with an
  // explicit length of 3.
  char kinds[3] = {*gNf.kSetKind, *gNf.kClassKind, *gNf.kPlainEquivKind};
  return Py_BuildValue("{s:O,s:s#,s:n,s:O,s:O}", "kSetPrefix", *gNf.kSetPrefix, "kinds", kinds, (Py_ssize_t)3,
                       "kPrefixLen", *gNf.kPrefixLen, "gInfoBytesBuilder",
                       reinterpret_cast<PyObject *>(*gNf.gInfoBytesBuilder), "_kDotLineScopeName",
                       *gNf._kDotLineScopeName);
}

PyObject *Join(PyObject *, PyObject *args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  return gNf.JoinInfoBytes(a, b, 0);
}

PyObject *SetInfo(PyObject *, PyObject *arg) {
  namefacts::CInfoBytesBuilderObject *b = *gNf.gInfoBytesBuilder;
  return b->vtab->SetInfo(b, arg, 0);
}

PyObject *KindMatches(PyObject *, PyObject *args) {
  PyObject *f;
  int kind;
  // The O! check against the bound type is what makes the cast below valid. The kind arrives as an
  // int and is narrowed to char, so 65 stays 65 but 300 becomes 44.
  if (!PyArg_ParseTuple(args, "O!i", gNf.CKindFilter, &f, &kind)) return nullptr;
  return PyBool_FromLong(namefacts::KindMatches(reinterpret_cast<namefacts::CKindFilterObject *>(f), (char)kind));
}

PyObject *InfoKind(PyObject *, PyObject *arg) {
  if (!PyBytes_Check(arg)) return PyErr_Format(PyExc_TypeError, "bytes");
  char k = namefacts::GetInfoBytesKind(PyBytes_AS_STRING(arg));
  return Py_BuildValue("(ii)", (int)k, namefacts::IsDefKind(k));
}

PyObject *ScopeTests(PyObject *, PyObject *args) {
  PyObject *a, *b;
  if (!PyArg_ParseTuple(args, "OO", &a, &b)) return nullptr;
  // Each test runs only if the one before it did not fail. If the first returns a negative value,
  // def and parent both become -2 without their helpers running, and the first helper's exception
  // is the one Python sees.
  int top = namefacts::IsTopLevelModuleScope(a);
  int def = top < 0 ? -2 : namefacts::IsDefLineScope(b);
  int parent = def < 0 ? -2 : namefacts::IsParentOfDefLineScope(a, b);
  if (parent < 0) return nullptr;
  return Py_BuildValue("(iii)", top, def, parent);
}

PyObject *NextIndex(PyObject *, PyObject *args) {
  const char *p;
  Py_ssize_t len, pos;
  // The y# format gives a pointer into the bytes object and its length, so embedded null bytes are
  // kept. The args tuple keeps the buffer alive during the call.
  if (!PyArg_ParseTuple(args, "y#n", &p, &len, &pos)) return nullptr;
  if (pos < 0) return PyErr_Format(PyExc_ValueError, "negative position");
  Py_ssize_t r = namefacts::NextNonNestedUtf8PtrIndex(p, pos, len, gNf._NonInlineNextNonNestedUtf8PtrIndex);
  // -1 can also be a plain result, so it is an error only with an exception pending; otherwise
  // Python receives -1.
  if (r == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(r);
}

PyObject *BuiltinLoc(PyObject *, PyObject *cache) {
  if (!PyObject_TypeCheck(cache, gNf.CLocationCache)) return PyErr_Format(PyExc_TypeError, "CLocationCache");
  return namefacts::GetBuiltinLoc(reinterpret_cast<namefacts::CLocationCacheObject *>(cache));
}

PyObject *ResolvedFields(PyObject *, PyObject *args) {
  PyObject *ib, *loc;
  if (!PyArg_ParseTuple(args, "OO", &ib, &loc)) return nullptr;
  namefacts::CSingleResolvedInfoObject *r = gNf.SingleResolvedInfo(ib, loc, Py_None, Py_None, 0);
  if (!r) return nullptr;
  int is_class = r->vtab->IsClass(r, 0);
  PyObject *prefix = r->vtab->Prefix(r, 0);
  // N hands the prefix reference to the tuple, while O takes a new reference to ibytes. That field
  // belongs to r, so r may be released only after the tuple is built.
  PyObject *out = prefix ? Py_BuildValue("(iOiN)", (int)r->kind, r->ibytes, is_class, prefix) : nullptr;
  Py_DECREF(r);
  return out;
}

PyMethodDef kMethods[] = {
    {"bound", Bound, METH_NOARGS, nullptr},
    {"join", Join, METH_VARARGS, nullptr},
    {"set_info", SetInfo, METH_O, nullptr},
    {"kind_matches", KindMatches, METH_VARARGS, nullptr},
    {"info_kind", InfoKind, METH_O, nullptr},
    {"scope_tests", ScopeTests, METH_VARARGS, nullptr},
    {"next_index", NextIndex, METH_VARARGS, nullptr},
    {"builtin_loc", BuiltinLoc, METH_O, nullptr},
    {"resolved_fields", ResolvedFields, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_nfimporter", nullptr, -1, kMethods,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

// C linkage and default visibility keep the init symbol findable by the import system even if the
// build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__nfimporter() { return PyModule_Create(&kDef); }
