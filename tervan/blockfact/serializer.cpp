// _CSerializedRecord (the stored form of a record) and CBlockFactSerializer
// (records to bytes and database tuples and back, scopes-seen bytes).
#include "tervan/blockfact/bf_internal.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace blockfact {

uint64_t gRecordFieldsEpoch = 0;

CBlockFactSerializer_vtab gCBlockFactSerializerVtab;
_CSerializedRecord_vtab g_CSerializedRecordVtab;

namespace {

// ===========================================================================
// _CSerializedRecord, with its free list of released instances.

constexpr int kMaxFreeRecords = 2000;
_CSerializedRecord *gFreeRecords[kMaxFreeRecords];
int gFreeRecordCount = 0;

inline _CSerializedRecord *AsSR(PyObject *o) { return reinterpret_cast<_CSerializedRecord *>(o); }

PyObject *SR_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  if ((args && PyTuple_GET_SIZE(args)) || (kwds && PyDict_GET_SIZE(kwds))) {
    PyErr_SetString(PyExc_TypeError, "_CSerializedRecord() takes no arguments");
    return nullptr;
  }
  _CSerializedRecord *r;
  if (type == &_CSerializedRecord_Type && gFreeRecordCount > 0) {
    r = gFreeRecords[--gFreeRecordCount];
    memset(r, 0, sizeof(_CSerializedRecord));
    (void)PyObject_INIT(reinterpret_cast<PyObject *>(r), type);
    PyObject_GC_Track(r);
  } else {
    r = reinterpret_cast<_CSerializedRecord *>(type->tp_alloc(type, 0));
    if (!r) return nullptr;
  }
  r->vtab = &g_CSerializedRecordVtab;
  r->key = None();
  r->serialized_data = None();
  r->class_ibytes = None();
  r->import_ibytes = None();
  r->scopes_seen = None();
  return reinterpret_cast<PyObject *>(r);
}

int SR_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(AsSR(o)->key);
  Py_VISIT(AsSR(o)->scopes_seen);
  return 0;
}

int SR_clear(PyObject *o) {
  gRecordFieldsEpoch++;
  SetField(&AsSR(o)->key, None());
  SetField(&AsSR(o)->scopes_seen, None());
  return 0;
}

void SR_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  _CSerializedRecord *r = AsSR(o);
  Py_CLEAR(r->key);
  Py_CLEAR(r->serialized_data);
  Py_CLEAR(r->class_ibytes);
  Py_CLEAR(r->import_ibytes);
  Py_CLEAR(r->scopes_seen);
  if (Py_TYPE(o)->tp_basicsize == sizeof(_CSerializedRecord) && Py_TYPE(o) == &_CSerializedRecord_Type &&
      gFreeRecordCount < kMaxFreeRecords) {
    gFreeRecords[gFreeRecordCount++] = r;
  } else {
    Py_TYPE(o)->tp_free(o);
  }
}

int SR_IsEquivalent(_CSerializedRecord *self, PyObject *other, int) {
  if (other == Py_None) return kInfoChanged;
  PyObject *okey, *odata;
  int oinc;
  if (PyObject_TypeCheck(other, &_CSerializedRecord_Type)) {
    okey = NewRef(AsSR(other)->key);
    odata = NewRef(AsSR(other)->serialized_data);
    oinc = AsSR(other)->incomplete != 0;
  } else {
    okey = PyObject_GetAttrString(other, "key");
    if (!okey) return -2;
    odata = PyObject_GetAttrString(other, "serialized_data");
    if (!odata) {
      Py_DECREF(okey);
      return -2;
    }
    PyObject *inc = PyObject_GetAttrString(other, "incomplete");
    oinc = inc ? PyObject_IsTrue(inc) : -1;
    Py_XDECREF(inc);
    if (oinc < 0) {
      Py_DECREF(okey);
      Py_DECREF(odata);
      return -2;
    }
  }
  int result = -2;
  int eq = Eq(self->key, okey);
  if (eq >= 0) {
    if (!eq) {
      result = kInfoChanged;
    } else {
      PyObject *a = self->serialized_data;
      if (a == odata) {
        eq = 1;
      } else if (PyBytes_CheckExact(a) && PyBytes_CheckExact(odata)) {
        eq = PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(odata) &&
             memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(odata), PyBytes_GET_SIZE(a)) == 0;
      } else if (a == Py_None || odata == Py_None) {
        eq = 0;
      } else {
        eq = Eq(a, odata);
      }
      if (eq >= 0) result = !eq ? kInfoChanged : ((self->incomplete != 0) == oinc ? kNoChange : kIncompleteChanged);
    }
  }
  Py_DECREF(okey);
  Py_DECREF(odata);
  return result;
}

int TimeNotOnDisk(PyObject *t) {
  double d = PyFloat_AsDouble(t);
  if (d == -1.0 && PyErr_Occurred()) return -1;
  return !ValidOnDiskMtime(d);
}

int SR_IsTransient(_CSerializedRecord *self, int) {
  if (!ValidOnDiskMtime(self->disk_mtime)) return 1;
  if (self->scopes_seen == Py_None) return 0;
  if (!PyDict_Check(self->scopes_seen)) {
    tvb::RaiseExpected("dict", self->scopes_seen);
    return -2;
  }
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(self->scopes_seen, &pos, &k, &v)) {
    int t = TimeNotOnDisk(v);
    if (t < 0) return -2;
    if (t) return 1;
  }
  return 0;
}

PyObject *PySR_IsEquivalent(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"other", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsEquivalent", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgType(a[0], &_CSerializedRecord_Type, "other") < 0) return nullptr;
  int r = AsSR(self)->vtab->IsEquivalent(AsSR(self), a[0], 1);
  if (r < 0) return nullptr;
  return PyLong_FromLong(r);
}

PyObject *PySR_IsTransient(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("IsTransient", nargs, kwnames) < 0) return nullptr;
  int r = AsSR(self)->vtab->IsTransient(AsSR(self), 1);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyObject *SR_reduce(PyObject *self, PyObject *) {
  _CSerializedRecord *r = AsSR(self);
  PyObject *state = Py_BuildValue("(OOOOOiid)", r->key, r->serialized_data, r->class_ibytes, r->import_ibytes,
                                  r->scopes_seen, r->incomplete, r->to_write, r->disk_mtime);
  if (!state) return nullptr;
  return Reduce(self, "_RestoreCSerializedRecord", state);
}

int FillSR(_CSerializedRecord *r, PyObject *key, PyObject *data, PyObject *cls, PyObject *imp, PyObject *seen,
           int incomplete, int to_write, double mtime) {
  if (key != Py_None && !PyObject_TypeCheck(key, &CBlockFactKey_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(key)->tp_name, "CBlockFactKey");
    return -1;
  }
  for (PyObject *b : {data, cls, imp}) {
    if (b != Py_None && !PyBytes_CheckExact(b)) {
      tvb::RaiseExpected("bytes", b);
      return -1;
    }
  }
  if (seen != Py_None && !PyDict_CheckExact(seen)) {
    tvb::RaiseExpected("dict", seen);
    return -1;
  }
  SetField(&r->key, NewRef(key));
  SetField(&r->serialized_data, NewRef(data));
  SetField(&r->class_ibytes, NewRef(cls));
  SetField(&r->import_ibytes, NewRef(imp));
  SetField(&r->scopes_seen, NewRef(seen));
  r->incomplete = incomplete ? 1 : 0;
  r->to_write = to_write ? 1 : 0;
  r->disk_mtime = mtime;
  return 0;
}

PyObject *SR_setstate(PyObject *self, PyObject *state) {
  PyObject *key, *data, *cls, *imp, *seen;
  int inc, tw;
  double mt;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOOOOiid", &key, &data, &cls, &imp, &seen, &inc, &tw, &mt))
    return nullptr;
  if (AsSR(self)->key != Py_None) gRecordFieldsEpoch++;
  if (FillSR(AsSR(self), key, data, cls, imp, seen, inc, tw, mt) < 0) return nullptr;
  return None();
}

