// CWritableOctetPad: a byte buffer that starts in 4096 bytes of storage inside
// the object and moves to the heap only when it has to grow.
#include "tervan/octetpad/octetpad_internal.h"

namespace octetpad {

namespace {

inline bool OnHeap(const CWritableOctetPad *self) {
  return self->fBuffer && self->fBuffer != self->fStaticBuffer;
}

PyObject *MallocFailed() {
  PyErr_SetString(PyExc_MemoryError, "malloc failed");
  return nullptr;
}

// Makes room for a content of `size` bytes. The new capacity is size + 4096;
// on failure the buffer keeps its storage, capacity and content.
PyObject *Grow(CWritableOctetPad *self, uint64_t size) {
  if (self->fAllocatedSize > size) Py_RETURN_NONE;
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX) - kStaticBufferSize) return MallocFailed();
  const uint64_t cap = size + kStaticBufferSize;
  char *mem;
  if (OnHeap(self)) {
    mem = static_cast<char *>(PyMem_Realloc(self->fBuffer, static_cast<size_t>(cap)));
    if (!mem) return MallocFailed();
  } else {
    mem = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(cap)));
    if (!mem) return MallocFailed();
    if (self->fBuffer && self->fLength) memcpy(mem, self->fBuffer, static_cast<size_t>(self->fLength));
  }
  self->fBuffer = mem;
  self->fAllocatedSize = cap;
  Py_RETURN_NONE;
}

// The slots write as the inline helpers of every importer do (the class is
// final: its growth slot is always Grow).
PyObject *WriteByte(CWritableOctetPad *self, uint8_t val, int) {
  if (PadWriteByte(self, val) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *WriteStr(CWritableOctetPad *self, PyObject *s, int) {
  if (!PyBytes_Check(s)) {
    tvb::RaiseExpected("bytes", s);
    return nullptr;
  }
  if (PadWriteBytes(self, PyBytes_AS_STRING(s), static_cast<size_t>(PyBytes_GET_SIZE(s))) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject *Reset(CWritableOctetPad *self, int) {
  self->fLength = 0;
  Py_RETURN_NONE;
}

PyObject *ToString(CWritableOctetPad *self, int) {
  return PyBytes_FromStringAndSize(self->fLength ? self->fBuffer : nullptr,
                                   static_cast<Py_ssize_t>(self->fLength));
}

// Creation leaves every field zero (but the method table); __init__ makes the
// buffer usable.
PyObject *Writable_new(PyTypeObject *type, PyObject *, PyObject *) {
  return reinterpret_cast<PyObject *>(tvb::AllocWithVtable<CWritableOctetPad>(type, &gWritableVtab));
}

const char *const kNoKw[] = {nullptr};

// A second __init__ on a grown buffer frees the heap storage first.
int Writable_init(PyObject *o, PyObject *args, PyObject *kwds) {
  PyObject *none[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kNoKw, 0, 0, none) < 0) return -1;
  auto *self = reinterpret_cast<CWritableOctetPad *>(o);
  if (OnHeap(self)) PyMem_Free(self->fBuffer);
  self->fBuffer = self->fStaticBuffer;
  self->fAllocatedSize = kStaticBufferSize;
  self->fLength = 0;
  return 0;
}

void Writable_dealloc(PyObject *o) {
  auto *self = reinterpret_cast<CWritableOctetPad *>(o);
  if (OnHeap(self)) PyMem_Free(self->fBuffer);
  self->fBuffer = nullptr;
  Py_TYPE(o)->tp_free(o);
}

const char *const kValKw[] = {"val", nullptr};
PyObject *py_WriteByte(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  uint8_t v;
  if (tvb::ParseArgs("WriteByte", args, nargs, kwnames, kValKw, 1, 1, a) < 0 || tvb::AsUInt8(a[0], &v) < 0)
    return nullptr;
  return WriteByte(reinterpret_cast<CWritableOctetPad *>(o), v, 1);
}

const char *const kStrKw[] = {"s", nullptr};
PyObject *py_WriteStr(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  if (tvb::ParseArgs("WriteStr", args, nargs, kwnames, kStrKw, 1, 1, a) < 0 ||
      tvb::CheckArgType(a[0], &PyBytes_Type, "s", false) < 0)
    return nullptr;
  return WriteStr(reinterpret_cast<CWritableOctetPad *>(o), a[0], 1);
}

PyObject *py_Reset(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("Reset", nargs, kwnames) < 0) return nullptr;
  return Reset(reinterpret_cast<CWritableOctetPad *>(o), 1);
}

PyObject *py_ToString(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("ToString", nargs, kwnames) < 0) return nullptr;
  return ToString(reinterpret_cast<CWritableOctetPad *>(o), 1);
}

PyMethodDef kMethods[] = {
    {"WriteByte", Fast<&py_WriteByte>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"WriteStr", Fast<&py_WriteStr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Reset", Fast<&py_Reset>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ToString", Fast<&py_ToString>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject MakeType() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.octetpad.CWritableOctetPad"};
  t.tp_basicsize = sizeof(CWritableOctetPad);
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_dealloc = Writable_dealloc;
  t.tp_methods = kMethods;
  t.tp_init = Writable_init;
  t.tp_new = Writable_new;
  return t;
}

}  // namespace

CWritableOctetPadVtab gWritableVtab = {WriteByte, WriteStr, Grow, Reset, ToString};
PyTypeObject CWritableOctetPadType = MakeType();

}  // namespace octetpad
