// CEncodedOctetPadReader: reads the encoded byte strings of stored records:
// a token table at the front, then variable-length integers, strings made of
// tokens, dictionaries of such strings and raw byte runs.
//
// Integers: one byte 0x80 + v for v < 128; otherwise groups of 6 bits, least
// significant first, in bytes below 0x80 except the last, which is 0x80 or
// above (bit 6 of every byte is ignored). A tokenized string is a run of
// integers index * 2 (+1 on the last piece).
#include "tervan/octetpad/octetpad_internal.h"
#include "tervan/textkit/textkit_api.h"

namespace octetpad {

namespace {

// Groups of 6 bits: the 11th byte carries bits 60..63, so a 12th byte, or
// more than 4 bits in the 11th, would not fit the 64-bit value.
constexpr unsigned kLastShift = 60;

inline uint64_t Fail(const char *what) {
  PyErr_SetString(PyExc_ValueError, what);
  return kBadInt;
}

int CheckReady(CEncodedOctetPadReader *self) {
  if (self->_fTokenList && self->_fTempStrBuffer) return 0;
  PyErr_SetString(PyExc_RuntimeError, "CEncodedOctetPadReader.__init__ was not called");
  return -1;
}

uint64_t ReadInt(CEncodedOctetPadReader *self, int) {
  const char *p = self->_fCurrPtr;
  const char *end = self->_fEndPtr;
  if (!p || p >= end) return Fail("Invalid encoded byte string: buffer too short in ReadInt");
  unsigned char b = static_cast<unsigned char>(*p++);
  self->_fCurrPtr = p;
  if (b >= 0x80) return b - 0x80u;
  uint64_t value = b & 0x3Fu;
  unsigned shift = 6;
  for (;;) {
    if (p >= end) return Fail("Invalid encoded byte string: buffer too short in ReadInt");
    b = static_cast<unsigned char>(*p++);
    self->_fCurrPtr = p;
    uint64_t group = b & 0x3Fu;
    if (shift > kLastShift || (shift == kLastShift && group > 0x0F))
      return Fail("Invalid encoded byte string: integer too long in ReadInt");
    value += group << shift;
    shift += 6;
    if (b >= 0x80) return value;
  }
}

PyObject *ReadBytes(CEncodedOctetPadReader *self, uint64_t length, int) {
  const uint64_t left =
      self->_fCurrPtr ? static_cast<uint64_t>(self->_fEndPtr - self->_fCurrPtr) : 0;
  if (length > left) {
    PyErr_SetString(PyExc_ValueError, "Invalid encoded byte string: buffer too short in ReadBytes");
    return nullptr;
  }
  if (length == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  PyObject *r = PyBytes_FromStringAndSize(self->_fCurrPtr, static_cast<Py_ssize_t>(length));
  if (r) self->_fCurrPtr += length;
  return r;
}

PyObject *ReadTokens(CEncodedOctetPadReader *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  uint64_t count = ReadInt(self, 0);
  if (count == kBadInt && PyErr_Occurred()) return nullptr;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t n = ReadInt(self, 0);
    if (n == kBadInt && PyErr_Occurred()) return nullptr;
    if (tvb::AppendNew(self->_fTokenList, ReadBytes(self, n, 0)) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *ReadTokenizedStr(CEncodedOctetPadReader *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  CWritableOctetPad *buf = self->_fTempStrBuffer;
  buf->fLength = 0;  // drops the pieces of a string that failed halfway
  bool first = true;
  for (;;) {
    uint64_t v = ReadInt(self, 0);
    if (v == kBadInt && PyErr_Occurred()) return nullptr;
    const uint64_t index = v >> 1;
    const bool last = (v & 1) != 0;
    const Py_ssize_t ntokens = PyList_GET_SIZE(self->_fTokenList);
    if (index >= static_cast<uint64_t>(ntokens)) {
      PyErr_Format(PyExc_ValueError, "Bad token reference: = %llu, token list len = %zd",
                   static_cast<unsigned long long>(index), ntokens);
      return nullptr;
    }
    PyObject *tok = PyList_GET_ITEM(self->_fTokenList, static_cast<Py_ssize_t>(index));
    if (first && last) {
      Py_INCREF(tok);
      return tok;
    }
    first = false;
    if (PadWriteBytes(buf, PyBytes_AS_STRING(tok), static_cast<size_t>(PyBytes_GET_SIZE(tok))) < 0)
      return nullptr;
    if (last) {
      return buf->vtab->ToString(buf, 0);
    }
  }
}

PyObject *ReadStrDictInto(CEncodedOctetPadReader *self, PyObject *d, int str_keys, int) {
  uint64_t n = ReadInt(self, 0);
  if (n == kBadInt && PyErr_Occurred()) return nullptr;
  for (uint64_t i = 0; i < n; i++) {
    PyObject *key = ReadTokenizedStr(self, 0);
    if (!key) return nullptr;
    if (str_keys) {
      PyObject *k = textkit::api.AsStr(key, 0, nullptr);
      Py_DECREF(key);
      if (!k) return nullptr;
      key = k;
    }
    PyObject *value = ReadTokenizedStr(self, 0);
    if (!value) {
      Py_DECREF(key);
      return nullptr;
    }
    int rc;
    if (d == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
      rc = -1;
    } else if (PyDict_CheckExact(d)) {
      rc = PyDict_SetItem(d, key, value);
    } else {
      rc = PyObject_SetItem(d, key, value);
    }
    Py_DECREF(key);
    Py_DECREF(value);
    if (rc < 0) return nullptr;
  }
  Py_INCREF(d);
  return d;
}

PyObject *SetStr(CEncodedOctetPadReader *self, PyObject *s, int) {
  if (!PyBytes_Check(s)) {
    tvb::RaiseExpected("bytes", s);
    return nullptr;
  }
  if (CheckReady(self) < 0) return nullptr;
  Py_INCREF(s);
  Py_XSETREF(self->_fStr, s);
  self->_fStartPtr = PyBytes_AS_STRING(s);
  self->_fCurrPtr = self->_fStartPtr;
  self->_fEndPtr = self->_fStartPtr + PyBytes_GET_SIZE(s);
  self->_fTempStrBuffer->fLength = 0;
  if (PyList_SetSlice(self->_fTokenList, 0, PyList_GET_SIZE(self->_fTokenList), nullptr) < 0)
    return nullptr;
  return ReadTokens(self, 0);
}

// ---------------------------------------------------------------------------
// Life cycle

PyObject *Reader_new(PyTypeObject *type, PyObject *, PyObject *) {
  return reinterpret_cast<PyObject *>(tvb::AllocWithVtable<CEncodedOctetPadReader>(type, &gReaderVtab));
}

const char *const kNoKw[] = {nullptr};

// Also usable again on a reader in use: it then starts over with no string.
int Reader_init(PyObject *o, PyObject *args, PyObject *kwds) {
  PyObject *none[1];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kNoKw, 0, 0, none) < 0) return -1;
  auto *self = reinterpret_cast<CEncodedOctetPadReader *>(o);
  PyObject *empty = PyBytes_FromStringAndSize(nullptr, 0);
  PyObject *list = empty ? PyList_New(0) : nullptr;
  PyObject *pad = list ? PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&CWritableOctetPadType)) : nullptr;
  if (!pad) {
    Py_XDECREF(empty);
    Py_XDECREF(list);
    return -1;
  }
  self->_fStartPtr = self->_fEndPtr = self->_fCurrPtr = nullptr;
  Py_XSETREF(self->_fStr, empty);
  Py_XSETREF(self->_fTokenList, list);
  Py_XSETREF(self->_fTempStrBuffer, reinterpret_cast<CWritableOctetPad *>(pad));
  return 0;
}

int Reader_traverse(PyObject *o, visitproc visit, void *arg) {
  auto *self = reinterpret_cast<CEncodedOctetPadReader *>(o);
  Py_VISIT(reinterpret_cast<PyObject *>(self->_fTempStrBuffer));
  Py_VISIT(self->_fTokenList);
  return 0;
}

int Reader_clear(PyObject *o) {
  auto *self = reinterpret_cast<CEncodedOctetPadReader *>(o);
  self->_fStartPtr = self->_fEndPtr = self->_fCurrPtr = nullptr;
  Py_CLEAR(self->_fTempStrBuffer);
  Py_CLEAR(self->_fTokenList);
  Py_CLEAR(self->_fStr);
  return 0;
}

// ---------------------------------------------------------------------------
// Python-visible methods

inline CEncodedOctetPadReader *R(PyObject *o) { return reinterpret_cast<CEncodedOctetPadReader *>(o); }

const char *const kSKw[] = {"s", nullptr};
PyObject *py_SetStr(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  if (tvb::ParseArgs("SetStr", args, nargs, kwnames, kSKw, 1, 1, a) < 0 ||
      tvb::CheckArgType(a[0], &PyBytes_Type, "s", false) < 0)
    return nullptr;
  return SetStr(R(o), a[0], 1);
}

PyObject *py_ReadInt(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("ReadInt", nargs, kwnames) < 0) return nullptr;
  uint64_t v = ReadInt(R(o), 1);
  if (v == kBadInt && PyErr_Occurred()) return nullptr;
  return PyLong_FromUnsignedLongLong(v);
}