PyMethodDef kSRMethods[] = {
    {"IsEquivalent", BF_FASTCALL(PySR_IsEquivalent), nullptr},
    {"IsTransient", BF_FASTCALL(PySR_IsTransient), nullptr},
    {"__reduce__", SR_reduce, METH_NOARGS, nullptr},
    {"__setstate__", SR_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <size_t Off>
PyObject *SRFlag(PyObject *self, void *) {
  return Bool(*reinterpret_cast<int *>(reinterpret_cast<char *>(self) + Off));
}

PyGetSetDef kSRGetSet[] = {
    {"incomplete", SRFlag<offsetof(_CSerializedRecord, incomplete)>, nullptr, nullptr, nullptr},
    {"to_write", SRFlag<offsetof(_CSerializedRecord, to_write)>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kSRMembers[] = {
    {"key", T_OBJECT, offsetof(_CSerializedRecord, key), READONLY, nullptr},
    {"serialized_data", T_OBJECT, offsetof(_CSerializedRecord, serialized_data), READONLY, nullptr},
    {"class_ibytes", T_OBJECT, offsetof(_CSerializedRecord, class_ibytes), READONLY, nullptr},
    {"import_ibytes", T_OBJECT, offsetof(_CSerializedRecord, import_ibytes), READONLY, nullptr},
    {"scopes_seen", T_OBJECT, offsetof(_CSerializedRecord, scopes_seen), READONLY, nullptr},
    {"disk_mtime", T_DOUBLE, offsetof(_CSerializedRecord, disk_mtime), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject *PySerializedRecord(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key",         "serialized_data", "class_ibytes", "import_ibytes",
                                   "scopes_seen", "incomplete",      "modified",     "disk_mtime",
                                   nullptr};
  PyObject *a[8];
  if (tvb::ParseArgs("_SerializedRecord", args, nargs, kwnames, kw, 8, 8, a) < 0) return nullptr;
  int inc = PyObject_IsTrue(a[5]);
  if (inc < 0) return nullptr;
  int mod = PyObject_IsTrue(a[6]);
  if (mod < 0) return nullptr;
  double mt = PyFloat_AsDouble(a[7]);
  if (mt == -1.0 && PyErr_Occurred()) return nullptr;
  return reinterpret_cast<PyObject *>(NewSerializedRecord(a[0], a[1], a[2], a[3], a[4], inc, mod, mt));
}

// ===========================================================================
// CBlockFactSerializer

inline CBlockFactSerializer *AsSer(PyObject *o) { return reinterpret_cast<CBlockFactSerializer *>(o); }
inline octetpad::CWritableOctetPad *Pad(CBlockFactSerializer *s) {
  return reinterpret_cast<octetpad::CWritableOctetPad *>(s->fWriteBuffer);
}
inline octetpad::CEncodedOctetPadReader *Reader(CBlockFactSerializer *s) {
  return reinterpret_cast<octetpad::CEncodedOctetPadReader *>(s->fEncodedReader);
}

int Ready(CBlockFactSerializer *s) {
  if (s->fWriteBuffer == Py_None || s->fEncodedReader == Py_None || s->fTokens == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'Reset'");
    return -1;
  }
  return 0;
}

// Appends one variable-length integer to a byte string (the one-byte form
// in place, the longer ones out of line).
__attribute__((noinline)) void PutLongInt(std::string &out, uint64_t v) {
  char buf[12];
  int n = 0;
  while (v > 0) {
    unsigned bits = v & 63;
    v >>= 6;
    buf[n++] = static_cast<char>(v ? bits + 64 : bits + 192);
  }
  out.append(buf, static_cast<size_t>(n));
}

inline __attribute__((always_inline)) void PutInt(std::string &out, uint64_t v) {
  if (v < 128)
    out.push_back(static_cast<char>(v + 128));
  else
    PutLongInt(out, v);
}

// Copies `n` bytes; short runs in words read and written within the runs.
inline __attribute__((always_inline)) void CopyBytes(char *to, const char *from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      memcpy(to, from, n);
      return;
    }
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + n - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + n - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n >> 1] = from[n >> 1];
    to[n - 1] = from[n - 1];
  }
}

// A growable array whose appends stay inline (a failed growth is
// remembered and reported once the array is read).
template <typename T, size_t kFirstCap>
struct InlineBuf {
  T *p = nullptr;
  size_t n = 0, cap = 0;
  bool failed = false;

  InlineBuf() = default;
  InlineBuf(const InlineBuf &) = delete;
  InlineBuf &operator=(const InlineBuf &) = delete;
  ~InlineBuf() { free(p); }

  __attribute__((noinline)) bool Grow(size_t need) {
    size_t c = cap ? cap * 2 : kFirstCap;
    while (c < need) c *= 2;
    T *q = static_cast<T *>(realloc(p, c * sizeof(T)));
    if (!q) {
      failed = true;
      return false;
    }
    p = q;
    cap = c;
    return true;
  }
  inline bool push_back(const T &t) {
    if (n == cap && !Grow(n + 1)) return false;
    p[n++] = t;
    return true;
  }
  inline void append(const T *q, size_t k) {
    if (cap - n < k && !Grow(n + k)) return;
    CopyBytes(reinterpret_cast<char *>(p + n), reinterpret_cast<const char *>(q), k * sizeof(T));
    n += k;
  }
  // Room for `k` more items; null when it cannot be made.
  inline T *Reserve(size_t k) {
    if (cap - n < k && !Grow(n + k)) return nullptr;
    return p + n;
  }
  void clear() {
    n = 0;
    failed = false;
  }
  size_t size() const { return n; }
  const T *data() const { return p; }
  T &operator[](size_t i) { return p[i]; }
  const T *begin() const { return p; }
  const T *end() const { return p + n; }
};
using ByteBuf = InlineBuf<char, 256>;

// The variable-length integer into a buffer: the one-byte form in place,
// the longer ones out of line.
__attribute__((noinline)) void PutLongInt(ByteBuf &out, uint64_t v) {
  char *o = out.Reserve(11);
  if (!o) return;
  int n = 0;
  while (v > 0) {
    unsigned bits = v & 63;
    v >>= 6;
    o[n++] = static_cast<char>(v ? bits + 64 : bits + 192);
  }
  out.n += static_cast<size_t>(n);
}

inline __attribute__((always_inline)) void PutInt(ByteBuf &out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v + 128));
  } else if (v < 4096) {
    char *o = out.Reserve(2);
    if (!o) return;
    o[0] = static_cast<char>((v & 63) + 64);
    o[1] = static_cast<char>((v >> 6) + 192);
    out.n += 2;
  } else {
    PutLongInt(out, v);
  }
}

// Bytes a variable-length integer takes.
inline size_t IntSize(uint64_t v) {
  if (v < 128) return 1;
  size_t n = 0;
  while (v > 0) {
    v >>= 6;
    n++;
  }
  return n;
}

// Writes a variable-length integer at `o`; the end of what was written.
inline char *PutIntAt(char *o, uint64_t v) {
  if (v < 128) {
    *o++ = static_cast<char>(v + 128);
    return o;
  }
  if (v < 4096) {  // two groups: the references to the tokens of most records
    o[0] = static_cast<char>((v & 63) + 64);
    o[1] = static_cast<char>((v >> 6) + 192);
    return o + 2;
  }
  while (v > 0) {
    unsigned bits = v & 63;
    v >>= 6;
    *o++ = static_cast<char>(v ? bits + 64 : bits + 192);
  }
  return o;
}

// Equality of `n` bytes at two places, short runs compared in words read
// within the runs.
inline bool SameBytes(const char *a, const char *b, size_t n) {
  if (n >= 8) {
    if (n > 16) return memcmp(a, b, n) == 0;
    uint64_t x0, y0, x1, y1;
    memcpy(&x0, a, 8);
    memcpy(&y0, b, 8);
    memcpy(&x1, a + n - 8, 8);
    memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    memcpy(&x0, a, 4);
    memcpy(&y0, b, 4);
    memcpy(&x1, a + n - 4, 4);
    memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

int WriteU64(CBlockFactSerializer *s, uint64_t v) {
  char buf[12];
  int n = 0;
  if (v < 128) {
    buf[n++] = static_cast<char>(v + 128);
  } else {
    while (v > 0) {
      unsigned bits = v & 63;
      v >>= 6;
      buf[n++] = static_cast<char>(v ? bits + 64 : bits + 192);
    }
  }
  return octetpad::PadWriteBytes(Pad(s), buf, n);
}

PyObject *Ser_Clear(CBlockFactSerializer *self) {
  if (Ready(self) < 0) return nullptr;
  Pad(self)->fLength = 0;
  PyDict_Clear(self->fTokens);
  return None();
}

PyObject *Ser_WriteInt(CBlockFactSerializer *self, PyObject *value, int) {
  if (Ready(self) < 0) return nullptr;
  if (!PyLong_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  if (_PyLong_Sign(value) < 0) {
    if (AssertOn()) return AssertFail();
    PyErr_SetString(PyExc_ValueError, "can't write a negative integer");
    return nullptr;
  }
  int overflow = 0;
  unsigned long long v = PyLong_AsUnsignedLongLong(value);
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
    PyErr_Clear();
    overflow = 1;
  }
  if (!overflow) {
    if (WriteU64(self, v) < 0) return nullptr;
    return None();
  }
  // Beyond 64 bits: the same groups of 6 bits, on the unbounded integer.
  PyObject *rest = NewRef(value);
  PyObject *mask = PyLong_FromLong(63), *six = PyLong_FromLong(6);
  int rc = mask && six ? 0 : -1;
  while (rc == 0) {
    int pos = PyObject_IsTrue(rest);
    if (pos <= 0) {
      if (pos < 0) rc = -1;
      break;
    }
    PyObject *bits = PyNumber_And(rest, mask);
    PyObject *next = bits ? PyNumber_Rshift(rest, six) : nullptr;
    if (!next) {
      Py_XDECREF(bits);
      rc = -1;
      break;
    }
    long b = PyLong_AsLong(bits);
    Py_DECREF(bits);
    Py_SETREF(rest, next);
    int more = PyObject_IsTrue(rest);
    if (more < 0 || octetpad::PadWriteByte(Pad(self), static_cast<uint8_t>(more ? b + 64 : b + 192)) < 0) rc = -1;
  }
  Py_XDECREF(rest);
  Py_XDECREF(mask);
  Py_XDECREF(six);
  return rc ? nullptr : None();
}

int Ser_GetTokenIndex(CBlockFactSerializer *self, PyObject *token) {
  PyObject *idx = PyDict_GetItemWithError(self->fTokens, token);
  if (idx) return static_cast<int>(PyLong_AsLong(idx));
  if (PyErr_Occurred()) return -1;
  Py_ssize_t n = PyDict_GET_SIZE(self->fTokens);
  PyObject *v = PyLong_FromSsize_t(n);
  if (!v) return -1;
  int rc = PyDict_SetItem(self->fTokens, token, v);
  Py_DECREF(v);
  return rc < 0 ? -1 : static_cast<int>(n);
}

int TokenRef(CBlockFactSerializer *self, const char *p, Py_ssize_t len, bool last) {
  PyObject *tok = PyBytes_FromStringAndSize(p, len);
  if (!tok) return -1;
  int i = self->vtab->GetTokenIndex(self, tok);
  Py_DECREF(tok);
  if (i < 0) return -1;
  return WriteU64(self, static_cast<uint64_t>(i) * 2 + (last ? 1 : 0));
}

inline bool IsDelimiter(char c) {
  return c == ' ' || c == '(' || c == ')' || c == ',' || c == '.' || c == '[' || c == ']';
}

int WriteText(CBlockFactSerializer *self, PyObject *text) {
  if (text == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  PyObject *b = AsUtf8(text);
  if (!b) return -1;
  const char *p = PyBytes_AS_STRING(b);
  Py_ssize_t n = PyBytes_GET_SIZE(b);
  if (n > INT32_MAX) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_OverflowError, "text too long to serialize");
    return -1;
  }
  int rc = 0;
  if (n == 0) {
    rc = TokenRef(self, p, 0, true);
  } else {
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n && rc == 0; i++) {
      if (!IsDelimiter(p[i])) continue;
      if (start != i && TokenRef(self, p + start, i - start, false) < 0) {
        rc = -1;
        break;
      }
      rc = TokenRef(self, p + i, 1, i == n - 1);
      start = i + 1;
    }
    if (rc == 0 && start != n) rc = TokenRef(self, p + start, n - start, true);
  }
  Py_DECREF(b);
  return rc;
}

PyObject *Ser_WriteStr(CBlockFactSerializer *self, PyObject *text) {
  if (Ready(self) < 0 || WriteText(self, text) < 0) return nullptr;
  return None();
}

PyObject *Ser_WriteStrDict(CBlockFactSerializer *self, PyObject *d) {
  if (Ready(self) < 0) return nullptr;
  if (d == Py_None) {
    if (WriteU64(self, 0) < 0) return nullptr;
    return None();
  }
  PyObject *keys = PySequence_List(d);
  if (!keys) return nullptr;
  int rc = PyList_Sort(keys);
  if (rc == 0) rc = WriteU64(self, static_cast<uint64_t>(PyList_GET_SIZE(keys)));
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(keys); i++) {
    PyObject *k = PyList_GET_ITEM(keys, i);
    PyObject *v = PyObject_GetItem(d, k);
    if (!v) {
      rc = -1;
      break;
    }
    rc = WriteText(self, k);
    if (rc == 0) rc = WriteText(self, v);
    Py_DECREF(v);
  }
  Py_DECREF(keys);
  return rc ? nullptr : None();
}

