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

// Recently read tokens and the strings joined from them. The same names and
// type texts come back in record after record, so a direct-mapped table
// hands back the bytes object made before (bytes are immutable: an equal one
// serves as well) instead of making and later freeing a new one, and keeps
// the str form of each for dictionary keys. Short texts only, so the table
// stays small; a slot is simply replaced when another text hashes to it.
struct SharedText {
  PyObject *bytes;  // owned, or null
  PyObject *text;   // owned str form of `bytes` (AsStr), or null until asked for
};
constexpr size_t kSharedSlots = size_t{1} << 13;
constexpr Py_ssize_t kSharedMaxLen = 48;
SharedText gShared[kSharedSlots];

inline uint64_t Load8(const char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}
inline uint64_t Load4(const char *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}
inline uint64_t Mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}

// The slot of a text of 1..kSharedMaxLen bytes: whole words, the last one
// overlapping the one before it.
inline size_t SlotOf(const char *p, Py_ssize_t n) {
  uint64_t h = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  if (n >= 8) {
    for (Py_ssize_t i = 0; i + 8 < n; i += 8) h = Mix(h, Load8(p + i));
    h = Mix(h, Load8(p + n - 8));
  } else if (n >= 4) {
    h = Mix(h, Load4(p) | (Load4(p + n - 4) << 32));
  } else {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    h = Mix(h, u[0] | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16));
  }
  return static_cast<size_t>(h) & (kSharedSlots - 1);
}

// Whether the n (1..kSharedMaxLen) bytes at a and b are equal; short runs
// without a call.
inline bool SameBytes(const char *a, const char *b, Py_ssize_t n) {
  if (n >= 8 && n <= 16)
    return Load8(a) == Load8(b) && Load8(a + n - 8) == Load8(b + n - 8);
  if (n >= 4 && n < 8) return Load4(a) == Load4(b) && Load4(a + n - 4) == Load4(b + n - 4);
  if (n < 4) return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
  return memcmp(a, b, static_cast<size_t>(n)) == 0;
}

// A bytes object with the n bytes at p: the table's one when it holds an
// equal text, else a new one (then kept in the table). New reference.
// The miss of SharedBytes: a new object, which takes over the slot.
__attribute__((noinline)) PyObject *NewSharedBytes(SharedText &s, const char *p, Py_ssize_t n) {
  PyObject *b = PyBytes_FromStringAndSize(p, n);
  if (!b) return nullptr;
  PyObject *old_bytes = s.bytes, *old_text = s.text;
  Py_INCREF(b);
  s.bytes = b;
  s.text = nullptr;
  Py_XDECREF(old_bytes);  // bytes and str: freeing them runs no Python code
  Py_XDECREF(old_text);
  return b;
}

inline __attribute__((always_inline)) PyObject *SharedBytes(const char *p, Py_ssize_t n) {
  if (n == 0 || n > kSharedMaxLen) return PyBytes_FromStringAndSize(n ? p : nullptr, n);
  SharedText &s = gShared[SlotOf(p, n)];
  PyObject *b = s.bytes;
  if (b && PyBytes_GET_SIZE(b) == n && SameBytes(PyBytes_AS_STRING(b), p, n)) {
    Py_INCREF(b);
    return b;
  }
  return NewSharedBytes(s, p, n);
}

// AsStr of a bytes key; the str kept beside it when the key is the table's
// own object. New reference.
PyObject *KeyText(PyObject *key) {
  if (PyBytes_CheckExact(key)) {
    const Py_ssize_t n = PyBytes_GET_SIZE(key);
    if (n > 0 && n <= kSharedMaxLen) {
      SharedText &s = gShared[SlotOf(PyBytes_AS_STRING(key), n)];
      if (s.bytes == key) {
        if (!s.text) {
          s.text = textkit::api.AsStr(key, 0, nullptr);
          if (!s.text) return nullptr;
        }
        Py_INCREF(s.text);
        return s.text;
      }
    }
  }
  return textkit::api.AsStr(key, 0, nullptr);
}

// ReadInt with the one-byte form in line.
inline uint64_t NextInt(CEncodedOctetPadReader *self) {
  const char *p = self->_fCurrPtr;
  if (p && p < self->_fEndPtr && static_cast<unsigned char>(*p) >= 0x80) {
    self->_fCurrPtr = p + 1;
    return static_cast<unsigned char>(*p) - 0x80u;
  }
  return ReadInt(self, 0);
}

// Empties the token list in place. Its storage is kept for the next table
// unless it grew large.
int ClearTokens(PyObject *list) {
  auto *l = reinterpret_cast<PyListObject *>(list);
  const Py_ssize_t n = Py_SIZE(l);
  if (!PyList_CheckExact(list) || l->allocated > 4096) return PyList_SetSlice(list, 0, n, nullptr);
  Py_SET_SIZE(l, 0);
  for (Py_ssize_t i = n; i-- > 0;) Py_DECREF(l->ob_item[i]);  // bytes only: no code runs
  return 0;
}