PyObject *py_ReadTokens(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("ReadTokens", nargs, kwnames) < 0) return nullptr;
  return ReadTokens(R(o), 1);
}

PyObject *py_ReadTokenizedStr(PyObject *o, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("ReadTokenizedStr", nargs, kwnames) < 0) return nullptr;
  return ReadTokenizedStr(R(o), 1);
}

const char *const kLengthKw[] = {"length", nullptr};
PyObject *py_ReadBytes(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[1];
  if (tvb::ParseArgs("ReadBytes", args, nargs, kwnames, kLengthKw, 1, 1, a) < 0) return nullptr;
  if (PyFloat_Check(a[0]) || !PyIndex_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject *i = PyNumber_Index(a[0]);
  if (!i) return nullptr;
  if (_PyLong_Sign(i) < 0) {
    Py_DECREF(i);
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint64_t");
    return nullptr;
  }
  unsigned long long n = PyLong_AsUnsignedLongLong(i);
  Py_DECREF(i);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  return ReadBytes(R(o), n, 1);
}

const char *const kDictKw[] = {"d", "str_keys", nullptr};
PyObject *py_ReadStrDictInto(PyObject *o, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[2];
  if (tvb::ParseArgs("ReadStrDictInto", args, nargs, kwnames, kDictKw, 2, 2, a) < 0 ||
      tvb::CheckArgType(a[0], &PyDict_Type, "d", true) < 0)
    return nullptr;
  int str_keys = tvb::AsBool(a[1]);
  if (str_keys < 0) return nullptr;
  return ReadStrDictInto(R(o), a[0], str_keys, 1);
}

PyMethodDef kMethods[] = {
    {"SetStr", Fast<&py_SetStr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ReadInt", Fast<&py_ReadInt>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ReadTokens", Fast<&py_ReadTokens>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ReadTokenizedStr", Fast<&py_ReadTokenizedStr>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ReadBytes", Fast<&py_ReadBytes>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"ReadStrDictInto", Fast<&py_ReadStrDictInto>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject MakeType() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0) "tervan.octetpad.CEncodedOctetPadReader"};
  t.tp_basicsize = sizeof(CEncodedOctetPadReader);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_dealloc = tvb::DeallocByClear<Reader_clear>;
  t.tp_traverse = Reader_traverse;
  t.tp_clear = Reader_clear;
  t.tp_methods = kMethods;
  t.tp_init = Reader_init;
  t.tp_new = Reader_new;
  return t;
}

}  // namespace

CEncodedOctetPadReaderVtab gReaderVtab = {SetStr, ReadInt, ReadTokens, ReadTokenizedStr, ReadBytes,
                                          ReadStrDictInto};
PyTypeObject CEncodedOctetPadReaderType = MakeType();

}  // namespace octetpad