// The token table (count, then length and bytes per token) as a byte string.
int TokenTable(CBlockFactSerializer *self, std::string &out) {
  Py_ssize_t n = PyDict_GET_SIZE(self->fTokens);
  std::vector<PyObject *> toks(n, nullptr);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(self->fTokens, &pos, &k, &v)) {
    long i = PyLong_AsLong(v);
    if (i == -1 && PyErr_Occurred()) return -1;
    if (i < 0 || i >= n || toks[i]) {
      PyErr_SetString(PyExc_ValueError, "token table indexes are not 0..n-1");
      return -1;
    }
    if (!PyBytes_Check(k)) {
      tvb::RaiseExpected("bytes", k);
      return -1;
    }
    toks[i] = k;
  }
  PutInt(out, static_cast<uint64_t>(n));
  for (PyObject *t : toks) {
    PutInt(out, static_cast<uint64_t>(PyBytes_GET_SIZE(t)));
    out.append(PyBytes_AS_STRING(t), PyBytes_GET_SIZE(t));
  }
  return 0;
}

PyObject *Ser_WriteTokens(CBlockFactSerializer *self, int) {
  if (Ready(self) < 0) return nullptr;
  std::string t;
  if (TokenTable(self, t) < 0) return nullptr;
  if (octetpad::PadWriteBytes(Pad(self), t.data(), t.size()) < 0) return nullptr;
  return None();
}

// Ends a complete write: token table, then the body in the buffer; clears.
PyObject *FinishWrite(CBlockFactSerializer *self) {
  std::string t;
  if (TokenTable(self, t) < 0) return nullptr;
  octetpad::CWritableOctetPad *pad = Pad(self);
  PyObject *res = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(t.size() + pad->fLength));
  if (res) {
    memcpy(PyBytes_AS_STRING(res), t.data(), t.size());
    memcpy(PyBytes_AS_STRING(res) + t.size(), pad->fBuffer, pad->fLength);
  }
  pad->fLength = 0;
  PyDict_Clear(self->fTokens);
  return res;
}

// Starts a complete write on a clear serializer (a failed write before
// leaves nothing behind).
int StartWrite(CBlockFactSerializer *self) {
  if (Ready(self) < 0) return -1;
  Pad(self)->fLength = 0;
  PyDict_Clear(self->fTokens);
  return 0;
}

bool HasColonThen(const char *p, Py_ssize_t n, char a, char b, char c);
bool TwoBytePrefix(PyObject *prefix);

// What the last record write saw of the class and import prefixes in the
// values of its type equivalences, for the look the record's classes and
// imports are extracted with next: set when every value was exact bytes,
// and good while that dict is unchanged (a dict's version tag is new at
// every change and never given to another dict).
struct PrefixNote {
  PyObject *dict = nullptr;  // not held: compared only
  uint64_t version = 0;
  char c1 = 0, i1 = 0, f1 = 0;  // the prefixes' letters looked for
  bool found = false;           // a value holds one of them
};
PrefixNote gPrefixNote;

inline uint64_t DictVersion(PyObject *d) { return reinterpret_cast<PyDictObject *>(d)->ma_version_tag; }

// A complete record write kept in native buffers: the same bytes as the
// slot-by-slot writers (token table in first-use order, then the body), with
// the token table held in a native map while the record is written.
struct FastWriter {
  ByteBuf body;
  // The token table as it is written (first-use order, each token's length
  // then its bytes), with an open-addressing index over the tokens.
  ByteBuf arena;
  struct Tok {
    size_t off;     // of its bytes in the arena (past its length)
    uint32_t len;   // at most INT32_MAX (longer texts are refused)
    uint32_t slot;  // its slot in the index; kNoSlot for a delimiter
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  // While a value of the type equivalences is written: its bytes are also
  // looked at for a colon followed by one of the three letters (the class
  // and import prefixes), in the same pass as the delimiters.
  bool look_colon = false;
  bool colon_found = false;
  char colon_then[3] = {0, 0, 0};
#if defined(__SSE2__)
  __m128i colon_letters[3];  // each letter in every byte
#endif
  // The tokens in first-use order.
  InlineBuf<Tok, 64> toks;
  // A slot: a token of at most eight bytes with its ShortWord, a longer one
  // with its hash, then its length and its index + 1 (0 for a free slot).
  // A short token is found in its slot alone, without a look at the tokens.
  struct Slot {
    uint64_t word;
    uint32_t len;
    uint32_t idx1;
  };
  std::vector<Slot> slots;
  uint32_t mask = 0;

  FastWriter() {
    ClearDelimiters();
    slots.assign(128, Slot{0, 0, 0});
    mask = 127;
    arena.Reserve(1024);
    toks.Grow(1);
  }

  // The hash of a token's bytes (only ever compared within one table):
  // eight bytes a step, the last up to eight read as two overlapping words.
  static inline uint64_t Load64(const char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
  }
  static inline uint32_t Load32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  static inline __attribute__((always_inline)) uint32_t Hash(const char *p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(n) * 0xC2B2AE3D27D4EB4Full);
    if (n > 8 && n <= 16) {
      // Nine to sixteen bytes (most long pieces): two overlapping words.
      h = (h ^ Load64(p)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 31;
      h = (h ^ Load64(p + n - 8)) * 0xC4CEB9FE1A85EC53ull;
      h ^= h >> 29;
      h *= 0x9E3779B97F4A7C15ull;
      return static_cast<uint32_t>(h >> 32);
    }
    size_t left = n;
    while (left > 8) {
      h = (h ^ Load64(p)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 31;
      p += 8;
      left -= 8;
    }
    uint64_t w;
    if (left >= 4)
      w = (static_cast<uint64_t>(Load32(p)) << 32) | Load32(p + left - 4);
    else if (left > 0)
      w = static_cast<unsigned char>(p[0]) | (static_cast<uint64_t>(static_cast<unsigned char>(p[left >> 1])) << 8) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[left - 1])) << 16);
    else
      w = 0;
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32);
  }

  // A text of at most eight bytes as one word (with its length, the word
  // tells the bytes): its first and last four bytes, or the first, middle
  // and last of a shorter one.
  static inline __attribute__((always_inline)) uint64_t ShortWord(const char *p, size_t n) {
    if (n >= 4) return (static_cast<uint64_t>(Load32(p)) << 32) | Load32(p + n - 4);
    if (n > 0)
      return static_cast<unsigned char>(p[0]) | (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
             (static_cast<uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    return 0;
  }
  // The word's high half (the first four bytes) is folded into its low half
  // before the multiplication, so that every byte reaches the low bits of
  // the hash, which pick the slot: tokens that differ only in their leading
  // bytes (f1000 ... f1999) would otherwise crowd into a few runs of slots.
  static inline __attribute__((always_inline)) uint32_t ShortHash(uint64_t w, size_t n) {
    return static_cast<uint32_t>(((w ^ (w >> 32) ^ (static_cast<uint64_t>(n) * 0xC2B2AE3D27D4EB4Full)) *
                                  0x9E3779B97F4A7C15ull) >> 32);
  }

  // The hash a slot's token was placed by.
  static inline uint32_t SlotHash(const Slot &e) {
    return e.len <= 8 ? ShortHash(e.word, e.len) : static_cast<uint32_t>(e.word);
  }

  __attribute__((noinline)) void Grow() {
    size_t cap = slots.size() * 2;
    std::vector<Slot> ns(cap, Slot{0, 0, 0});
    uint32_t nmask = static_cast<uint32_t>(cap - 1);
    for (const Slot &e : slots) {
      if (!e.idx1) continue;
      uint32_t j = SlotHash(e) & nmask;
      while (ns[j].idx1) j = (j + 1) & nmask;
      ns[j] = e;
      toks[e.idx1 - 1].slot = j;
    }
    slots.swap(ns);
    mask = nmask;
  }


  // The one-byte tokens of the delimiters have their indexes at hand (a
  // piece between delimiters never equals one of them).
  uint32_t delim_index[256];  // token index + 1, or 0; only delimiter bytes are used

  void ClearDelimiters() {
    for (unsigned char c : {' ', '(', ')', ',', '.', '[', ']'}) delim_index[c] = 0;
  }

  // The references of a text go to `o`, within the room made for them.
  inline __attribute__((always_inline)) void DelimiterToken(char *&o, unsigned char c, bool last) {
    uint32_t s = delim_index[c];
    if (!s) s = NewDelimiterToken(c);
    o = PutIntAt(o, static_cast<uint64_t>(s - 1) * 2 + (last ? 1 : 0));
  }

  __attribute__((noinline)) uint32_t NewDelimiterToken(unsigned char c) {
    const uint32_t s = static_cast<uint32_t>(toks.size()) + 1;
    if (!toks.push_back({arena.size() + 1, 1, kNoSlot})) return s;  // Result reports it
    delim_index[c] = s;
    PutInt(arena, 1);
    arena.push_back(static_cast<char>(c));
    return s;
  }

  // A token's reference. A token of at most eight bytes is looked up by its
  // word (no look at the arena); longer ones by their hash, then bytes.
  inline __attribute__((always_inline)) void Token(char *&o, const char *p, size_t n, bool last) {
    uint64_t w;
    uint32_t h;
    if (n <= 8) {
      w = ShortWord(p, n);
      h = ShortHash(w, n);
    } else {
      h = Hash(p, n);
      w = h;
    }
    const Slot *sl = slots.data();
    const uint32_t msk = mask;
    uint32_t j = h & msk;
    uint32_t i;
    for (;;) {
      const Slot &e = sl[j];
      if (!e.idx1) {
        i = NewToken(p, n, w, j);
        break;
      }
      if (e.word == w && e.len == n && (n <= 8 || SameBytes(arena.data() + toks[e.idx1 - 1].off, p, n))) {
        i = e.idx1 - 1;
        break;
      }
      j = (j + 1) & msk;
    }
    o = PutIntAt(o, static_cast<uint64_t>(i) * 2 + (last ? 1 : 0));
  }

  // A new token in free slot `j` (`w`: its slot word): its index.
  inline __attribute__((always_inline)) uint32_t NewToken(const char *p, size_t n, uint64_t w, uint32_t j) {
    const uint32_t i = static_cast<uint32_t>(toks.size());
    PutInt(arena, n);
    const size_t off = arena.size();
    arena.append(p, n);
    // No entry for bytes or a token not kept; Result reports it.
    if (arena.failed || !toks.push_back({off, static_cast<uint32_t>(n), j})) return i;
    slots[j] = Slot{w, static_cast<uint32_t>(n), i + 1};
    if ((toks.size() + 1) * 2 > slots.size()) Grow();
    return i;
  }

  inline __attribute__((always_inline)) int Text(PyObject *text) {
    const char *p;
    Py_ssize_t n;
    PyObject *tmp = nullptr;
    if (PyBytes_Check(text)) {
      p = PyBytes_AS_STRING(text);
      n = PyBytes_GET_SIZE(text);
    } else if (PyUnicode_Check(text)) {
      if (PyUnicode_IS_COMPACT_ASCII(text)) {  // its UTF-8 is its data
        p = static_cast<const char *>(PyUnicode_DATA(text));
        n = PyUnicode_GET_LENGTH(text);
      } else if (!(p = PyUnicode_AsUTF8AndSize(text, &n))) {
        return -1;
      }
    } else if (text == Py_None) {
      PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
      return -1;
    } else {
      tmp = AsUtf8(text);
      if (!tmp) return -1;
      p = PyBytes_AS_STRING(tmp);
      n = PyBytes_GET_SIZE(tmp);
    }
    int rc = Bytes(p, n);
    Py_XDECREF(tmp);
    return rc;
  }

  // The tokens of a text's UTF-8 bytes.
  inline __attribute__((always_inline)) int Bytes(const char *p, Py_ssize_t n) {
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__)
    // A text of one to sixteen bytes without a delimiter (most keys, many
    // values) is one token: a single load tells when the sixteen bytes from
    // the text stay within their page, and the reference is written without
    // the scan's setting up.
    if (n > 0 && n <= 16 && (reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 16 &&
        !(DelimiterMask(p) & ((1u << n) - 1))) {
      if (look_colon && (ColonThenMask(p) & ((1u << (n - 1)) - 1))) colon_found = true;
      // One reference, to a token below the count so far + 1: at most six
      // bytes (the count is below 2^32).
      if (!body.Reserve(6)) {
        PyErr_NoMemory();
        return -1;
      }
      char *o = body.p + body.n;
      Token(o, p, static_cast<size_t>(n), true);
      body.n = static_cast<size_t>(o - body.p);
      return 0;
    }
#endif
    return SplitBytes(p, n);
  }

  // Bytes() of a text that may hold delimiters.
  __attribute__((noinline)) int SplitBytes(const char *p, Py_ssize_t n) {
    if (n > INT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "text too long to serialize");
      return -1;
    }
    // A text of n bytes makes at most n references (one when empty), each
    // to a token below the count so far + n + 1: room for all of them is
    // made at once.
    const size_t refs = static_cast<size_t>(n) + 1;
    if (!body.Reserve(refs * IntSize(2 * (toks.size() + refs) + 1))) {
      PyErr_NoMemory();
      return -1;
    }
    char *o = body.p + body.n;
    if (n == 0) {
      Token(o, p, 0, true);
    } else {
      // The delimiters are found sixteen bytes at a time; the pieces between
      // them are hashed whole.
      Py_ssize_t start = 0, base = 0;
#if defined(__SSE2__)
      // A colon that ends a block is carried to the block after it. The
      // last block (fewer than sixteen bytes) is read in one load when the
      // sixteen bytes from it stay within their page, else from a copy; the
      // bits past the text are cleared. Every block's delimiters are taken
      // at one place.
      unsigned carry = 0;
      alignas(16) char tail[16];
      for (; base < n; base += 16) {
        const char *q = p + base;
        unsigned in_text = 0xFFFFu;
        if (n - base < 16) {
          in_text = (1u << (n - base)) - 1;
#if !defined(__SANITIZE_ADDRESS__)
          if ((reinterpret_cast<uintptr_t>(q) & 4095) > 4096 - 16)
#endif
          {
            memset(tail, 0, sizeof tail);
            memcpy(tail, q, static_cast<size_t>(n - base));
            q = tail;
          }
        }
        if (look_colon) ColonStep(q, in_text, carry);
        for (unsigned m = DelimiterMask(q) & in_text; m; m &= m - 1) Delimiter(o, p, n, start, base + __builtin_ctz(m));
      }
#else
      if (look_colon && HasColonThen(p, n, colon_then[0], colon_then[1], colon_then[2])) colon_found = true;
      static const DelimiterTable kDelims;
      for (; base < n; base++)
        if (kDelims.is[static_cast<unsigned char>(p[base])]) Delimiter(o, p, n, start, base);
#endif
      if (start != n) Token(o, p + start, static_cast<size_t>(n - start), true);
    }
    body.n = static_cast<size_t>(o - body.p);
    return 0;
  }

  // The piece before the delimiter at `d` (from `start`), then the delimiter.
  inline __attribute__((always_inline)) void Delimiter(char *&o, const char *p, Py_ssize_t n, Py_ssize_t &start,
                                                      Py_ssize_t d) {
    if (start != d) Token(o, p + start, static_cast<size_t>(d - start), false);
    DelimiterToken(o, static_cast<unsigned char>(p[d]), d == n - 1);
    start = d + 1;
  }

#if defined(__SSE2__)
  // Bit i set when byte i of the sixteen is one of ' ' ( ) , . [ ].
  static inline unsigned DelimiterMask(const char *q) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')')));  // ( )
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('.')));  // , .
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('[')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  }

  // Bit i set when byte i of the sixteen is a colon and byte i + 1 one of
  // the three letters looked for (bit 15: never).
  inline unsigned ColonThenMask(const char *q) const {
    unsigned colons, letters;
    ColonMasks(q, colons, letters);
    return colons & (letters >> 1);
  }
  inline void ColonMasks(const char *q, unsigned &colons, unsigned &letters) const {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    __m128i l = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, colon_letters[0]), _mm_cmpeq_epi8(v, colon_letters[1])),
                             _mm_cmpeq_epi8(v, colon_letters[2]));
    letters = static_cast<unsigned>(_mm_movemask_epi8(l));
  }
  // One block of a text (the bytes of `in_text` only): a colon followed by
  // a letter within it, or a letter first after a colon that ended the
  // block before, is found.
  inline void ColonStep(const char *q, unsigned in_text, unsigned &carry) {
    unsigned colons, letters;
    ColonMasks(q, colons, letters);
    colons &= in_text;
    letters &= in_text;
    if ((colons & (letters >> 1)) | (carry & letters)) colon_found = true;
    carry = colons >> 15;
  }