PyObject *ReadTokens(CEncodedOctetPadReader *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  uint64_t count = ReadInt(self, 0);
  if (count == kBadInt && PyErr_Occurred()) return nullptr;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t n = NextInt(self);
    if (n == kBadInt && PyErr_Occurred()) return nullptr;
    if (n > static_cast<uint64_t>(self->_fEndPtr - self->_fCurrPtr)) {
      PyErr_SetString(PyExc_ValueError, "Invalid encoded byte string: buffer too short in ReadBytes");
      return nullptr;
    }
    PyObject *tok = SharedBytes(self->_fCurrPtr, static_cast<Py_ssize_t>(n));
    if (!tok) return nullptr;
    self->_fCurrPtr += n;
    if (tvb::AppendNew(self->_fTokenList, tok) < 0) return nullptr;
  }
  Py_RETURN_NONE;
}

// Copies n bytes; the short runs most tokens are, without a call.
inline void CopyBytes(char *d, const char *s, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    memcpy(&a, s, 8);
    memcpy(&b, s + n - 8, 8);
    memcpy(d, &a, 8);
    memcpy(d + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    memcpy(&a, s, 4);
    memcpy(&b, s + n - 4, 4);
    memcpy(d, &a, 4);
    memcpy(d + n - 4, &b, 4);
  } else if (n > 0 && n < 4) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  } else if (n > 16) {
    memcpy(d, s, n);
  }
}

PyObject *BadTokenRef(uint64_t index, Py_ssize_t ntokens) {
  PyErr_Format(PyExc_ValueError, "Bad token reference: = %llu, token list len = %zd",
               static_cast<unsigned long long>(index), ntokens);
  return nullptr;
}

PyObject *ReadTokenizedStr(CEncodedOctetPadReader *self, int) {
  if (CheckReady(self) < 0) return nullptr;
  CWritableOctetPad *buf = self->_fTempStrBuffer;
  buf->fLength = 0;  // drops the pieces of a string that failed halfway
  PyObject *const *tokens = reinterpret_cast<PyListObject *>(self->_fTokenList)->ob_item;
  const Py_ssize_t ntokens = PyList_GET_SIZE(self->_fTokenList);
  uint64_t v = NextInt(self);
  if (v == kBadInt && PyErr_Occurred()) return nullptr;
  if ((v >> 1) >= static_cast<uint64_t>(ntokens)) return BadTokenRef(v >> 1, ntokens);
  PyObject *tok = tokens[v >> 1];
  if (v & 1) {
    Py_INCREF(tok);  // a one-token string is the token itself
    return tok;
  }
  // Pieces are joined in the buffer, with the read position and the
  // buffer's state in locals meanwhile (written back before any call that
  // reads them). No Python code runs here, so the token list stays as it is.
  const char *p = self->_fCurrPtr;
  const char *const end = self->_fEndPtr;
  char *out = buf->fBuffer;
  uint64_t len = 0, cap = buf->fAllocatedSize;
  for (;;) {
    const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(tok));
    if (len + n < cap) {
      CopyBytes(out + len, PyBytes_AS_STRING(tok), n);
      len += n;
    } else {
      buf->fLength = len;
      if (PadWriteBytes(buf, PyBytes_AS_STRING(tok), n) < 0) {
        self->_fCurrPtr = p;
        return nullptr;
      }
      out = buf->fBuffer;
      len = buf->fLength;
      cap = buf->fAllocatedSize;
    }
    if (v & 1) break;
    if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      v = static_cast<unsigned char>(*p++) - 0x80u;
    } else {
      self->_fCurrPtr = p;
      buf->fLength = len;
      v = ReadInt(self, 0);
      if (v == kBadInt && PyErr_Occurred()) return nullptr;
      p = self->_fCurrPtr;
    }
    if ((v >> 1) >= static_cast<uint64_t>(ntokens)) {
      self->_fCurrPtr = p;
      buf->fLength = len;
      return BadTokenRef(v >> 1, ntokens);
    }
    tok = tokens[v >> 1];
  }
  self->_fCurrPtr = p;
  buf->fLength = len;
  return SharedBytes(out, static_cast<Py_ssize_t>(len));
}

PyObject *ReadStrDictInto(CEncodedOctetPadReader *self, PyObject *d, int str_keys, int) {
  uint64_t n = ReadInt(self, 0);
  if (n == kBadInt && PyErr_Occurred()) return nullptr;
  for (uint64_t i = 0; i < n; i++) {
    PyObject *key = ReadTokenizedStr(self, 0);
    if (!key) return nullptr;
    if (str_keys) {
      PyObject *k = KeyText(key);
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
  if (ClearTokens(self->_fTokenList) < 0) return nullptr;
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