#endif

  struct DelimiterTable {
    bool is[256];
    DelimiterTable() {
      for (int c = 0; c < 256; c++) is[c] = IsDelimiter(static_cast<char>(c));
    }
  };

  // One key of a string dictionary with its value and the key's bytes.
  struct Item {
    const char *p;
    size_t n;
    PyObject *key, *value;
    uint64_t prefix;  // the first eight bytes (zeros past the end), most significant first
  };

  static inline uint64_t Prefix(const char *p, size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (n >= 8) {
      uint64_t v;
      memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    if (n >= 4) {
      // Bytes 0-3 and n-4..n-1 put in their places (the bytes both hold
      // land on the same bits).
      uint32_t hi, lo;
      memcpy(&hi, p, 4);
      memcpy(&lo, p + n - 4, 4);
      return (static_cast<uint64_t>(__builtin_bswap32(hi)) << 32) |
             (static_cast<uint64_t>(__builtin_bswap32(lo)) << (64 - 8 * n));
    }
#endif
    if (n > 8) n = 8;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
    return v;
  }
  std::vector<Item> items;

  // A dict whose keys are all exact str (or all exact bytes) with their
  // UTF-8 at hand: its items in the order of the sorted keys, without a key
  // list (the byte order of UTF-8 is the code point order). 1 when the dict
  // does not qualify (nothing written, no exception).
  // `note`: the values are also looked at for the prefixes it names, and
  // it is filled when they are all exact bytes.
  int DictOfPlainKeys(PyObject *d, PrefixNote *note) {
    items.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool str_keys = false, bytes_keys = false, plain_values = true;
    bool bytes_values = true;
    while (_PyDict_Next(d, &pos, &k, &v, nullptr)) {
      plain_values = plain_values && (PyBytes_CheckExact(v) || PyUnicode_CheckExact(v));
      if (note && !PyBytes_CheckExact(v)) bytes_values = false;
      const char *p;
      Py_ssize_t n;
      if (PyUnicode_CheckExact(k)) {
        str_keys = true;
        if (PyUnicode_IS_COMPACT_ASCII(k)) {
          p = static_cast<const char *>(PyUnicode_DATA(k));
          n = PyUnicode_GET_LENGTH(k);
        } else if (!(p = PyUnicode_AsUTF8AndSize(k, &n))) {
          PyErr_Clear();  // the general path raises it in its place
          return 1;
        }
      } else if (PyBytes_CheckExact(k)) {
        bytes_keys = true;
        p = PyBytes_AS_STRING(k);
        n = PyBytes_GET_SIZE(k);
      } else {
        return 1;
      }
      if (str_keys && bytes_keys) return 1;
      items.push_back({p, static_cast<size_t>(n), k, v, 0});
    }
    // The values are looked at for the prefixes as they are written.
    const bool look = note && bytes_values;
    const uint64_t version = look ? DictVersion(d) : 0;
    if (look) {
      colon_then[0] = note->c1;
      colon_then[1] = note->i1;
      colon_then[2] = note->f1;
#if defined(__SSE2__)
      for (int i = 0; i < 3; i++) colon_letters[i] = _mm_set1_epi8(colon_then[i]);
#endif
      colon_found = false;
    }
    if (items.size() > 1) {
      for (Item &it : items) it.prefix = Prefix(it.p, it.n);
      // Byte order: the prefixes first; equal prefixes compare the rest.
      std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        int c = memcmp(a.p, b.p, a.n < b.n ? a.n : b.n);
        return c < 0 || (c == 0 && a.n < b.n);
      });
    }
    // Writing a value of another type than bytes or str may run Python
    // code: then the keys and values are held until the dict is written.
    if (!plain_values)
      for (const Item &it : items) {
        Py_INCREF(it.key);
        Py_INCREF(it.value);
      }
    PutInt(body, static_cast<uint64_t>(items.size()));
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < items.size(); i++) {
      rc = Bytes(items[i].p, static_cast<Py_ssize_t>(items[i].n));  // the key's bytes are at hand
      look_colon = look && !colon_found;
      if (rc == 0) rc = Text(items[i].value);
      look_colon = false;
    }
    if (look) {
      note->dict = d;
      note->version = version;
      note->found = colon_found;
    }
    if (!plain_values)
      for (const Item &it : items) {
        Py_DECREF(it.key);
        Py_DECREF(it.value);
      }
    items.clear();
    return rc;
  }

  int Dict(PyObject *d, PrefixNote *note = nullptr) {
    if (d == Py_None) {
      PutInt(body, 0);
      return 0;
    }
    if (PyDict_CheckExact(d)) {
      if (PyDict_GET_SIZE(d) == 0) {  // many of a record's dicts: the count 0, no value to look at
        if (note) {
          note->dict = d;
          note->version = DictVersion(d);
          note->found = false;
        }
        PutInt(body, 0);
        return 0;
      }
      int rc = DictOfPlainKeys(d, note);
      if (rc != 1) return rc;
    }
    PyObject *keys = PySequence_List(d);
    if (!keys) return -1;
    int rc = PyList_Sort(keys);
    if (rc == 0) PutInt(body, static_cast<uint64_t>(PyList_GET_SIZE(keys)));
    for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(keys); i++) {
      PyObject *k = PyList_GET_ITEM(keys, i);
      PyObject *v = PyDict_CheckExact(d) ? Py_XNewRef(PyDict_GetItemWithError(d, k)) : PyObject_GetItem(d, k);
      if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
        rc = -1;
        break;
      }
      rc = Text(k);
      if (rc == 0) rc = Text(v);
      Py_DECREF(v);
    }
    Py_DECREF(keys);
    return rc;
  }

  // Back to an empty table and body; the memory is kept (a table grown by
  // a very large record goes back to its first size).
  void Reset() {
    ClearDelimiters();
    body.clear();
    arena.clear();
    if (slots.size() > 1024) {
      slots.assign(128, Slot{0, 0, 0});
      mask = 127;
    } else {
      for (const Tok &t : toks)
        if (t.slot != kNoSlot) slots[t.slot].idx1 = 0;
    }
    toks.clear();
  }

  // The token table (count, then the table as the arena holds it), then
  // the body, written straight into the result.
  PyObject *Result() {
    if (body.failed || arena.failed || toks.failed) return PyErr_NoMemory();
    const size_t count = toks.size();
    const size_t head = IntSize(count) + arena.size();
    PyObject *res = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head + body.size()));
    if (!res) return nullptr;
    char *o = PutIntAt(PyBytes_AS_STRING(res), count);
    if (arena.size()) memcpy(o, arena.data(), arena.size());
    o += arena.size();
    if (body.size()) memcpy(o, body.data(), body.size());
    return res;
  }
};

// The writer that record writes reuse (its buffers and table stay
// allocated); a write that starts while it is busy (Python code run by a
// write reaching another one) uses a writer of its own.
FastWriter gWriter;
bool gWriterBusy = false;

PyObject *WriteRecordWith(FastWriter &w, CBlockFact *r) {
  // The type equivalences are looked at for the class and import prefixes
  // as they are written (the extraction that follows the write reads the
  // note in place of going over them again).
  PrefixNote note;
  PyObject *cp = *gNf.kClassPrefix, *ip = *gNf.kImportPrefix, *fp = *gNf.kFromImportPrefix;
  const bool look = TwoBytePrefix(cp) && TwoBytePrefix(ip) && TwoBytePrefix(fp);
  if (look) {
    note.c1 = PyBytes_AS_STRING(cp)[1];
    note.i1 = PyBytes_AS_STRING(ip)[1];
    note.f1 = PyBytes_AS_STRING(fp)[1];
  }
  gPrefixNote.dict = nullptr;
  if (w.Text(r->scope_ibytes) < 0) return nullptr;
  if (w.Dict(r->type_equivs, look ? &note : nullptr) < 0) return nullptr;
  if (note.dict) gPrefixNote = note;
  for (PyObject *d : {r->_domains, r->inst_type_equivs, r->_inst_domains})
    if (w.Dict(d) < 0) return nullptr;
  PutInt(w.body, r->does_not_exist ? 1 : 0);
  return w.Result();
}

PyObject *Ser_WriteBlockFact(CBlockFactSerializer *self, PyObject *info, int) {
  if (!PyObject_TypeCheck(info, &CBlockFact_Type)) {
    if (AssertOn()) return AssertFail();
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info)->tp_name, "CBlockFact");
    return nullptr;
  }
  if (StartWrite(self) < 0) return nullptr;
  CBlockFact *r = reinterpret_cast<CBlockFact *>(info);
  if (gWriterBusy) {
    FastWriter w;
    return WriteRecordWith(w, r);
  }
  gWriterBusy = true;
  gWriter.Reset();
  PyObject *res = WriteRecordWith(gWriter, r);
  gWriterBusy = false;
  return res;
}

// Reads one record; ValueError from the reader gives None.
PyObject *Ser_ReadBlockFact(CBlockFactSerializer *self, PyObject *key, double disk_mtime, int incomplete,
                            PyObject *serialized) {
  if (!PyBytes_Check(serialized)) {
    tvb::RaiseExpected("bytes", serialized);
    return nullptr;
  }
  if (Ready(self) < 0) return nullptr;
  octetpad::CEncodedOctetPadReader *rd = Reader(self);
  CBlockFact *rec = nullptr;
  PyObject *scope_ib = nullptr, *mt = nullptr;
  PyObject *r = rd->vtab->SetStr(rd, serialized, 0);
  if (!r) goto fail;
  Py_DECREF(r);
  scope_ib = rd->vtab->ReadTokenizedStr(rd, 0);
  if (!scope_ib) goto fail;
  mt = PyFloat_FromDouble(disk_mtime);
  if (!mt) goto fail;
  rec = NewBlockFact(key, scope_ib, mt, incomplete, 0);
  Py_CLEAR(scope_ib);
  Py_CLEAR(mt);
  if (!rec) goto fail;
  r = rd->vtab->ReadStrDictInto(rd, rec->type_equivs, 1, 0);
  if (!r) goto fail;
  Py_DECREF(r);
  {
    PyObject **targets[3] = {&rec->_domains, &rec->inst_type_equivs, &rec->_inst_domains};
    for (PyObject **t : targets) {
      PyObject *d = PyDict_New();
      if (!d) goto fail;
      r = rd->vtab->ReadStrDictInto(rd, d, 1, 0);
      if (!r) {
        Py_DECREF(d);
        goto fail;
      }
      Py_DECREF(r);
      if (PyDict_GET_SIZE(d))
        SetField(t, d);
      else
        Py_DECREF(d);
    }
  }
  {
    uint64_t flag = rd->vtab->ReadInt(rd, 0);
    if (flag == octetpad::kBadInt && PyErr_Occurred()) goto fail;
    rec->does_not_exist = flag != 0;
  }
  r = rec->vtab->FinishedBuilding(rec, 0);
  if (!r) goto fail;
  Py_DECREF(r);
  return reinterpret_cast<PyObject *>(rec);
fail:
  Py_XDECREF(scope_ib);
  Py_XDECREF(mt);
  Py_XDECREF(rec);
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return None();
  }
  return nullptr;
}

int Ser_LocationTypesMatch(CBlockFactSerializer *, PyObject *loc1, PyObject *loc2, int) {
  return Py_TYPE(loc1) == Py_TYPE(loc2);
}

// Unpacks a 2-item key of a scopes-seen dict.
int UnpackPair(PyObject *k, PyObject **a, PyObject **b) {
  if (k == Py_None) {
    PyErr_SetString(PyExc_TypeError, "cannot unpack non-iterable NoneType object");
    return -1;
  }
  if (!PyTuple_Check(k)) {
    tvb::RaiseExpected("tuple", k);
    return -1;
  }
  Py_ssize_t n = PyTuple_GET_SIZE(k);
  if (n != 2) {
    if (n > 2)
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    return -1;
  }
  *a = PyTuple_GET_ITEM(k, 0);
  *b = PyTuple_GET_ITEM(k, 1);
  return 0;
}

PyObject *Ser_SerializeScopesSeenDict(CBlockFactSerializer *self, PyObject *primary_loc, uint64_t primary_id,
                                      PyObject *seen, PyObject *get_file_id, int) {
  if (seen == Py_None) return PyBytes_FromStringAndSize("", 0);
  if (!PyDict_Check(seen)) {
    tvb::CheckArgType(seen, &PyDict_Type, "scopes_seen_dict");
    return nullptr;
  }
  PyObject *times = PyDict_New();  // location -> time, first position kept
  if (!times) return nullptr;
  PyObject *items = PyDict_Items(seen);
  int rc = items ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(items); i++) {
    PyObject *k = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
    PyObject *loc, *scope;
    if (UnpackPair(k, &loc, &scope) < 0) {
      rc = -1;
      break;
    }
    if (Py_TYPE(loc) == Py_TYPE(primary_loc) &&
        PyDict_SetItem(times, loc, PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1)) < 0)
      rc = -1;
  }
  Py_XDECREF(items);
  if (rc == 0) rc = StartWrite(self);
  PyObject *star = S("*");
  if (rc == 0) rc = WriteU64(self, static_cast<uint64_t>(PyDict_GET_SIZE(times)));
  Py_ssize_t pos = 0;
  PyObject *loc, *t;
  while (rc == 0 && PyDict_Next(times, &pos, &loc, &t)) {
    int same = Eq(loc, primary_loc);
    if (same < 0) {
      rc = -1;
      break;
    }
    uint64_t fid = primary_id;
    if (!same) {
      PyObject *r = PyObject_CallOneArg(get_file_id, loc);
      if (!r) {
        rc = -1;
        break;
      }
      if (r == Py_None) {
        Py_DECREF(r);
        tvb::RaiseAssertion();
        rc = -1;
        break;
      }
      if (!PyLong_Check(r)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        Py_DECREF(r);
        rc = -1;
        break;
      }
      fid = PyLong_AsUnsignedLongLong(r);
      Py_DECREF(r);
      if (fid == (uint64_t)-1 && PyErr_Occurred()) {
        rc = -1;
        break;
      }
    }
    PyObject *f = PyNumber_Float(t);
    if (!f) {
      rc = -1;
      break;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    if (WriteU64(self, fid) < 0 || WriteText(self, star) < 0 || WriteU64(self, bits) < 0) rc = -1;
  }
  Py_DECREF(times);
  if (rc < 0) {
    if (Ready(self) == 0) {
      Pad(self)->fLength = 0;
      PyDict_Clear(self->fTokens);
    } else {
      PyErr_Clear();
    }
    return nullptr;
  }
  return FinishWrite(self);
}

PyObject *Ser_DeserializeScopesSeenDict(CBlockFactSerializer *self, PyObject *primary_loc, uint64_t primary_id,
                                        PyObject *serialized, PyObject *get_location, int) {
  if (serialized == Py_None) return None();
  if (!PyBytes_Check(serialized)) {
    tvb::RaiseExpected("bytes", serialized);
    return nullptr;
  }
  if (PyBytes_GET_SIZE(serialized) == 0) return None();
  if (Ready(self) < 0) return nullptr;
  octetpad::CEncodedOctetPadReader *rd = Reader(self);
  PyObject *r = rd->vtab->SetStr(rd, serialized, 0);
  if (!r) return nullptr;
  Py_DECREF(r);
  PyObject *result = PyDict_New();
  if (!result) return nullptr;
  uint64_t n = rd->vtab->ReadInt(rd, 0);
  if (n == octetpad::kBadInt && PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  for (uint64_t i = 0; i < n; i++) {
    uint64_t fid = rd->vtab->ReadInt(rd, 0);
    if (fid == octetpad::kBadInt && PyErr_Occurred()) goto fail;
    PyObject *scope = rd->vtab->ReadTokenizedStr(rd, 0);
    if (!scope) goto fail;
    uint64_t bits = rd->vtab->ReadInt(rd, 0);
    if (bits == octetpad::kBadInt && PyErr_Occurred()) {
      Py_DECREF(scope);
      goto fail;
    }
    double d;
    memcpy(&d, &bits, sizeof d);
    PyObject *loc;
    if (fid == primary_id) {
      loc = NewRef(primary_loc);
    } else {
      PyObject *id = PyLong_FromUnsignedLongLong(fid);
      loc = id ? PyObject_CallOneArg(get_location, id) : nullptr;
      if (loc == Py_None) {
        PyObject *line = PyUnicode_FromFormat("The loc is None when Deserializing seen dict: %R", id);
        int prc = line ? PrintLine(line) : -1;
        Py_XDECREF(line);
        Py_CLEAR(loc);
        Py_DECREF(id);
        Py_DECREF(scope);
        if (prc < 0) goto fail;
        continue;
      }
      Py_XDECREF(id);
    }
    if (!loc) {
      Py_DECREF(scope);
      goto fail;
    }
    if (Py_TYPE(loc) == Py_TYPE(primary_loc)) {
      PyObject *k = PyTuple_Pack(2, loc, scope);
      PyObject *v = k ? PyFloat_FromDouble(d) : nullptr;
      int rc = v ? PyDict_SetItem(result, k, v) : -1;
      Py_XDECREF(k);
      Py_XDECREF(v);
      if (rc < 0) {
        Py_DECREF(loc);
        Py_DECREF(scope);
        goto fail;
      }
    }
    Py_DECREF(loc);
    Py_DECREF(scope);
  }
  return result;
fail:
  Py_DECREF(result);
  return nullptr;
}

// An attribute by a name interned once per call site.
inline PyObject *GetAttrS(PyObject *o, const char *name) {
  PyObject *n = S(name);
  return n ? PyObject_GetAttr(o, n) : nullptr;
}

PyObject *Ser_CreateDatabaseRecord(CBlockFactSerializer *, PyObject *key, PyObject *seen, PyObject *cls,
                                   PyObject *imp, PyObject *data, int) {
  static const char *const names[] = {"for_loc", "for_scope", "scan_name", "scanned_loc", "scanned_scope"};
  PyObject *t = PyTuple_New(10);
  if (!t) return nullptr;
  for (int i = 0; i < 5; i++) {
    PyObject *v = GetAttrS(key, names[i]);
    if (!v) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, v);
  }
  PyTuple_SET_ITEM(t, 5, NewRef(seen));
  PyTuple_SET_ITEM(t, 6, NewRef(cls));
  PyTuple_SET_ITEM(t, 7, NewRef(imp));
  PyTuple_SET_ITEM(t, 8, NewRef(data));
  PyObject *m1 = PyLong_FromLong(-1);
  if (!m1) {
    Py_DECREF(t);
    return nullptr;
  }
  PyTuple_SET_ITEM(t, 9, m1);
  return t;
}

// Starts-with of bytes on a bytes prefix.
// The non-nested search the info splits reuse (null while one is under
// way, when a nested split makes its own).
PyObject *gInfoSearch = nullptr;

// Appends the parts of `ib` that start with one of the prefixes (or `ib`
// whole when it has no ';') to `out`. 0 / -1. The parts are those of a
// non-nested split on ';' (a last part only when not empty); only the ones
// kept are made into bytes.
int SelectInfos(PyObject *ib, PyObject *p1, PyObject *p2, PyObject *out) {
  if (!memchr(PyBytes_AS_STRING(ib), ';', PyBytes_GET_SIZE(ib))) return PyList_Append(out, ib);
  PyObject *sep = PyBytes_FromStringAndSize(";", 1);
  if (!sep) return -1;
  PyObject *search = gInfoSearch;
  gInfoSearch = nullptr;
  if (!search) search = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(quickreach::api.CNonNestedSearchType));
  if (!search) {
    Py_DECREF(sep);
    return -1;
  }
  auto *srch = reinterpret_cast<quickreach::CNonNestedSearch *>(search);
  // Held: the search refers to the text while it runs.
  Py_INCREF(ib);
  const char *p = PyBytes_AS_STRING(ib);
  const Py_ssize_t n = PyBytes_GET_SIZE(ib);
  auto keep = [&](Py_ssize_t a, Py_ssize_t b) -> int {
    const Py_ssize_t len = b - a;
    bool match = false;
    for (PyObject *prefix : {p1, p2}) {
      if (!prefix) continue;
      const Py_ssize_t k = PyBytes_GET_SIZE(prefix);
      if (len >= k && memcmp(p + a, PyBytes_AS_STRING(prefix), static_cast<size_t>(k)) == 0) match = true;
    }
    if (!match) return 0;
    PyObject *part = PyBytes_FromStringAndSize(p + a, len);
    int rc = part ? PyList_Append(out, part) : -1;
    Py_XDECREF(part);
    return rc;
  };
  int rc = srch->vtab->InitWith(srch, ib, sep, 0, n, 0);
  Py_ssize_t start = 0;
  while (rc == 0) {
    int64_t pos = srch->vtab->FindNext(srch, 0);
    if (pos == -1) break;
    if (pos < 0) {
      rc = -1;
      break;
    }
    rc = keep(start, static_cast<Py_ssize_t>(pos));
    start = static_cast<Py_ssize_t>(pos) + 1;
  }
  if (rc == 0 && n > start) rc = keep(start, n);
  PyObject *cleared = srch->vtab->Clear(srch, 0);
  if (!cleared) {
    if (rc == 0) rc = -1;
    Py_CLEAR(search);  // not used again
  } else {
    Py_DECREF(cleared);
  }
  if (search && !gInfoSearch) {
    gInfoSearch = search;
  } else {
    Py_XDECREF(search);
  }
  Py_DECREF(ib);
  Py_DECREF(sep);
  return rc;
}

// A prefix of two bytes, the first a colon.
bool TwoBytePrefix(PyObject *prefix) {
  return PyBytes_Check(prefix) && PyBytes_GET_SIZE(prefix) == 2 && PyBytes_AS_STRING(prefix)[0] == ':';
}

// Whether p[0..n) holds a ':' followed by a, b or c (none of them a NUL
// byte; a NUL byte among them only makes a false yes).
bool HasColonThen(const char *p, Py_ssize_t n, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':'), va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  // Sixteen colons at q, each with the byte after it (q[16] is read too).
  // Bit j set when q[j] is a colon and q[j + 1] is a, b or c.
  auto step = [&](const char *q) __attribute__((always_inline)) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 1));
    __m128i next = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(y, va), _mm_cmpeq_epi8(y, vb)), _mm_cmpeq_epi8(y, vc));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, colon), next)));
  };
  Py_ssize_t i = 0;
  for (; i + 17 <= n; i += 16)
    if (step(p + i)) return true;
  if (n - i >= 2) {
    // The colons of the last n - i - 1 bytes count (each with its next).
    const unsigned keep = (1u << (n - i - 1)) - 1;
#if !defined(__SANITIZE_ADDRESS__)
    // Read in place when the seventeen bytes from them stay within their
    // page; the bits past the text are cleared.
    if ((reinterpret_cast<uintptr_t>(p + i) & 4095) <= 4096 - 17) return (step(p + i) & keep) != 0;
#endif
    alignas(16) char tail[32] = {};  // the bytes past the text are NUL
    memcpy(tail, p + i, static_cast<size_t>(n - i));
    if (step(tail) & keep) return true;
  }
  return false;
#else
  for (Py_ssize_t i = 0; i + 1 < n; i++)
    if (p[i] == ':' && (p[i + 1] == a || p[i + 1] == b || p[i + 1] == c)) return true;
  return false;
#endif
}

// (b'', b''): the classes and imports of most scopes, made once.
PyObject *EmptyClassesAndImports() {
  static PyObject *pair = nullptr;
  if (!pair) {
    PyObject *empty = PyBytes_FromStringAndSize("", 0);
    pair = empty ? PyTuple_Pack(2, empty, empty) : nullptr;
    Py_XDECREF(empty);
    if (!pair) return nullptr;
  }
  return Py_NewRef(pair);
}

PyObject *Ser_ExtractClassesAndImports(CBlockFactSerializer *, PyObject *info, int) {
  if (!PyObject_TypeCheck(info, &CBlockFact_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info)->tp_name, "CBlockFact");
    return nullptr;
  }
  CBlockFact *r = reinterpret_cast<CBlockFact *>(info);
  int same = 0;
  if (r->for_scope != Py_None && r->scanned_scope != Py_None) {
    same = Eq(r->for_scope, r->scanned_scope);
    if (same < 0) return nullptr;
  }
  if (!same) return EmptyClassesAndImports();
  if (r->type_equivs == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'values'");
    return nullptr;
  }
  PyObject *cp = *gNf.kClassPrefix, *ip = *gNf.kImportPrefix, *fp = *gNf.kFromImportPrefix;
  // The three prefixes are ':' and one letter: one pass over the colons of
  // a bytes value tells which of them it holds.
  bool colon_prefixes = TwoBytePrefix(cp) && TwoBytePrefix(ip) && TwoBytePrefix(fp);
  if (colon_prefixes && PyDict_CheckExact(r->type_equivs)) {
    // Most scopes hold no class and no import: a look at the values in
    // place tells, and the answer is two empty texts.
    const char c1 = PyBytes_AS_STRING(cp)[1], i1 = PyBytes_AS_STRING(ip)[1], f1 = PyBytes_AS_STRING(fp)[1];
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool plain = true;
    // The record's write has just looked at these values (when it was
    // written and the dict has not changed since).
    const PrefixNote &note = gPrefixNote;
    if (note.dict == r->type_equivs && note.version == DictVersion(r->type_equivs) && note.c1 == c1 &&
        note.i1 == i1 && note.f1 == f1) {
      if (!note.found) return EmptyClassesAndImports();
      plain = false;
    }
    while (plain && PyDict_Next(r->type_equivs, &pos, &k, &v)) {
      if (!PyBytes_Check(v)) {
        plain = false;
        break;
      }
      if (HasColonThen(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v), c1, i1, f1)) plain = false;
    }
    if (plain) return EmptyClassesAndImports();
  }
  PyObject *classes = PyList_New(0), *imports = PyList_New(0);
  PyObject *vals = classes && imports ? PyDict_Values(r->type_equivs) : nullptr;
  int rc = vals ? 0 : -1;
  for (Py_ssize_t i = 0; rc == 0 && i < PyList_GET_SIZE(vals); i++) {
    PyObject *ib = PyList_GET_ITEM(vals, i);
    if (colon_prefixes && PyBytes_Check(ib)) {
      const char *p = PyBytes_AS_STRING(ib), *end = p + PyBytes_GET_SIZE(ib);
      const char c1 = PyBytes_AS_STRING(cp)[1], i1 = PyBytes_AS_STRING(ip)[1], f1 = PyBytes_AS_STRING(fp)[1];
      bool has_class = false, has_import = false;
      while (p + 1 < end && (p = static_cast<const char *>(memchr(p, ':', end - p - 1)))) {
        char next = p[1];
        if (next == c1) {
          has_class = true;
          break;
        }
        if (next == i1 || next == f1) has_import = true;
        p++;
      }
      if (has_class) rc = SelectInfos(ib, cp, nullptr, classes);
      else if (has_import) rc = SelectInfos(ib, ip, fp, imports);
      continue;
    }
    int c = quickreach::StrInStr(cp, ib);
    if (c < 0) {
      rc = -1;
      break;
    }
    if (c) {
      rc = SelectInfos(ib, cp, nullptr, classes);
      continue;
    }
    int a = quickreach::StrInStr(ip, ib);
    int b = a > 0 ? 0 : quickreach::StrInStr(fp, ib);
    if (a < 0 || b < 0) {
      rc = -1;
      break;
    }
    if (a || b) rc = SelectInfos(ib, ip, fp, imports);
  }
  Py_XDECREF(vals);
  PyObject *res = nullptr;
  if (rc == 0) {
    PyObject *sep = PyBytes_FromStringAndSize(";", 1);
    PyObject *cj = sep ? _PyBytes_Join(sep, classes) : nullptr;
    PyObject *ij = cj ? _PyBytes_Join(sep, imports) : nullptr;
    if (ij) res = PyTuple_Pack(2, cj, ij);
    Py_XDECREF(sep);
    Py_XDECREF(cj);
    Py_XDECREF(ij);
  }
  Py_XDECREF(classes);
  Py_XDECREF(imports);
  return res;
}

}  // namespace

// The record's serialized data: the bytes kept on it, else the bytes this
// serializer writes, kept on it as GetSerializedData keeps them (every
// serializer writes a record's bytes alike: the one of the info cache that
// GetSerializedData looks up writes the same).
PyObject *RecordBytes(CBlockFactSerializer *self, CBlockFact *r) {
  if (r->_serialized_data != Py_None) return NewRef(r->_serialized_data);
  PyObject *data = self->vtab->WriteBlockFact(self, reinterpret_cast<PyObject *>(r), 0);
  if (!data) return nullptr;
  if (data != Py_None && !PyBytes_CheckExact(data)) {
    tvb::RaiseExpected("bytes", data);
    Py_DECREF(data);
    return nullptr;
  }
  SetField(&r->_serialized_data, NewRef(data));
  return data;
}

namespace {

// data, class bytes and import bytes of a record for the two conversions.
int RecordParts(CBlockFactSerializer *self, PyObject *info, PyObject **data, PyObject **cls, PyObject **imp) {
  *data = Py_IS_TYPE(info, &CBlockFact_Type) ? RecordBytes(self, reinterpret_cast<CBlockFact *>(info))
                                              : PyObject_CallMethod(info, "GetSerializedData", nullptr);
  if (!*data) return -1;
  PyObject *pair = self->vtab->_ExtractClassesAndImports(self, info, 0);
  if (!pair) {
    Py_CLEAR(*data);
    return -1;
  }
  *cls = NewRef(PyTuple_GET_ITEM(pair, 0));
  *imp = NewRef(PyTuple_GET_ITEM(pair, 1));
  Py_DECREF(pair);
  return 0;
}

PyObject *Ser_DatabaseRecordForInfo(CBlockFactSerializer *self, PyObject *info, int) {
  PyObject *data, *cls, *imp;
  if (RecordParts(self, info, &data, &cls, &imp) < 0) return nullptr;
  CBlockFact *r = reinterpret_cast<CBlockFact *>(info);
  PyObject *t = self->vtab->_CreateDatabaseRecord(self, reinterpret_cast<PyObject *>(r->key), r->scope_seen_dict,
                                                  cls, imp, data, 0);
  Py_DECREF(data);
  Py_DECREF(cls);
  Py_DECREF(imp);
  return t;
}

PyObject *Ser_DatabaseTupleForSerializedRecord(CBlockFactSerializer *self, PyObject *record, int) {
  if (Py_IS_TYPE(record, &_CSerializedRecord_Type)) {
    // A stored record and its key are of final classes: their fields are
    // what the attributes give (a null field reads as None).
    _CSerializedRecord *r = reinterpret_cast<_CSerializedRecord *>(record);
    if (r->key && Py_IS_TYPE(r->key, &CBlockFactKey_Type)) {
      CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(r->key);
      PyObject *t = PyTuple_New(10);
      if (!t) return nullptr;
      PyObject *items[9] = {k->for_loc,     k->for_scope,   k->scan_name,        k->scanned_loc,    k->scanned_scope,
                            r->scopes_seen, r->class_ibytes, r->import_ibytes, r->serialized_data};
      for (int i = 0; i < 9; i++) PyTuple_SET_ITEM(t, i, NewRef(items[i] ? items[i] : Py_None));
      PyObject *m1 = PyLong_FromLong(-1);  // a small int: never fails
      PyTuple_SET_ITEM(t, 9, m1);
      return t;
    }
  }
  PyObject *key = GetAttrS(record, "key");
  if (!key) return nullptr;
  static const char *const names[] = {"scopes_seen", "class_ibytes", "import_ibytes", "serialized_data"};
  PyObject *v[4] = {};
  for (int i = 0; i < 4; i++) {
    v[i] = GetAttrS(record, names[i]);
    if (!v[i]) {
      for (int j = 0; j < i; j++) Py_DECREF(v[j]);
      Py_DECREF(key);
      return nullptr;
    }
  }
  PyObject *t = self->vtab->_CreateDatabaseRecord(self, key, v[0], v[1], v[2], v[3], 0);
  Py_DECREF(key);
  for (PyObject *x : v) Py_DECREF(x);
  return t;
}

PyObject *Ser_SerializedRecordForInfo(CBlockFactSerializer *self, PyObject *info, int) {
  PyObject *data, *cls, *imp;
  if (RecordParts(self, info, &data, &cls, &imp) < 0) return nullptr;
  CBlockFact *r = reinterpret_cast<CBlockFact *>(info);
  double mt = PyFloat_AsDouble(r->disk_mtime);
  PyObject *res = nullptr;
  if (!(mt == -1.0 && PyErr_Occurred()))
    res = reinterpret_cast<PyObject *>(NewSerializedRecord(reinterpret_cast<PyObject *>(r->key), data, cls, imp,
                                                           r->scope_seen_dict, r->incomplete, 1, mt));
  Py_DECREF(data);
  Py_DECREF(cls);
  Py_DECREF(imp);
  return res;
}

int UnpackSlice(PyObject *seq, Py_ssize_t lo, Py_ssize_t hi, PyObject **out) {
  if (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) >= hi) {
    // A database tuple as the factbase makes it: its items as they are.
    for (Py_ssize_t i = lo; i < hi; i++) out[i - lo] = NewRef(PyTuple_GET_ITEM(seq, i));
    return 0;
  }
  PyObject *s = PySequence_GetSlice(seq, lo, hi);
  if (!s) return -1;
  PyObject *t = PySequence_Tuple(s);
  Py_DECREF(s);
  if (!t) return -1;
  Py_ssize_t want = hi - lo, n = PyTuple_GET_SIZE(t);
  if (n != want) {
    if (n > want)
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", want);
    else
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", want, n);
    Py_DECREF(t);
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; i++) out[i] = NewRef(PyTuple_GET_ITEM(t, i));
  Py_DECREF(t);
  return 0;
}

PyObject *Ser_SerializedRecordForDatabaseTuple(CBlockFactSerializer *, PyObject *db_tuple, double disk_mtime, int) {
  PyObject *k[5];
  if (UnpackSlice(db_tuple, 0, 5, k) < 0) return nullptr;
  PyObject *res = nullptr, *key = nullptr, *data = nullptr, *seen = nullptr, *ci[2] = {};
  for (int i : {1, 2, 4}) {
    if (k[i] != Py_None && !PyUnicode_Check(k[i])) {
      tvb::RaiseExpected("unicode", k[i]);
      goto done;
    }
  }
  key = reinterpret_cast<PyObject *>(BlockFactKey(k[0], k[1], k[2], k[3], k[4], 0));
  if (!key) goto done;
  data = PySequence_GetItem(db_tuple, 8);
  if (!data) goto done;
  if (UnpackSlice(db_tuple, 6, 8, ci) < 0) goto done;
  seen = PySequence_GetItem(db_tuple, 5);
  if (!seen) goto done;
  res = reinterpret_cast<PyObject *>(NewSerializedRecord(key, data, ci[0], ci[1], seen, 0, 0, disk_mtime));
done:
  for (PyObject *x : k) Py_DECREF(x);
  Py_XDECREF(key);
  Py_XDECREF(data);
  Py_XDECREF(seen);
  Py_XDECREF(ci[0]);
  Py_XDECREF(ci[1]);
  return res;
}

// ---------------------------------------------------------------------------
// Construction and Python-visible methods.

PyObject *Ser_new(PyTypeObject *type, PyObject *, PyObject *) {
  CBlockFactSerializer *s = tvb::AllocWithVtable<CBlockFactSerializer>(type, &gCBlockFactSerializerVtab);
  if (!s) return nullptr;
  s->fWriteBuffer = None();
  s->fEncodedReader = None();
  s->fTokens = None();
  return reinterpret_cast<PyObject *>(s);
}

int Ser_init(PyObject *self, PyObject *args, PyObject *kwds) {
  if (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds))) {
    PyErr_SetString(PyExc_TypeError, "__init__() takes no arguments");
    return -1;
  }
  CBlockFactSerializer *s = AsSer(self);
  PyObject *rd = reinterpret_cast<PyObject *>(octetpad::NewEncodedOctetPadReader());
  if (!rd) return -1;
  SetField(&s->fEncodedReader, rd);
  PyObject *buf = reinterpret_cast<PyObject *>(octetpad::NewWritableOctetPad());
  if (!buf) return -1;
  SetField(&s->fWriteBuffer, buf);
  PyObject *t = PyDict_New();
  if (!t) return -1;
  SetField(&s->fTokens, t);
  return 0;
}

int Ser_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(AsSer(o)->fWriteBuffer);
  Py_VISIT(AsSer(o)->fEncodedReader);
  Py_VISIT(AsSer(o)->fTokens);
  return 0;
}

int Ser_clear(PyObject *o) {
  SetField(&AsSer(o)->fWriteBuffer, None());
  SetField(&AsSer(o)->fEncodedReader, None());
  SetField(&AsSer(o)->fTokens, None());
  return 0;
}

void Ser_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  Py_CLEAR(AsSer(o)->fWriteBuffer);
  Py_CLEAR(AsSer(o)->fEncodedReader);
  Py_CLEAR(AsSer(o)->fTokens);
  Py_TYPE(o)->tp_free(o);
}

int ArgRecord(PyObject *o, const char *name) { return ArgType(o, &CBlockFact_Type, name); }

PyObject *PySer_WriteInt(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"value", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("WriteInt", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsSer(self)->vtab->WriteInt(AsSer(self), a[0], 1);
}

PyObject *PySer_WriteTokens(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("WriteTokens", nargs, kwnames) < 0) return nullptr;
  return AsSer(self)->vtab->WriteTokens(AsSer(self), 1);
}

PyObject *PySer_WriteBlockFact(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("WriteBlockFact", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsSer(self)->vtab->WriteBlockFact(AsSer(self), a[0], 1);
}

PyObject *PySer_LocationTypesMatch(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"loc1", "loc2", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("_LocationTypesMatch", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  int r = AsSer(self)->vtab->_LocationTypesMatch(AsSer(self), a[0], a[1], 1);
  if (r < 0) return nullptr;
  return Bool(r);
}

int FileId(PyObject *o, uint64_t *out) {
  if (!PyLong_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return -1;
  }
  *out = PyLong_AsUnsignedLongLong(o);
  if (*out == (uint64_t)-1 && PyErr_Occurred()) return -1;
  return 0;
}

PyObject *PySer_Serialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"primary_loc", "primary_file_id", "scopes_seen_dict", "get_file_id_func", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("SerializeScopesSeenDict", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  uint64_t id;
  if (FileId(a[1], &id) < 0) return nullptr;
  if (ArgType(a[2], &PyDict_Type, "scopes_seen_dict") < 0) return nullptr;
  return AsSer(self)->vtab->SerializeScopesSeenDict(AsSer(self), a[0], id, a[2], a[3], 1);
}

PyObject *PySer_Deserialize(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"primary_loc", "primary_file_id", "serialized", "get_location_func", nullptr};
  PyObject *a[4];
  if (tvb::ParseArgs("DeserializeScopesSeenDict", args, nargs, kwnames, kw, 4, 4, a) < 0) return nullptr;
  uint64_t id;
  if (FileId(a[1], &id) < 0) return nullptr;
  return AsSer(self)->vtab->DeserializeScopesSeenDict(AsSer(self), a[0], id, a[2], a[3], 1);
}

PyObject *PySer_CreateDatabaseRecord(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"key", "scopes_seen", "classes_bytes", "imports_bytes", "info_data", nullptr};
  PyObject *a[5];
  if (tvb::ParseArgs("_CreateDatabaseRecord", args, nargs, kwnames, kw, 5, 5, a) < 0) return nullptr;
  return AsSer(self)->vtab->_CreateDatabaseRecord(AsSer(self), a[0], a[1], a[2], a[3], a[4], 1);
}

#define BF_SER_INFO_FORM(PyName, Slot, argname, type)                                                     \
  PyObject *PyName(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {          \
    static const char *const kw[] = {argname, nullptr};                                                  \
    PyObject *a[1];                                                                                      \
    if (tvb::ParseArgs(#Slot, args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;                    \
    if (type && ArgType(a[0], type, argname) < 0) return nullptr;                                        \
    if (a[0] == Py_None && type) {                                                                       \
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'GetSerializedData'");  \
      return nullptr;                                                                                    \
    }                                                                                                    \
    return AsSer(self)->vtab->Slot(AsSer(self), a[0], 1);                                                \
  }
BF_SER_INFO_FORM(PySer_DatabaseRecordForInfo, DatabaseRecordForInfo, "info", &CBlockFact_Type)
BF_SER_INFO_FORM(PySer_SerializedRecordForInfo, SerializedRecordForInfo, "info", &CBlockFact_Type)
BF_SER_INFO_FORM(PySer_DatabaseTupleForSerializedRecord, DatabaseTupleForSerializedRecord, "record",
                 (PyTypeObject *)nullptr)
#undef BF_SER_INFO_FORM

PyObject *PySer_Extract(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"info", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_ExtractClassesAndImports", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  if (ArgRecord(a[0], "info") < 0) return nullptr;
  if (a[0] == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_scope'");
    return nullptr;
  }
  return AsSer(self)->vtab->_ExtractClassesAndImports(AsSer(self), a[0], 1);
}

PyObject *PySer_SRForTuple(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"db_tuple", "disk_mtime", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("SerializedRecordForDatabaseTuple", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  double mt = PyFloat_AsDouble(a[1]);
  if (mt == -1.0 && PyErr_Occurred()) return nullptr;
  return AsSer(self)->vtab->SerializedRecordForDatabaseTuple(AsSer(self), a[0], mt, 1);
}

PyObject *Ser_reduce(PyObject *self, PyObject *) {
  CBlockFactSerializer *s = AsSer(self);
  PyObject *state = PyTuple_Pack(3, s->fWriteBuffer, s->fEncodedReader, s->fTokens);
  if (!state) return nullptr;
  return Reduce(self, "_RestoreCBlockFactSerializer", state);
}

PyObject *Ser_setstate(PyObject *self, PyObject *state) {
  PyObject *w, *r, *t;
  if (!PyTuple_Check(state) || !PyArg_ParseTuple(state, "OOO", &w, &r, &t)) return nullptr;
  if ((w != Py_None && !PyObject_TypeCheck(w, octetpad::api.CWritableOctetPadType)) ||
      (r != Py_None && !PyObject_TypeCheck(r, octetpad::api.CEncodedOctetPadReaderType)) ||
      (t != Py_None && !PyDict_CheckExact(t))) {
    PyErr_SetString(PyExc_TypeError, "bad CBlockFactSerializer state");
    return nullptr;
  }
  SetField(&AsSer(self)->fWriteBuffer, NewRef(w));
  SetField(&AsSer(self)->fEncodedReader, NewRef(r));
  SetField(&AsSer(self)->fTokens, NewRef(t));
  return None();
}

PyMethodDef kSerMethods[] = {
    {"WriteInt", BF_FASTCALL(PySer_WriteInt), nullptr},
    {"WriteTokens", BF_FASTCALL(PySer_WriteTokens), nullptr},
    {"WriteBlockFact", BF_FASTCALL(PySer_WriteBlockFact), nullptr},
    {"_LocationTypesMatch", BF_FASTCALL(PySer_LocationTypesMatch), nullptr},
    {"SerializeScopesSeenDict", BF_FASTCALL(PySer_Serialize), nullptr},
    {"DeserializeScopesSeenDict", BF_FASTCALL(PySer_Deserialize), nullptr},
    {"_CreateDatabaseRecord", BF_FASTCALL(PySer_CreateDatabaseRecord), nullptr},
    {"DatabaseRecordForInfo", BF_FASTCALL(PySer_DatabaseRecordForInfo), nullptr},
    {"DatabaseTupleForSerializedRecord", BF_FASTCALL(PySer_DatabaseTupleForSerializedRecord), nullptr},
    {"SerializedRecordForInfo", BF_FASTCALL(PySer_SerializedRecordForInfo), nullptr},
    {"SerializedRecordForDatabaseTuple", BF_FASTCALL(PySer_SRForTuple), nullptr},
    {"_ExtractClassesAndImports", BF_FASTCALL(PySer_Extract), nullptr},
    {"__reduce__", Ser_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Ser_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kSerMembers[] = {
    {"fWriteBuffer", T_OBJECT, offsetof(CBlockFactSerializer, fWriteBuffer), READONLY, nullptr},
    {"fEncodedReader", T_OBJECT, offsetof(CBlockFactSerializer, fEncodedReader), READONLY, nullptr},
    {"fTokens", T_OBJECT, offsetof(CBlockFactSerializer, fTokens), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject _CSerializedRecord_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CSerializedRecord",
    sizeof(_CSerializedRecord),
};
PyTypeObject CBlockFactSerializer_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CBlockFactSerializer",
    sizeof(CBlockFactSerializer),
};

_CSerializedRecord *NewSerializedRecord(PyObject *key, PyObject *data, PyObject *cls, PyObject *imp,
                                        PyObject *seen, int incomplete, int modified, double disk_mtime) {
  PyObject *o = SR_new(&_CSerializedRecord_Type, nullptr, nullptr);
  if (!o) return nullptr;
  if (FillSR(AsSR(o), key, data, cls, imp, seen, incomplete, modified, disk_mtime) < 0) {
    Py_DECREF(o);
    return nullptr;
  }
  return AsSR(o);
}

PyMethodDef kSerializerFunctions[] = {
    {"_SerializedRecord", BF_FASTCALL(PySerializedRecord), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The number of released stored records waiting for reuse (tests).
int SerializedRecordFreeCount() { return gFreeRecordCount; }

void FillSerializerVtabs() {
  g_CSerializedRecordVtab.IsEquivalent = SR_IsEquivalent;
  g_CSerializedRecordVtab.IsTransient = SR_IsTransient;
  _CSerializedRecord_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  _CSerializedRecord_Type.tp_new = SR_new;
  _CSerializedRecord_Type.tp_dealloc = SR_dealloc;
  _CSerializedRecord_Type.tp_traverse = SR_traverse;
  _CSerializedRecord_Type.tp_clear = SR_clear;
  _CSerializedRecord_Type.tp_methods = kSRMethods;
  _CSerializedRecord_Type.tp_members = kSRMembers;
  _CSerializedRecord_Type.tp_getset = kSRGetSet;

  CBlockFactSerializer_vtab &v = gCBlockFactSerializerVtab;
  v.Clear = Ser_Clear;
  v.WriteInt = Ser_WriteInt;
  v.WriteStr = Ser_WriteStr;
  v.GetTokenIndex = Ser_GetTokenIndex;
  v.WriteStrDict = Ser_WriteStrDict;
  v.WriteTokens = Ser_WriteTokens;
  v.WriteBlockFact = Ser_WriteBlockFact;
  v.ReadBlockFact = Ser_ReadBlockFact;
  v._LocationTypesMatch = Ser_LocationTypesMatch;
  v.SerializeScopesSeenDict = Ser_SerializeScopesSeenDict;
  v.DeserializeScopesSeenDict = Ser_DeserializeScopesSeenDict;
  v._CreateDatabaseRecord = Ser_CreateDatabaseRecord;
  v.DatabaseRecordForInfo = Ser_DatabaseRecordForInfo;
  v.DatabaseTupleForSerializedRecord = Ser_DatabaseTupleForSerializedRecord;
  v.SerializedRecordForInfo = Ser_SerializedRecordForInfo;
  v.SerializedRecordForDatabaseTuple = Ser_SerializedRecordForDatabaseTuple;
  v._ExtractClassesAndImports = Ser_ExtractClassesAndImports;
  CBlockFactSerializer_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  CBlockFactSerializer_Type.tp_new = Ser_new;
  CBlockFactSerializer_Type.tp_init = Ser_init;
  CBlockFactSerializer_Type.tp_dealloc = Ser_dealloc;
  CBlockFactSerializer_Type.tp_traverse = Ser_traverse;
  CBlockFactSerializer_Type.tp_clear = Ser_clear;
  CBlockFactSerializer_Type.tp_methods = kSerMethods;
  CBlockFactSerializer_Type.tp_members = kSerMembers;
}

}  // namespace blockfact
