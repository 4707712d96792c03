// CBlockFactKey and CBlockFact: the key of a per-scope record and the record,
// with merging, copying, comparison and the module functions that build them.
#include "tervan/blockfact/bf_internal.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <vector>

namespace blockfact {

CBlockFactKey_vtab gCBlockFactKeyVtab;
CBlockFact_vtab gCBlockFactVtab;

namespace {

// ===========================================================================
// CBlockFactKey

bool IsText(PyObject *o) { return PyUnicode_Check(o) || PyBytes_Check(o); }

// Starts-with of a str on one ASCII character.
int StrStartsWith(PyObject *s, Py_UCS4 c) {
  if (!PyUnicode_Check(s)) return 0;
  return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == c;
}

// Starts-with of a name (str or UTF-8 bytes) on one ASCII character; a str is
// read in place. 1, 0, or -1 with an exception.
int NameStartsWith(PyObject *name, Py_UCS4 c) {
  if (PyUnicode_CheckExact(name)) return StrStartsWith(name, c);
  PyObject *s = AsStr(name);
  if (!s) return -1;
  int starts = StrStartsWith(s, c);
  Py_DECREF(s);
  return starts;
}

// The interned str of a name. A str interned already is its own interned
// form, as interning would give it back; a str is interned in place as
// sys.intern does it, without the call; anything else goes the long way.
PyObject *InternedName(PyObject *name) {
  if (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) return NewRef(name);
  PyObject *s = AsStr(name);
  if (!s) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_CheckExact(s)) {
    PyUnicode_InternInPlace(&s);
    return s;
  }
#endif
  PyObject *r = Intern(s);
  Py_DECREF(s);
  return r;
}

// isinstance(o, CResourceLocation). A plain class answers yes for its own
// instances and those of its subclasses without being asked.
int IsResourceLocation(PyObject *o) {
  PyObject *cls = gCResourceLocation;
  if (PyType_CheckExact(cls) && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(cls))) return 1;
  return PyObject_IsInstance(o, cls);
}

// The collector follows a key only to its locations: a key whose locations
// it never follows (None, or of a type it does not track) cannot be part of a
// cycle and is left out of its passes, until its locations are set again to
// one it follows (by a new set-up or a restored state).
void TrackKeyByLocations(CBlockFactKey *self) {
  PyObject *o = reinterpret_cast<PyObject *>(self);
  if (!PyObject_IS_GC(self->for_loc) && !PyObject_IS_GC(self->scanned_loc)) {
    if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
  } else if (!PyObject_GC_IsTracked(o)) {
    PyObject_GC_Track(o);
  }
}

PyObject *Key_Init(CBlockFactKey *self, PyObject *for_loc, PyObject *for_scope, PyObject *scan_name,
                   PyObject *scanned_loc, PyObject *scanned_scope) {
  if (AssertOn()) {
    int ok = IsResourceLocation(for_loc);
    if (ok < 0) return nullptr;
    if (!ok || !IsText(for_scope) || (scan_name != Py_None && !IsText(scan_name))) return AssertFail();
    if (scanned_loc != Py_None) {
      ok = IsResourceLocation(scanned_loc);
      if (ok < 0) return nullptr;
      if (!ok) return AssertFail();
    }
    if (scanned_scope != Py_None && !IsText(scanned_scope)) return AssertFail();
    if (scan_name != Py_None) {
      int starts = NameStartsWith(scan_name, ':');
      if (starts < 0) return nullptr;
      if (!starts) return AssertFail();
    }
    int starts = NameStartsWith(for_scope, ':');
    if (starts < 0) return nullptr;
    if (starts) return AssertFail();
  }
  PyObject *fs = InternedName(for_scope);
  if (!fs) return nullptr;
  PyObject *ss = scanned_scope == Py_None ? None() : InternedName(scanned_scope);
  if (!ss) {
    Py_DECREF(fs);
    return nullptr;
  }
  PyObject *sn = scan_name == Py_None ? None() : InternedName(scan_name);
  if (!sn) {
    Py_DECREF(fs);
    Py_DECREF(ss);
    return nullptr;
  }
  if (self->for_loc != Py_None) gRecordFieldsEpoch++;
  SetField(&self->for_loc, NewRef(for_loc));
  SetField(&self->for_scope, fs);
  SetField(&self->scan_name, sn);
  SetField(&self->scanned_loc, NewRef(scanned_loc));
  SetField(&self->scanned_scope, ss);
  TrackKeyByLocations(self);
  return None();
}

CBlockFactKey *AllocKey() {
  CBlockFactKey *k = tvb::AllocWithVtable<CBlockFactKey>(&CBlockFactKey_Type, &gCBlockFactKeyVtab);
  if (!k) return nullptr;
  PyObject **f[] = {&k->for_loc, &k->for_scope, &k->scan_name, &k->scanned_loc, &k->scanned_scope};
  for (PyObject **p : f) *p = None();
  return k;
}

PyObject *Key_new(PyTypeObject *type, PyObject *, PyObject *) {
  CBlockFactKey *k = tvb::AllocWithVtable<CBlockFactKey>(type, &gCBlockFactKeyVtab);
  if (!k) return nullptr;
  PyObject **f[] = {&k->for_loc, &k->for_scope, &k->scan_name, &k->scanned_loc, &k->scanned_scope};
  for (PyObject **p : f) *p = None();
  return reinterpret_cast<PyObject *>(k);
}

const char *const kKeyKw[] = {"for_loc", "for_scope", "scan_name", "scanned_loc", "scanned_scope", nullptr};

int Key_init(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *a[5];
  if (tvb::ParseTupleArgs("__init__", args, kwds, kKeyKw, 5, 5, a) < 0) return -1;
  for (int i : {1, 2, 4}) {
    if (a[i] != Py_None && !PyUnicode_Check(a[i])) {
      tvb::RaiseExpected("unicode", a[i]);
      return -1;
    }
  }
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(self);
  PyObject *r = k->vtab->_Init(k, a[0], a[1], a[2], a[3], a[4]);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

int Key_traverse(PyObject *o, visitproc visit, void *arg) {
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(o);
  Py_VISIT(k->for_loc);
  Py_VISIT(k->scanned_loc);
  return 0;
}

int Key_clear(PyObject *o) {
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(o);
  SetField(&k->for_loc, None());
  SetField(&k->scanned_loc, None());
  return 0;
}

void Key_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(o);
  Py_CLEAR(k->for_loc);
  Py_CLEAR(k->for_scope);
  Py_CLEAR(k->scan_name);
  Py_CLEAR(k->scanned_loc);
  Py_CLEAR(k->scanned_scope);
  Py_TYPE(o)->tp_free(o);
}

PyObject *KeyTuple(CBlockFactKey *k) {
  return PyTuple_Pack(5, k->for_loc, k->for_scope, k->scan_name, k->scanned_loc, k->scanned_scope);
}

// The hash of the tuple of the five fields, as the tuple would give it (the
// same combination of the items' hashes), without making the tuple.
// PyObject_Hash, with the hash a str keeps taken as it is and the type's
// own function called directly.
inline Py_hash_t LaneHash(PyObject *o) {
  if (PyUnicode_CheckExact(o)) {
    Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
    if (h != -1) return h;
  }
  hashfunc f = Py_TYPE(o)->tp_hash;
  return f ? f(o) : PyObject_Hash(o);
}

Py_hash_t Key_hash(PyObject *o) {
#if SIZEOF_PY_HASH_T == 8
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(o);
  const Py_uhash_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                   kPrime5 = 2870177450012600261ULL;
  Py_uhash_t acc = kPrime5;
  for (PyObject *item : {k->for_loc, k->for_scope, k->scan_name, k->scanned_loc, k->scanned_scope}) {
    Py_hash_t lane = LaneHash(item ? item : Py_None);
    if (lane == -1) return -1;
    acc += static_cast<Py_uhash_t>(lane) * kPrime2;
    acc = (acc << 31) | (acc >> 33);
    acc *= kPrime1;
  }
  acc += 5 ^ (kPrime5 ^ 3527539UL);
  if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
  return static_cast<Py_hash_t>(acc);
#else
  PyObject *t = KeyTuple(reinterpret_cast<CBlockFactKey *>(o));
  if (!t) return -1;
  Py_hash_t h = PyObject_Hash(t);
  Py_DECREF(t);
  return h;
#endif
}

PyObject *Key_richcompare(PyObject *a, PyObject *b, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool eq;
  if (!PyObject_TypeCheck(a, &CBlockFactKey_Type) || !PyObject_TypeCheck(b, &CBlockFactKey_Type)) {
    eq = false;
  } else if (a == b) {
    eq = true;
  } else {
    CBlockFactKey *x = reinterpret_cast<CBlockFactKey *>(a), *y = reinterpret_cast<CBlockFactKey *>(b);
    eq = x->for_loc == y->for_loc && x->for_scope == y->for_scope && x->scan_name == y->scan_name &&
         x->scanned_loc == y->scanned_loc && x->scanned_scope == y->scanned_scope;
  }
  return Bool(op == Py_EQ ? eq : !eq);
}

PyObject *Key_repr(PyObject *o) {
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(o);
  return PyUnicode_FromFormat("CBlockFactKey(%R, %R, %R, %R, %R)", k->for_loc, k->for_scope, k->scan_name,
                              k->scanned_loc, k->scanned_scope);
}

PyObject *Key_reduce(PyObject *self, PyObject *) {
  PyObject *state = KeyTuple(reinterpret_cast<CBlockFactKey *>(self));
  if (!state) return nullptr;
  return Reduce(self, "_RestoreCBlockFactKey", state);
}

PyObject *Key_setstate(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 5) {
    PyErr_SetString(PyExc_TypeError, "CBlockFactKey state must be a 5-tuple");
    return nullptr;
  }
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(self);
  PyObject **f[] = {&k->for_loc, &k->for_scope, &k->scan_name, &k->scanned_loc, &k->scanned_scope};
  for (int i : {1, 2, 4}) {
    PyObject *v = PyTuple_GET_ITEM(state, i);
    if (v != Py_None && !PyUnicode_Check(v)) {
      tvb::RaiseExpected("unicode", v);
      return nullptr;
    }
  }
  if (k->for_loc != Py_None) gRecordFieldsEpoch++;
  for (int i = 0; i < 5; i++) {
    PyObject *v = PyTuple_GET_ITEM(state, i);
    if (i == 1 || i == 2 || i == 4) {
      if (v == Py_None) {
        SetField(f[i], None());
      } else {
        PyObject *s = Intern(v);
        if (!s) return nullptr;
        SetField(f[i], s);
      }
    } else {
      SetField(f[i], NewRef(v));
    }
  }
  TrackKeyByLocations(k);
  return None();
}

PyMethodDef kKeyMethods[] = {
    {"__reduce__", Key_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Key_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef kKeyMembers[] = {
    {"for_loc", T_OBJECT, offsetof(CBlockFactKey, for_loc), READONLY, nullptr},
    {"for_scope", T_OBJECT, offsetof(CBlockFactKey, for_scope), READONLY, nullptr},
    {"scan_name", T_OBJECT, offsetof(CBlockFactKey, scan_name), READONLY, nullptr},
    {"scanned_loc", T_OBJECT, offsetof(CBlockFactKey, scanned_loc), READONLY, nullptr},
    {"scanned_scope", T_OBJECT, offsetof(CBlockFactKey, scanned_scope), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject CBlockFactKey_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CBlockFactKey",
    sizeof(CBlockFactKey),
};

CBlockFactKey *BlockFactKey(PyObject *for_loc, PyObject *for_scope, PyObject *scan_name, PyObject *scanned_loc,
                            PyObject *scanned_scope, int) {
  CBlockFactKey *k = AllocKey();
  if (!k) return nullptr;
  PyObject *r = k->vtab->_Init(k, for_loc, for_scope, scan_name, scanned_loc, scanned_scope);
  if (!r) {
    Py_DECREF(k);
    return nullptr;
  }
  Py_DECREF(r);
  return k;
}

namespace {

PyObject *PyBlockFactKey(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *a[5];
  if (tvb::ParseArgs("BlockFactKey", args, nargs, kwnames, kKeyKw, 5, 5, a) < 0) return nullptr;
  if (ArgType(a[1], &PyUnicode_Type, "for_scope") < 0 || ArgType(a[2], &PyUnicode_Type, "scan_name") < 0 ||
      ArgType(a[4], &PyUnicode_Type, "scanned_scope") < 0)
    return nullptr;
  return reinterpret_cast<PyObject *>(BlockFactKey(a[0], a[1], a[2], a[3], a[4], 0));
}

// ===========================================================================
// CBlockFact


inline CBlockFact *AsRec(PyObject *o) { return reinterpret_cast<CBlockFact *>(o); }
inline bool IsRec(PyObject *o) { return PyObject_TypeCheck(o, &CBlockFact_Type); }

// The seventeen object fields, in declaration order.
const size_t kRecObjectFields[] = {
    offsetof(CBlockFact, key),           offsetof(CBlockFact, loc),
    offsetof(CBlockFact, for_scope),     offsetof(CBlockFact, disk_mtime),
    offsetof(CBlockFact, scanned_loc),   offsetof(CBlockFact, scanned_scope),
    offsetof(CBlockFact, type_equivs),   offsetof(CBlockFact, _domains),
    offsetof(CBlockFact, inst_type_equivs), offsetof(CBlockFact, _inst_domains),
    offsetof(CBlockFact, specialized_cls_name), offsetof(CBlockFact, scope_seen_dict),
    offsetof(CBlockFact, _serialized_data), offsetof(CBlockFact, _merged_info_list),
    offsetof(CBlockFact, scope_ibytes),  offsetof(CBlockFact, merged_keys),
    offsetof(CBlockFact, import_all_set),
};
// The twelve fields the collector visits and clears.
const size_t kRecGcFields[] = {
    offsetof(CBlockFact, key),           offsetof(CBlockFact, loc),
    offsetof(CBlockFact, disk_mtime),    offsetof(CBlockFact, scanned_loc),
    offsetof(CBlockFact, type_equivs),   offsetof(CBlockFact, _domains),
    offsetof(CBlockFact, inst_type_equivs), offsetof(CBlockFact, _inst_domains),
    offsetof(CBlockFact, scope_seen_dict), offsetof(CBlockFact, _merged_info_list),
    offsetof(CBlockFact, merged_keys),   offsetof(CBlockFact, import_all_set),
};
inline PyObject **FieldAt(CBlockFact *r, size_t off) {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(r) + off);
}

PyObject *Rec_new(PyTypeObject *type, PyObject *, PyObject *) {
  CBlockFact *r = tvb::AllocWithVtable<CBlockFact>(type, &gCBlockFactVtab);
  if (!r) return nullptr;
  for (size_t off : kRecObjectFields) *FieldAt(r, off) = None();
  return reinterpret_cast<PyObject *>(r);
}

// The scope kind of a new record. 0 with *kind set, or -1.
int DeriveScopeKind(PyObject *for_scope, PyObject *scope_ibytes, signed char *kind) {
  if (for_scope == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return -1;
  }
  Py_ssize_t n = PyObject_Length(for_scope);
  if (n < 0) return -1;
  if (n == 0) {
    *kind = *gNf.kModuleKind;
    return 0;
  }
  int inst = gNf.IsInstanceScope(for_scope, 0);
  if (inst < 0) return -1;
  if (inst) {
    *kind = *gNf.kInstanceKind;
    return 0;
  }
  *kind = 0;
  if (!PyBytes_Check(scope_ibytes) || PyBytes_GET_SIZE(scope_ibytes) == 0) return 0;
  char k = namefacts::GetInfoBytesKind(PyBytes_AS_STRING(scope_ibytes));
  if (k == *gNf.kClassKind || k == *gNf.kFunctionKind || k == *gNf.kMethodKind || k == *gNf.kUnboundMethodKind)
    *kind = k;
  return 0;
}

// Fills a freshly allocated record (constructor steps 1-9). 0 / -1.
int InitRecord(CBlockFact *r, PyObject *key, PyObject *scope_ibytes, PyObject *disk_mtime, int incomplete,
               int does_not_exist) {
  if (!PyBytes_Check(scope_ibytes)) {
    if (AssertOn()) {
      tvb::RaiseAssertion();
    } else {
      tvb::RaiseExpected("bytes", scope_ibytes);
    }
    return -1;
  }
  if (ArgType(key, &CBlockFactKey_Type, "key") < 0) return -1;
  if (key == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_loc'");
    return -1;
  }
  CBlockFactKey *k = reinterpret_cast<CBlockFactKey *>(key);
  if (k->for_scope != Py_None && !PyUnicode_CheckExact(k->for_scope)) {
    tvb::RaiseExpected("unicode", k->for_scope);
    return -1;
  }
  if (k->scanned_scope != Py_None && !PyUnicode_CheckExact(k->scanned_scope)) {
    tvb::RaiseExpected("unicode", k->scanned_scope);
    return -1;
  }
  signed char kind = 0;
  if (DeriveScopeKind(k->for_scope, scope_ibytes, &kind) < 0) return -1;
  PyObject *te = PyDict_New();
  if (!te) return -1;
  SetField(reinterpret_cast<PyObject **>(&r->key), NewRef(key));
  SetField(&r->loc, NewRef(k->for_loc));
  SetField(&r->for_scope, NewRef(k->for_scope));
  SetField(&r->scanned_loc, NewRef(k->scanned_loc));
  SetField(&r->scanned_scope, NewRef(k->scanned_scope));
  SetField(&r->disk_mtime, NewRef(disk_mtime));
  SetField(&r->type_equivs, te);
  SetField(&r->_domains, None());
  SetField(&r->inst_type_equivs, None());
  SetField(&r->_inst_domains, None());
  SetField(&r->specialized_cls_name, None());
  r->does_not_exist = does_not_exist ? 1 : 0;
  r->incomplete = incomplete ? 1 : 0;
  SetField(&r->scope_seen_dict, None());
  SetField(&r->_serialized_data, None());
  SetField(&r->scope_ibytes, NewRef(scope_ibytes));
  r->scope_kind = kind;
  SetField(&r->merged_keys, NewRef(kEmptyFrozenset));
  r->from_import_star = 0;
  SetField(&r->import_all_set, None());
  return 0;
}

const char *const kRecKw[] = {"key", "scope_ibytes", "disk_mtime", "incomplete", "does_not_exist", nullptr};

int Rec_init(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *a[5] = {};
  if (tvb::ParseTupleArgs("__init__", args, kwds, kRecKw, 4, 5, a) < 0) return -1;
  int inc = PyObject_IsTrue(a[3]);
  if (inc < 0) return -1;
  int dne = a[4] ? PyObject_IsTrue(a[4]) : 0;
  if (dne < 0) return -1;
  return InitRecord(AsRec(self), a[0], a[1], a[2], inc, dne);
}

int Rec_traverse(PyObject *o, visitproc visit, void *arg) {
  for (size_t off : kRecGcFields) Py_VISIT(*FieldAt(AsRec(o), off));
  return 0;
}

int Rec_clear(PyObject *o) {
  for (size_t off : kRecGcFields) SetField(FieldAt(AsRec(o), off), None());
  return 0;
}

void Rec_dealloc(PyObject *o) {
  PyObject_GC_UnTrack(o);
  for (size_t off : kRecObjectFields) Py_CLEAR(*FieldAt(AsRec(o), off));
  Py_TYPE(o)->tp_free(o);
}

PyObject *Rec_repr(PyObject *o) {
  CBlockFact *r = AsRec(o);
  PyObject *loc = PyObject_Str(r->loc);
  if (!loc) return nullptr;
  PyObject *mt = PyObject_Str(r->disk_mtime);
  if (!mt) {
    Py_DECREF(loc);
    return nullptr;
  }
  PyObject *res = PyUnicode_FromFormat("CBlockFact(%U, %R, %R, %U, %s)", loc, r->for_scope, r->scanned_scope, mt,
                                       r->incomplete ? "True" : "False");
  Py_DECREF(loc);
  Py_DECREF(mt);
  return res;
}

// ---------------------------------------------------------------------------
// Slots.

PyObject *Rec_GetInfoBytes(CBlockFact *self, PyObject *name, int, CBlockFact_GetInfoBytes_opt *opt) {
  PyObject *dflt = opt && opt->n > 0 ? opt->dflt : Py_None;
  int inst = opt && opt->n > 1 ? opt->inst : 0;
  PyObject *n = AsStr(name);
  if (!n) return nullptr;
  PyObject *r;
  PyObject *d = inst ? self->inst_type_equivs : self->type_equivs;
  if (d == Py_None) {
    if (!inst) {
      Py_DECREF(n);
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
      return nullptr;
    }
    r = NewRef(dflt);
  } else {
    r = PyDict_GetItemWithError(d, n);
    if (!r && PyErr_Occurred()) {
      Py_DECREF(n);
      return nullptr;
    }
    r = NewRef(r ? r : dflt);
  }
  Py_DECREF(n);
  if (r != Py_None && !PyBytes_Check(r)) {
    tvb::RaiseExpected("bytes", r);
    Py_DECREF(r);
    return nullptr;
  }
  return r;
}

PyObject *DomainSeq(PyObject *d, PyObject *symbol) {
  PyObject *n = AsStr(symbol);
  if (!n) return nullptr;
  PyObject *v = nullptr;
  if (d != Py_None) {
    v = PyDict_GetItemWithError(d, n);
    if (!v && PyErr_Occurred()) {
      Py_DECREF(n);
      return nullptr;
    }
  }
  Py_DECREF(n);
  if (!v || v == Py_None) return PyTuple_New(0);
  if (!PyBytes_Check(v)) return tvb::RaiseExpected("bytes", v), nullptr;
  PyObject *list = PyList_New(0);
  if (!list) return nullptr;
  const char *p = PyBytes_AS_STRING(v);
  Py_ssize_t len = PyBytes_GET_SIZE(v), start = 0;
  for (Py_ssize_t i = 0; i <= len; i++) {
    if (i == len || p[i] == ';') {
      if (tvb::AppendNew(list, textkit::api.AsStrFromPtr(p, start, i, 0)) < 0) {
        Py_DECREF(list);
        return nullptr;
      }
      start = i + 1;
    }
  }
  return list;
}

PyObject *Rec_GetDomainSeq(CBlockFact *self, PyObject *symbol, int) { return DomainSeq(self->_domains, symbol); }
PyObject *Rec_GetInstDomainSeq(CBlockFact *self, PyObject *symbol, int) {
  return DomainSeq(self->_inst_domains, symbol);
}

// d.get(name, b'') for a dict target. New reference or null.
PyObject *GetOrEmpty(PyObject *d, PyObject *name) {
  PyObject *v = PyDict_GetItemWithError(d, name);
  if (v) return NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  return PyBytes_FromStringAndSize("", 0);
}

int NeedDict(PyObject *d) {
  if (PyDict_Check(d)) return 0;
  if (d == Py_None)
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
  else
    tvb::RaiseExpected("dict", d);
  return -1;
}

int NeedBytes(PyObject *v) {
  if (PyBytes_Check(v)) return 0;
  tvb::RaiseExpected("bytes", v);
  return -1;
}

// Domain merge: target[name] = JoinInfoBytes(target.get(name, b''), text).
// Joins each value of `source` into the value of the same name in `target`
// (absent: empty), in the source's order. The source is walked in place
// unless it is the target itself, which is then walked on a snapshot of its
// items.
int JoinEachInto(PyObject *target, PyObject *source) {
  // Into an empty dict every join is the source's own value (a join with
  // nothing is the other side itself): the source is copied whole, which
  // for a dict built by plain inserts is one clone of its table. Values
  // that are not all bytes take the walk below and fail there, as before.
  if (target != source && PyDict_CheckExact(target) && PyDict_GET_SIZE(target) == 0 &&
      PyDict_CheckExact(source)) {
    Py_ssize_t pos = 0;
    PyObject *name, *text;
    bool all_bytes = true;
    while (all_bytes && PyDict_Next(source, &pos, &name, &text)) all_bytes = PyBytes_Check(text);
    if (all_bytes) return PyDict_Update(target, source);
  }
  PyObject *items = nullptr;
  Py_ssize_t pos = 0, i = 0;
  if (target == source && !(items = PyDict_Items(source))) return -1;
  int rc = 0;
  for (;;) {
    PyObject *name, *text;
    if (items) {
      if (i >= PyList_GET_SIZE(items)) break;
      name = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
      text = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
      i++;
    } else if (!PyDict_Next(source, &pos, &name, &text)) {
      break;
    }
    Py_INCREF(name);
    Py_INCREF(text);
    PyObject *old = GetOrEmpty(target, name);
    if (!old || NeedBytes(old) < 0 || NeedBytes(text) < 0) {
      rc = -1;
    } else {
      PyObject *j = gNf.JoinInfoBytes(old, text, 0);
      if (!j || PyDict_SetItem(target, name, j) < 0) rc = -1;
      Py_XDECREF(j);
    }
    Py_XDECREF(old);
    Py_DECREF(name);
    Py_DECREF(text);
    if (rc) break;
  }
  Py_XDECREF(items);
  return rc;
}

int MergeDomains(PyObject *target, PyObject *source) {
  if (NeedDict(target) < 0 || NeedDict(source) < 0) return -1;
  return JoinEachInto(target, source);
}

char InfoKind(PyObject *info) { return namefacts::GetInfoBytesKind(PyBytes_AS_STRING(info)); }

void ClearRefs(std::vector<PyObject *> *v) {
  for (PyObject *o : *v) Py_DECREF(o);
  v->clear();
}

// Bit i set when byte i of the sixteen at `q` may matter to a split at
// ';': the separator, a bracket, a quote or a NUL byte.
#if defined(__SSE2__)
inline unsigned SplitByteMask(const char *q) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8(';'));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')')));      // ( )
  __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(lower, _mm_set1_epi8('{')));                                // [ {
  m = _mm_or_si128(m, _mm_cmpeq_epi8(lower, _mm_set1_epi8('}')));                                // ] }
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The end of the plain string literal whose opening quote is at `i` (one
// past its closing quote), as the general splitter's tokenizer finds it: the
// first quote of the same kind not escaped by an odd run of backslashes.
// -1 for what is left to the general splitter: an f-string, a triple-quoted
// or unclosed literal, a NUL byte, a text longer than it searches.
Py_ssize_t PlainLiteralEnd(const char *p, Py_ssize_t n, Py_ssize_t i) {
  if (n > INT32_MAX) return -1;
  if (i >= 1) {
    char before = static_cast<char>(p[i - 1] | 0x20);
    if (before == 'f' || (before == 'r' && i >= 2 && static_cast<char>(p[i - 2] | 0x20) == 'f')) return -1;
  }
  const char q = p[i];
  if (i + 2 < n && p[i + 1] == q && p[i + 2] == q) return -1;
  for (Py_ssize_t j = i + 1; j < n; j++) {
    const char c = p[j];
    if (c == q) return j + 1;
    if (c == '\\') {
      if (++j < n && p[j] == '\0') return -1;
    } else if (c == '\0') {
      return -1;
    }
  }
  return -1;
}

// One info of a merge read in place: its bytes in a bytes object held for
// the merge of a name, or in the merge's scratch buffer (at `off`, placed
// once the buffer has stopped growing); `whole` is the bytes object when
// the info is all of it.
struct InfoSpan {
  const char *p;
  Py_ssize_t n;
  PyObject *whole;  // borrowed
  Py_ssize_t off;   // in the scratch buffer; -1 for bytes in place
};

// The infos of bytes `text` split at ';' outside brackets, stepping over
// plain string literals, appended as spans into the text (sixteen bytes a
// step, only the bytes that matter looked at). false (nothing appended) for
// a text this split leaves to the general splitter: an empty one, or one
// with a NUL byte or another literal.
bool SplitInfoSpans(PyObject *text, std::vector<InfoSpan> *out) {
  if (!PyBytes_CheckExact(text) || PyBytes_GET_SIZE(text) == 0) return false;
  const char *p = PyBytes_AS_STRING(text);
  const Py_ssize_t n = PyBytes_GET_SIZE(text);
  const size_t first = out->size();
  Py_ssize_t start = 0, resume = 0;
  int32_t depth = 0;
  auto step = [&](Py_ssize_t i) __attribute__((always_inline)) -> bool {
    if (i < resume) return true;
    switch (p[i]) {
      case ';':
        if (depth == 0) {
          out->push_back({p + start, i - start, nullptr, -1});
          start = i + 1;
        }
        return true;
      case '(':
      case '[':
      case '{':
        depth++;
        return true;
      case ')':
      case ']':
      case '}':
        depth--;
        return true;
      case '\'':
      case '"':
        resume = PlainLiteralEnd(p, n, i);
        return resume > 0;
      default:  // a NUL byte
        return false;
    }
  };
  bool ok = true;
#if defined(__SSE2__)
  Py_ssize_t base = 0;
  for (; ok && base + 16 <= n; base += 16)
    for (unsigned m = SplitByteMask(p + base); ok && m; m &= m - 1) ok = step(base + __builtin_ctz(m));
  if (ok && base < n) {
    unsigned m;
#if !defined(__SANITIZE_ADDRESS__)
    // The last bytes are read in one load when the sixteen bytes from them
    // stay within their page; the bits past the text are cleared.
    if ((reinterpret_cast<uintptr_t>(p + base) & 4095) <= 4096 - 16) {
      m = SplitByteMask(p + base) & ((1u << (n - base)) - 1);
    } else
#endif
    {
      alignas(16) char tail[16];
      memset(tail, 'a', sizeof tail);  // a letter never matters
      memcpy(tail, p + base, static_cast<size_t>(n - base));
      m = SplitByteMask(tail);
    }
    for (; ok && m; m &= m - 1) ok = step(base + __builtin_ctz(m));
  }
#else
  for (Py_ssize_t i = 0; ok && i < n; i++) {
    const char c = p[i];
    if (c == ';' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\'' || c == '"' ||
        c == '\0')
      ok = step(i);
  }
#endif
  if (!ok) {
    out->resize(first);
    return false;
  }
  if (start == 0)
    out->push_back({p, n, text, -1});
  else if (n > start)
    out->push_back({p + start, n - start, nullptr, -1});
  return true;
}

// Appends the infos of `text` split at `semi` outside brackets and literals
// (new references): bytes split at a one-byte ';' through SplitInfoSpans,
// the rest by the general splitter.
int SplitInfos(PyObject *text, PyObject *semi, std::vector<PyObject *> *out) {
  if (PyBytes_Check(semi) && PyBytes_GET_SIZE(semi) == 1 && PyBytes_AS_STRING(semi)[0] == ';') {
    static std::vector<InfoSpan> spans;  // reused: no Python code runs while it is filled and read
    spans.clear();
    if (SplitInfoSpans(text, &spans)) {
      const size_t first = out->size();
      for (const InfoSpan &sp : spans) {
        PyObject *part = sp.whole ? NewRef(sp.whole) : PyBytes_FromStringAndSize(sp.p, sp.n);
        if (!part) {
          while (out->size() > first) {
            Py_DECREF(out->back());
            out->pop_back();
          }
          return -1;
        }
        out->push_back(part);
      }
      return 0;
    }
  }
  PyObject *parts = gNf.NonNestedSplit(text, semi, 0, nullptr);
  if (!parts) return -1;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(parts); j++) out->push_back(NewRef(PyList_GET_ITEM(parts, j)));
  Py_DECREF(parts);
  return 0;
}

// url_prefix + the info with ":s<scope> " in front unless it is a typed or
// builtin-class info or already names a scope (new reference).
PyObject *PrefixedInfo(PyObject *url_prefix, const char *scope, Py_ssize_t scope_len, PyObject *info) {
  const char *p = PyBytes_AS_STRING(info);
  Py_ssize_t n = PyBytes_GET_SIZE(info);
  bool wrap = !(n >= 2 && p[0] == ':' && (p[1] == 'b' || p[1] == 't' || p[1] == 'B' || p[1] == 'T'));
  for (Py_ssize_t i = 0; wrap && i + 1 < n; i++)
    if (p[i] == ':' && p[i + 1] == 's') wrap = false;
  Py_ssize_t ul = url_prefix ? PyBytes_GET_SIZE(url_prefix) : 0;
  if (!wrap && !ul) return NewRef(info);
  Py_ssize_t total = ul + (wrap ? 2 + scope_len + 1 : 0) + n;
  PyObject *out = PyBytes_FromStringAndSize(nullptr, total);
  if (!out) return nullptr;
  char *w = PyBytes_AS_STRING(out);
  if (ul) {
    memcpy(w, PyBytes_AS_STRING(url_prefix), static_cast<size_t>(ul));
    w += ul;
  }
  if (wrap) {
    *w++ = ':';
    *w++ = 's';
    memcpy(w, scope, static_cast<size_t>(scope_len));
    w += scope_len;
    *w++ = ' ';
  }
  memcpy(w, p, static_cast<size_t>(n));
  return out;
}

bool BytesLess(PyObject *a, PyObject *b) {
  Py_ssize_t la = PyBytes_GET_SIZE(a), lb = PyBytes_GET_SIZE(b);
  int c = memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(std::min(la, lb)));
  return c < 0 || (c == 0 && la < lb);
}

bool BytesSame(PyObject *a, PyObject *b) {
  return PyBytes_GET_SIZE(a) == PyBytes_GET_SIZE(b) &&
         memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(a))) == 0;
}

// semi.join(sorted(set(infos))). The infos stay owned by the caller; they
// are sorted in place.
PyObject *SortedUniqueJoin(std::vector<PyObject *> *infos, PyObject *semi) {
  bool all_bytes = true;
  for (PyObject *o : *infos)
    if (!PyBytes_Check(o)) {
      all_bytes = false;
      break;
    }
  if (!all_bytes) {
    // Mixed kinds: the interpreter's own set, sort and join give the error.
    PyObject *set = PySet_New(nullptr);
    if (!set) return nullptr;
    for (PyObject *o : *infos)
      if (PySet_Add(set, o) < 0) {
        Py_DECREF(set);
        return nullptr;
      }
    PyObject *sorted = PySequence_List(set);
    Py_DECREF(set);
    PyObject *joined = nullptr;
    if (sorted && PyList_Sort(sorted) == 0) joined = _PyBytes_Join(semi, sorted);
    Py_XDECREF(sorted);
    return joined;
  }
  std::vector<PyObject *> &v = *infos;
  std::sort(v.begin(), v.end(), BytesLess);
  // The first of each run of equal infos is joined (the vector keeps them
  // all: the caller releases them).
  size_t count = 0;
  Py_ssize_t total = 0;
  for (size_t i = 0; i < v.size(); i++)
    if (i == 0 || !BytesSame(v[i - 1], v[i])) {
      count++;
      total += PyBytes_GET_SIZE(v[i]);
    }
  if (count == 1) return NewRef(v[0]);
  if (count) total += static_cast<Py_ssize_t>(count) - 1;
  PyObject *out = PyBytes_FromStringAndSize(nullptr, total);
  if (!out) return nullptr;
  char *w = PyBytes_AS_STRING(out);
  for (size_t i = 0; i < v.size(); i++) {
    if (i && BytesSame(v[i - 1], v[i])) continue;
    if (i) *w++ = ';';  // v[0] is always joined first
    memcpy(w, PyBytes_AS_STRING(v[i]), static_cast<size_t>(PyBytes_GET_SIZE(v[i])));
    w += PyBytes_GET_SIZE(v[i]);
  }
  return out;
}

// The kind of an info in place, as InfoKind tells it of the info's bytes.
inline char SpanKind(const InfoSpan &s) {
  return s.n >= 2 && s.p[0] == ':' ? s.p[1] : namefacts::kPlainEquivKindValue;
}

bool SpanLess(const InfoSpan &a, const InfoSpan &b) {
  int c = memcmp(a.p, b.p, static_cast<size_t>(std::min(a.n, b.n)));
  return c < 0 || (c == 0 && a.n < b.n);
}

bool SpanSame(const InfoSpan &a, const InfoSpan &b) {
  return a.n == b.n && memcmp(a.p, b.p, static_cast<size_t>(a.n)) == 0;
}

// The sorted, unique infos joined at ';' (SortedUniqueJoin of them): one
// info that is all of a bytes object gives that object.
PyObject *SortedUniqueJoinSpans(std::vector<InfoSpan> &v) {
  std::sort(v.begin(), v.end(), SpanLess);
  size_t count = 0;
  Py_ssize_t total = 0;
  for (size_t i = 0; i < v.size(); i++)
    if (i == 0 || !SpanSame(v[i - 1], v[i])) {
      count++;
      total += v[i].n;
    }
  if (count == 1) {
    if (v[0].whole) return NewRef(v[0].whole);
    return PyBytes_FromStringAndSize(v[0].p, v[0].n);
  }
  if (count) total += static_cast<Py_ssize_t>(count) - 1;
  PyObject *out = PyBytes_FromStringAndSize(nullptr, total);
  if (!out) return nullptr;
  char *w = PyBytes_AS_STRING(out);
  for (size_t i = 0; i < v.size(); i++) {
    if (i && SpanSame(v[i - 1], v[i])) continue;
    if (i) *w++ = ';';
    memcpy(w, v[i].p, static_cast<size_t>(v[i].n));
    w += v[i].n;
  }
  return out;
}

// A run of merges into one dict of a record (the method records of a class
// merged into its instance record, MergeBlockFactSeq): the infos of each
// name merged in place are kept here and joined once when the run ends,
// instead of being split, sorted and joined again at every merge (n methods
// that each assign one attribute made n joins of up to n infos).
struct MergeRun {
  CBlockFact *self = nullptr;
  PyObject *target = nullptr;     // the dict the run merges into (held)
  PyObject *index = nullptr;      // dict: name -> its place in `names`
  std::vector<PyObject *> names;  // owned, in the order of their first merge
  std::vector<std::vector<std::string>> infos;
};
MergeRun *gMergeRun = nullptr;

// The run that merges into `target` of `self`, or nullptr.
inline MergeRun *RunFor(CBlockFact *self, PyObject *target) {
  MergeRun *run = gMergeRun;
  return run && run->self == self && run->target == target ? run : nullptr;
}

// Writes the kept infos of every name into the run's dict as the merges
// would have left them (sorted, unique, joined at ';'), the names in the
// order of their first merge, and empties the run. 0 / -1.
int FlushMergeRun(MergeRun *run) {
  int rc = 0;
  for (size_t i = 0; i < run->names.size(); i++) {
    std::vector<std::string> &v = run->infos[i];
    if (rc == 0 && !v.empty()) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
      size_t total = v.size() - 1;
      for (const std::string &info : v) total += info.size();
      PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
      if (!out) {
        rc = -1;
      } else {
        char *w = PyBytes_AS_STRING(out);
        for (size_t j = 0; j < v.size(); j++) {
          if (j) *w++ = ';';
          memcpy(w, v[j].data(), v[j].size());
          w += v[j].size();
        }
        if (PyDict_SetItem(run->target, run->names[i], out) < 0) rc = -1;
        Py_DECREF(out);
      }
    }
    Py_DECREF(run->names[i]);
  }
  run->names.clear();
  run->infos.clear();
  if (run->index) PyDict_Clear(run->index);
  return rc;
}

PyObject *Rec_MergeTypeEquivs(CBlockFact *self, CBlockFact *to_merge, PyObject *target, PyObject *source) {
  if (NeedDict(target) < 0 || NeedDict(source) < 0) return nullptr;
  bool same_file = to_merge->loc == self->loc;
  int same_scope = 0;
  if (same_file) {
    same_scope = Eq(to_merge->for_scope, self->for_scope);
    if (same_scope < 0) return nullptr;
  }
  if (same_scope) {
    // Read and written whole: what a run keeps goes in first.
    if (MergeRun *run = RunFor(self, target))
      if (FlushMergeRun(run) < 0) return nullptr;
    return JoinEachInto(target, source) ? nullptr : None();
  }
  // An exact dict other than the target, with exact str keys only, is read in
  // place: nothing done for a name can run code of the source's keys. Any
  // other source is read from a snapshot of its items.
  bool direct = source != target && PyDict_CheckExact(source);
  if (direct) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (direct && PyDict_Next(source, &pos, &k, &v)) direct = PyUnicode_CheckExact(k);
  }
  // `items` holds the snapshot or, read in place, the source itself.
  PyObject *items = direct ? NewRef(source) : PyDict_Items(source);
  if (!items) return nullptr;
  PyObject *url_prefix = nullptr, *semi = nullptr;
  int rc = 0;
  if (!same_file) {
    PyObject *url = PyObject_GetAttrString(to_merge->loc, "fUrl");
    PyObject *enc = url ? gNf.EncodeUrl(url, 0) : nullptr;
    Py_XDECREF(url);
    if (!enc) {
      Py_DECREF(items);
      return nullptr;
    }
    url_prefix = PyBytes_FromFormat("%s%s ", PyBytes_AS_STRING(*gNf.kSpecificUrlPrefix), PyBytes_AS_STRING(enc));
    Py_DECREF(enc);
    if (!url_prefix) {
      Py_DECREF(items);
      return nullptr;
    }
  }
  semi = PyBytes_FromStringAndSize(";", 1);
  if (!semi) rc = -1;
  const char kTyped = *gNf.kTypedLiteralKind, kBuiltinCls = *gNf.kBuiltinClassKind,
             kUrl = *gNf.kSpecificUrlKind, kScope = *gNf.kSpecificScopeKind;
  // Whether the scanned scopes differ; worked out at the first info that needs it.
  int scanned_differs = -1;
  // The scope name's UTF-8 text, taken at the first info that gets it.
  int scope_state = -1;
  const char *scope_utf8 = nullptr;
  Py_ssize_t scope_len = 0;
  std::vector<PyObject *> present, parts;
  // The infos of a name read in place, and the prefixed ones made for it.
  std::vector<InfoSpan> spans;
  std::string scratch;
  // Before the first info that gets the scope's prefix: the check that the
  // scanned scopes differ, and the scope name's UTF-8 text. 0 / -1.
  auto ready_to_prefix = [&]() -> int {
    if (same_file && AssertOn()) {
      if (scanned_differs < 0) {
        int eq = Eq(to_merge->scanned_scope, self->scanned_scope);
        if (eq < 0) return -1;
        scanned_differs = !eq;
      }
      if (!scanned_differs) {
        tvb::RaiseAssertion();
        return -1;
      }
    }
    if (scope_state < 0) {
      scope_state = 0;
      if (PyUnicode_CheckExact(to_merge->for_scope)) {
        scope_utf8 = PyUnicode_AsUTF8AndSize(to_merge->for_scope, &scope_len);
        if (scope_utf8)
          scope_state = 1;
        else
          PyErr_Clear();
      }
    }
    return 0;
  };
  // A name's infos merged without an object for each info: the old and new
  // infos are read in place, a prefixed info is written to the scratch
  // buffer, and only the joined text is made. 1 when done, 0 when the name
  // takes the general way (a text for the general splitter, a scope name
  // without UTF-8 text), -1 on an error.
  //
  // In a run (RunFor), the infos are kept in the run instead, and the dict's
  // value of a name the run holds is not read (the run has it). A name the
  // run cannot keep (not a str, or taking the general way) has the run
  // written out first, so it reads and sets the dict as without a run.
  MergeRun *run = RunFor(self, target);
  auto merge_in_place = [&](PyObject *name, PyObject *old, PyObject *ib) -> int {
    spans.clear();
    scratch.clear();
    auto general = [&]() -> int { return run && FlushMergeRun(run) < 0 ? -1 : 0; };
    Py_ssize_t kept = -1;
    if (run) {
      if (!PyUnicode_CheckExact(name)) return general();
      PyObject *at = PyDict_GetItemWithError(run->index, name);
      if (at)
        kept = PyLong_AsSsize_t(at);
      else if (PyErr_Occurred())
        return -1;
    }
    if (kept < 0 && old && !SplitInfoSpans(old, &spans)) return general();
    const size_t first_new = spans.size();
    if (!SplitInfoSpans(ib, &spans)) return general();
    const Py_ssize_t ul = url_prefix ? PyBytes_GET_SIZE(url_prefix) : 0;
    for (size_t j = first_new; j < spans.size(); j++) {
      InfoSpan &s = spans[j];
      const char kind = SpanKind(s);
      if (kind == kTyped || kind == kBuiltinCls || kind == kUrl || (same_file && kind == kScope)) continue;
      if (ready_to_prefix() < 0) return -1;
      if (scope_state != 1) return general();
      // PrefixedInfo of the info: ":s<scope> " unless it is typed, a
      // builtin class or already names a scope; the url prefix in front.
      bool wrap = !(s.n >= 2 && s.p[0] == ':' && (s.p[1] == 'b' || s.p[1] == 't' || s.p[1] == 'B' || s.p[1] == 'T'));
      for (const char *q = s.p, *end = s.p + s.n; wrap && end - q >= 2;) {
        q = static_cast<const char *>(memchr(q, ':', static_cast<size_t>(end - q - 1)));
        if (!q) break;
        if (q[1] == 's') wrap = false;
        q++;
      }
      if (!wrap && !ul) continue;
      const Py_ssize_t off = static_cast<Py_ssize_t>(scratch.size());
      if (ul) scratch.append(PyBytes_AS_STRING(url_prefix), static_cast<size_t>(ul));
      if (wrap) {
        scratch.append(":s", 2);
        scratch.append(scope_utf8, static_cast<size_t>(scope_len));
        scratch.push_back(' ');
      }
      scratch.append(s.p, static_cast<size_t>(s.n));
      s = {nullptr, static_cast<Py_ssize_t>(scratch.size()) - off, nullptr, off};
    }
    for (InfoSpan &s : spans)
      if (s.off >= 0) s.p = scratch.data() + s.off;
    if (run) {
      if (kept < 0) {
        kept = static_cast<Py_ssize_t>(run->names.size());
        PyObject *at = PyLong_FromSsize_t(kept);
        int rc = at ? PyDict_SetItem(run->index, name, at) : -1;
        Py_XDECREF(at);
        if (rc < 0) return -1;
        run->names.push_back(NewRef(name));
        run->infos.emplace_back();
      }
      std::vector<std::string> &v = run->infos[static_cast<size_t>(kept)];
      for (const InfoSpan &s : spans) v.emplace_back(s.p, static_cast<size_t>(s.n));
      return 1;
    }
    PyObject *joined = SortedUniqueJoinSpans(spans);
    int r = joined && PyDict_SetItem(target, name, joined) == 0 ? 1 : -1;
    Py_XDECREF(joined);
    return r;
  };
  Py_ssize_t next = 0;
  for (Py_ssize_t i = 0; rc == 0; i++) {
    PyObject *name, *ib;
    if (direct) {
      if (!PyDict_Next(source, &next, &name, &ib)) break;
    } else {
      if (i >= PyList_GET_SIZE(items)) break;
      name = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 0);
      ib = PyTuple_GET_ITEM(PyList_GET_ITEM(items, i), 1);
    }
    // Held for the step: the name and info stay alive whatever the lookups do.
    struct Held {
      PyObject *a, *b;
      ~Held() {
        Py_DECREF(a);
        Py_DECREF(b);
      }
    } held{NewRef(name), NewRef(ib)};
    if (NeedBytes(ib) < 0) {
      rc = -1;
      break;
    }
    PyObject *old = PyDict_GetItemWithError(target, name);
    if (!old && PyErr_Occurred()) {
      rc = -1;
      break;
    }
    if (old) {
      // Held while its bytes are read in place.
      Py_INCREF(old);
      int done = rc == 0 ? merge_in_place(name, old, ib) : -1;
      Py_DECREF(old);
      if (done < 0) rc = -1;
      if (done != 0) continue;
      old = PyDict_GetItemWithError(target, name);
      if (!old && PyErr_Occurred()) {
        rc = -1;
        break;
      }
    } else {
      int done = merge_in_place(name, nullptr, ib);
      if (done < 0) rc = -1;
      if (done != 0) continue;
      // A run written out before the general way may have set the name.
      old = PyDict_GetItemWithError(target, name);
      if (!old && PyErr_Occurred()) {
        rc = -1;
        break;
      }
    }
    if (rc == 0 && old && SplitInfos(old, semi, &present) < 0) rc = -1;
    if (rc == 0 && SplitInfos(ib, semi, &parts) < 0) rc = -1;
    for (size_t j = 0; rc == 0 && j < parts.size(); j++) {
      PyObject *info = parts[j];
      char kind = InfoKind(info);
      PyObject *add;
      if (kind == kTyped || kind == kBuiltinCls || kind == kUrl || (same_file && kind == kScope)) {
        add = NewRef(info);
      } else {
        if (ready_to_prefix() < 0) {
          rc = -1;
          break;
        }
        if (scope_state == 1 && PyBytes_CheckExact(info)) {
          add = PrefixedInfo(url_prefix, scope_utf8, scope_len, info);
        } else {
          add = gNf.PrefixWithLocationAndScope(info, Py_None, to_merge->for_scope, 0);
          if (add && url_prefix) {
            PyObject *full = PyBytes_FromStringAndSize(nullptr, PyBytes_GET_SIZE(url_prefix) + PyBytes_GET_SIZE(add));
            if (full) {
              memcpy(PyBytes_AS_STRING(full), PyBytes_AS_STRING(url_prefix), PyBytes_GET_SIZE(url_prefix));
              memcpy(PyBytes_AS_STRING(full) + PyBytes_GET_SIZE(url_prefix), PyBytes_AS_STRING(add),
                     PyBytes_GET_SIZE(add));
            }
            Py_DECREF(add);
            add = full;
          }
        }
      }
      if (!add)
        rc = -1;
      else
        present.push_back(add);
    }
    ClearRefs(&parts);
    if (rc == 0) {
      PyObject *joined = SortedUniqueJoin(&present, semi);
      if (!joined || PyDict_SetItem(target, name, joined) < 0) rc = -1;
      Py_XDECREF(joined);
    }
    ClearRefs(&present);
  }
  ClearRefs(&parts);
  ClearRefs(&present);
  Py_DECREF(items);
  Py_XDECREF(url_prefix);
  Py_XDECREF(semi);
  return rc ? nullptr : None();
}

int Rec_IsNameFilteredOut(CBlockFact *self, PyObject *name, int) {
  PyObject *n = AsStr(name);
  if (!n) return -2;
  int r;
  if (!self->from_import_star) {
    r = 0;
  } else if (self->import_all_set == Py_None) {
    r = PyUnicode_GET_LENGTH(n) > 0 && PyUnicode_READ_CHAR(n, 0) == '_';
  } else {
    int c = PySequence_Contains(self->import_all_set, n);
    r = c < 0 ? -2 : !c;
  }
  Py_DECREF(n);
  return r;
}

// Attribute of a record-like object (a record's field read in place).
PyObject *RecAttr(PyObject *o, const char *name, size_t off) {
  if (IsRec(o)) return NewRef(*FieldAt(AsRec(o), off));
  return PyObject_GetAttrString(o, name);
}

int Rec_IsEquivalent(CBlockFact *self, PyObject *other, int) {
  if (other == Py_None) return kInfoChanged;
  struct Row {
    const char *name;
    size_t off;
  };
  const Row rows[] = {{"key", offsetof(CBlockFact, key)},
                      {"type_equivs", offsetof(CBlockFact, type_equivs)},
                      {"inst_type_equivs", offsetof(CBlockFact, inst_type_equivs)},
                      {"_domains", offsetof(CBlockFact, _domains)},
                      {"_inst_domains", offsetof(CBlockFact, _inst_domains)}};
  for (const Row &r : rows) {
    PyObject *v = RecAttr(other, r.name, r.off);
    if (!v) return -2;
    int eq = Eq(*FieldAt(self, r.off), v);
    Py_DECREF(v);
    if (eq < 0) return -2;
    if (!eq) return kInfoChanged;
  }
  int inc;
  if (IsRec(other)) {
    inc = AsRec(other)->incomplete != 0;
  } else {
    PyObject *v = PyObject_GetAttrString(other, "incomplete");
    if (!v) return -2;
    inc = PyObject_IsTrue(v);
    Py_DECREF(v);
    if (inc < 0) return -2;
  }
  return (self->incomplete != 0) != (inc != 0) ? kIncompleteChanged : kNoChange;
}

PyObject *Rec_Merge(CBlockFact *self, CBlockFact *to_merge, int inst_only, int, CBlockFact_Merge_opt *) {
  if (!to_merge || reinterpret_cast<PyObject *>(to_merge) == Py_None) {
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'incomplete'");
    return nullptr;
  }
  if (to_merge->incomplete) self->incomplete = 1;
  if (self->does_not_exist && !to_merge->does_not_exist) self->does_not_exist = 0;
  PyObject *r;
  if (!inst_only) {
    r = self->vtab->__MergeTypeEquivs(self, to_merge, self->type_equivs, to_merge->type_equivs);
    if (!r) return nullptr;
    Py_DECREF(r);
    if (to_merge->_domains != Py_None) {
      if (self->_domains == Py_None) {
        PyObject *d = PyDict_New();
        if (!d) return nullptr;
        SetField(&self->_domains, d);
      }
      if (MergeDomains(self->_domains, to_merge->_domains) < 0) return nullptr;
    }
  }
  if (to_merge->inst_type_equivs != Py_None) {
    if (self->inst_type_equivs == Py_None) {
      PyObject *d = PyDict_New();
      if (!d) return nullptr;
      SetField(&self->inst_type_equivs, d);
    }
    r = self->vtab->__MergeTypeEquivs(self, to_merge, self->inst_type_equivs, to_merge->inst_type_equivs);
    if (!r) return nullptr;
    Py_DECREF(r);
  }
  if (to_merge->_inst_domains != Py_None) {
    if (self->_inst_domains == Py_None) {
      PyObject *d = PyDict_New();
      if (!d) return nullptr;
      SetField(&self->_inst_domains, d);
    }
    if (MergeDomains(self->_inst_domains, to_merge->_inst_domains) < 0) return nullptr;
  }
  return None();
}

CBlockFact *Rec_Copy(CBlockFact *self, int, CBlockFact_Copy_opt *opt) {
  int inst_only = opt && opt->n > 0 ? opt->inst_only : 0;
  int keep_key = opt && opt->n > 1 ? opt->keep_key : 1;
  int from_star = opt && opt->n > 2 ? opt->from_import_star : 0;
  PyObject *all_set = opt && opt->n > 3 ? opt->import_all_set : Py_None;
  PyObject *key;
  if (keep_key) {
    key = NewRef(reinterpret_cast<PyObject *>(self->key));
  } else {
    if (reinterpret_cast<PyObject *>(self->key) == Py_None) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'for_loc'");
      return nullptr;
    }
    key = reinterpret_cast<PyObject *>(
        BlockFactKey(self->key->for_loc, self->key->for_scope, Py_None, Py_None, Py_None, 0));
    if (!key) return nullptr;
  }
  CBlockFact *c = NewBlockFact(key, self->scope_ibytes, self->disk_mtime, self->incomplete, self->does_not_exist);
  Py_DECREF(key);
  if (!c) return nullptr;
  PyObject *r = c->vtab->Merge(c, self, inst_only, 0, nullptr);
  if (!r) {
    Py_DECREF(c);
    return nullptr;
  }
  Py_DECREF(r);
  SetField(&c->specialized_cls_name, NewRef(self->specialized_cls_name));
  SetField(&c->merged_keys, NewRef(self->merged_keys));
  c->from_import_star = from_star ? 1 : 0;
  SetField(&c->import_all_set, NewRef(all_set));
  return c;
}

PyObject *Rec_FinishedBuilding(CBlockFact *, int) { return None(); }

// ---------------------------------------------------------------------------
// Python-visible methods.

PyObject *PyRec_GetInfoBytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "default", "inst", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("GetInfoBytes", args, nargs, kwnames, kw, 1, 3, a) < 0) return nullptr;
  int inst = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (inst < 0) return nullptr;
  CBlockFact_GetInfoBytes_opt opt{2, a[1] ? a[1] : Py_None, inst};
  return AsRec(self)->vtab->GetInfoBytes(AsRec(self), a[0], 1, &opt);
}

PyObject *PyRec_GetDomainSeq(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"symbol", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetDomainSeq", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsRec(self)->vtab->GetDomainSeq(AsRec(self), a[0], 1);
}

PyObject *PyRec_GetInstDomainSeq(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"symbol", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("GetInstDomainSeq", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  return AsRec(self)->vtab->GetInstDomainSeq(AsRec(self), a[0], 1);
}

PyObject *PyRec_IsNameFilteredOut(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("_IsNameFilteredOut", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = AsRec(self)->vtab->_IsNameFilteredOut(AsRec(self), a[0], 1);
  if (r < 0) return nullptr;
  return Bool(r);
}

PyObject *PyRec_IsEquivalent(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"other", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("IsEquivalent", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  int r = AsRec(self)->vtab->IsEquivalent(AsRec(self), a[0], 1);
  if (r < 0) return nullptr;
  return PyLong_FromLong(r);
}

PyObject *PyRec_Merge(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"to_merge", "inst_only", "add_to_merge_list", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("Merge", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  if (tvb::CheckArgType(a[0], &CBlockFact_Type, "to_merge", false) < 0) return nullptr;
  int inst = PyObject_IsTrue(a[1]);
  if (inst < 0) return nullptr;
  int add = a[2] ? PyObject_IsTrue(a[2]) : 1;
  if (add < 0) return nullptr;
  CBlockFact_Merge_opt opt{1, add};
  return AsRec(self)->vtab->Merge(AsRec(self), AsRec(a[0]), inst, 1, &opt);
}

PyObject *PyRec_Copy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"inst_only", "keep_key", "from_import_star", "import_all_set", nullptr};
  PyObject *a[4] = {};
  if (tvb::ParseArgs("Copy", args, nargs, kwnames, kw, 0, 4, a) < 0) return nullptr;
  CBlockFact_Copy_opt opt{4, 0, 1, 0, Py_None};
  if (a[0] && (opt.inst_only = PyObject_IsTrue(a[0])) < 0) return nullptr;
  if (a[1] && (opt.keep_key = PyObject_IsTrue(a[1])) < 0) return nullptr;
  if (a[2] && (opt.from_import_star = PyObject_IsTrue(a[2])) < 0) return nullptr;
  if (a[3]) {
    if (ArgType(a[3], &PySet_Type, "import_all_set") < 0) return nullptr;
    opt.import_all_set = a[3];
  }
  return reinterpret_cast<PyObject *>(AsRec(self)->vtab->Copy(AsRec(self), 1, &opt));
}

PyObject *PyRec_FinishedBuilding(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("FinishedBuilding", nargs, kwnames) < 0) return nullptr;
  return AsRec(self)->vtab->FinishedBuilding(AsRec(self), 1);
}

int SetInDict(PyObject *d, PyObject *name, PyObject *value) {
  if (d == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return -1;
  }
  PyObject *n = AsStr(name);
  if (!n) return -1;
  int rc = PyObject_SetItem(d, n, value);
  Py_DECREF(n);
  return rc;
}

PyObject *PyRec_SetInfoBytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "ibytes", "inst", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_SetInfoBytes", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  int inst = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (inst < 0) return nullptr;
  CBlockFact *r = AsRec(self);
  if (SetInDict(inst ? r->inst_type_equivs : r->type_equivs, a[0], a[1]) < 0) return nullptr;
  return None();
}

PyObject *PyRec_SetDomainSeq(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"name", "domain_seq", "inst", nullptr};
  PyObject *a[3] = {};
  if (tvb::ParseArgs("_SetDomainSeq", args, nargs, kwnames, kw, 2, 3, a) < 0) return nullptr;
  int inst = a[2] ? PyObject_IsTrue(a[2]) : 0;
  if (inst < 0) return nullptr;
  CBlockFact *r = AsRec(self);
  PyObject *d = inst ? r->_inst_domains : r->_domains;
  if (d == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return nullptr;
  }
  PyObject *semi = PyBytes_FromStringAndSize(";", 1);
  if (!semi) return nullptr;
  PyObject *joined = _PyBytes_Join(semi, a[1]);
  Py_DECREF(semi);
  if (!joined) return nullptr;
  int rc = SetInDict(d, a[0], joined);
  Py_DECREF(joined);
  if (rc < 0) return nullptr;
  return None();
}

PyObject *PyRec_MergeScopesSeen(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"scopes_seen", nullptr};
  PyObject *a[1];
  if (tvb::ParseArgs("MergeScopesSeen", args, nargs, kwnames, kw, 1, 1, a) < 0) return nullptr;
  CBlockFact *r = AsRec(self);
  if (r->scope_seen_dict == Py_None) {
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    SetField(&r->scope_seen_dict, d);
  }
  PyObject *res = PyObject_CallMethod(r->scope_seen_dict, "update", "O", a[0]);
  if (!res) return nullptr;
  Py_DECREF(res);
  return None();
}

int TimeIsTransient(PyObject *t) {
  double d = PyFloat_AsDouble(t);
  if (d == -1.0 && PyErr_Occurred()) return -1;
  return !ValidOnDiskMtime(d);
}

PyObject *PyRec_IsTransient(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("IsTransient", nargs, kwnames) < 0) return nullptr;
  CBlockFact *r = AsRec(self);
  int t = TimeIsTransient(r->disk_mtime);
  if (t < 0) return nullptr;
  if (t) Py_RETURN_TRUE;
  if (r->scope_seen_dict == Py_None) Py_RETURN_FALSE;
  if (PyDict_CheckExact(r->scope_seen_dict)) {
    // The times of a plain dict are read in place while they are floats
    // (their test runs no Python code); another value takes the general
    // loop below from the start.
    PyObject *d = r->scope_seen_dict, *k, *v;
    Py_ssize_t pos = 0;
    bool plain = true;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyFloat_CheckExact(v)) {
        plain = false;
        break;
      }
      if (!ValidOnDiskMtime(PyFloat_AS_DOUBLE(v))) Py_RETURN_TRUE;
    }
    if (plain) Py_RETURN_FALSE;
  }
  PyObject *vals = PyObject_CallMethod(r->scope_seen_dict, "values", nullptr);
  PyObject *it = vals ? PyObject_GetIter(vals) : nullptr;
  Py_XDECREF(vals);
  if (!it) return nullptr;
  PyObject *v;
  int found = 0;
  while (!found && (v = PyIter_Next(it))) {
    found = TimeIsTransient(v);
    Py_DECREF(v);
    if (found < 0) break;
  }
  Py_DECREF(it);
  if (found < 0 || PyErr_Occurred()) return nullptr;
  return Bool(found);
}

PyObject *PyRec_GetSerializedData(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  if (tvb::NoArgs("GetSerializedData", nargs, kwnames) < 0) return nullptr;
  CBlockFact *r = AsRec(self);
  if (r->_serialized_data != Py_None) return NewRef(r->_serialized_data);
  PyObject *name = S("GetSingletons");
  PyObject *s = name ? PyObject_CallMethodNoArgs(gSingletonModule, name) : nullptr;
  if (!s) return nullptr;
  name = S("fAnalysisMgr");
  PyObject *mgr = name ? PyObject_GetAttr(s, name) : nullptr;
  Py_DECREF(s);
  if (!mgr) return nullptr;
  name = S("fInfoCache");
  PyObject *ic = name ? PyObject_GetAttr(mgr, name) : nullptr;
  Py_DECREF(mgr);
  if (!ic) return nullptr;
  name = S("fInfoSerializer");
  PyObject *ser = name ? PyObject_GetAttr(ic, name) : nullptr;
  Py_DECREF(ic);
  if (!ser) return nullptr;
  if (ser == Py_None) {
    Py_DECREF(ser);
    PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'WriteBlockFact'");
    return nullptr;
  }
  if (!PyObject_TypeCheck(ser, &CBlockFactSerializer_Type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(ser)->tp_name, "CBlockFactSerializer");
    Py_DECREF(ser);
    return nullptr;
  }
  PyObject *data = RecordBytes(reinterpret_cast<CBlockFactSerializer *>(ser), r);
  Py_DECREF(ser);
  return data;
}

PyObject *Rec_reduce(PyObject *self, PyObject *) {
  CBlockFact *r = AsRec(self);
  PyObject *state = Py_BuildValue(
      "(OOOOOOOOOOiiOOOOiOOiO)", r->key, r->loc, r->for_scope, r->disk_mtime, r->scanned_loc, r->scanned_scope,
      r->type_equivs, r->_domains, r->inst_type_equivs, r->_inst_domains, r->does_not_exist, r->incomplete,
      r->specialized_cls_name, r->scope_seen_dict, r->_serialized_data, r->_merged_info_list, (int)r->scope_kind,
      r->scope_ibytes, r->merged_keys, r->from_import_star, r->import_all_set);
  if (!state) return nullptr;
  return Reduce(self, "_RestoreCBlockFact", state);
}

PyObject *Rec_setstate(PyObject *self, PyObject *state) {
  if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 21) {
    PyErr_SetString(PyExc_TypeError, "CBlockFact state must be a 21-tuple");
    return nullptr;
  }
  CBlockFact *r = AsRec(self);
  PyObject *key = PyTuple_GET_ITEM(state, 0);
  if (ArgType(key, &CBlockFactKey_Type, "key") < 0) return nullptr;
  int ints[4];
  const int int_pos[4] = {10, 11, 16, 19};
  for (int i = 0; i < 4; i++) {
    long v = PyLong_AsLong(PyTuple_GET_ITEM(state, int_pos[i]));
    if (v == -1 && PyErr_Occurred()) return nullptr;
    ints[i] = (int)v;
  }
  int obj_i = 0;
  for (int i = 0; i < 21; i++) {
    if (i == 10 || i == 11 || i == 16 || i == 19) continue;
    SetField(FieldAt(r, kRecObjectFields[obj_i++]), NewRef(PyTuple_GET_ITEM(state, i)));
  }
  r->does_not_exist = ints[0] != 0;
  r->incomplete = ints[1] != 0;
  r->scope_kind = (signed char)ints[2];
  r->from_import_star = ints[3] != 0;
  return None();
}

PyMethodDef kRecMethods[] = {
    {"GetInfoBytes", BF_FASTCALL(PyRec_GetInfoBytes), nullptr},
    {"GetDomainSeq", BF_FASTCALL(PyRec_GetDomainSeq), nullptr},
    {"GetInstDomainSeq", BF_FASTCALL(PyRec_GetInstDomainSeq), nullptr},
    {"_IsNameFilteredOut", BF_FASTCALL(PyRec_IsNameFilteredOut), nullptr},
    {"IsEquivalent", BF_FASTCALL(PyRec_IsEquivalent), nullptr},
    {"Merge", BF_FASTCALL(PyRec_Merge), nullptr},
    {"Copy", BF_FASTCALL(PyRec_Copy), nullptr},
    {"FinishedBuilding", BF_FASTCALL(PyRec_FinishedBuilding), nullptr},
    {"_SetInfoBytes", BF_FASTCALL(PyRec_SetInfoBytes), nullptr},
    {"_SetDomainSeq", BF_FASTCALL(PyRec_SetDomainSeq), nullptr},
    {"MergeScopesSeen", BF_FASTCALL(PyRec_MergeScopesSeen), nullptr},
    {"GetSerializedData", BF_FASTCALL(PyRec_GetSerializedData), nullptr},
    {"IsTransient", BF_FASTCALL(PyRec_IsTransient), nullptr},
    {"__reduce__", Rec_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Rec_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read-write attributes: exactly the declared type or None; deleting stores None.
template <size_t Off>
int SetDictField(PyObject *self, PyObject *v, void *) {
  if (v && v != Py_None && !PyDict_CheckExact(v)) {
    tvb::RaiseExpected("dict", v);
    return -1;
  }
  SetField(FieldAt(AsRec(self), Off), NewRef(v ? v : Py_None));
  return 0;
}
template <size_t Off>
PyObject *GetField(PyObject *self, void *) {
  return NewRef(*FieldAt(AsRec(self), Off));
}
int SetClsName(PyObject *self, PyObject *v, void *) {
  if (v && v != Py_None && !PyUnicode_CheckExact(v)) {
    tvb::RaiseExpected("unicode", v);
    return -1;
  }
  SetField(&AsRec(self)->specialized_cls_name, NewRef(v ? v : Py_None));
  return 0;
}
template <size_t Off>
PyObject *GetFlag(PyObject *self, void *) {
  return Bool(*reinterpret_cast<int *>(reinterpret_cast<char *>(self) + Off));
}

#define BF_RW_DICT(name) \
  {#name, GetField<offsetof(CBlockFact, name)>, SetDictField<offsetof(CBlockFact, name)>, nullptr, nullptr}
#define BF_FLAG(name) {#name, GetFlag<offsetof(CBlockFact, name)>, nullptr, nullptr, nullptr}

PyGetSetDef kRecGetSet[] = {
    BF_RW_DICT(type_equivs),
    BF_RW_DICT(_domains),
    BF_RW_DICT(inst_type_equivs),
    BF_RW_DICT(_inst_domains),
    BF_RW_DICT(scope_seen_dict),
    {"specialized_cls_name", GetField<offsetof(CBlockFact, specialized_cls_name)>, SetClsName, nullptr, nullptr},
    BF_FLAG(does_not_exist),
    BF_FLAG(incomplete),
    BF_FLAG(from_import_star),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kRecMembers[] = {
    {"key", T_OBJECT, offsetof(CBlockFact, key), READONLY, nullptr},
    {"loc", T_OBJECT, offsetof(CBlockFact, loc), READONLY, nullptr},
    {"for_scope", T_OBJECT, offsetof(CBlockFact, for_scope), READONLY, nullptr},
    {"disk_mtime", T_OBJECT, offsetof(CBlockFact, disk_mtime), READONLY, nullptr},
    {"scanned_loc", T_OBJECT, offsetof(CBlockFact, scanned_loc), READONLY, nullptr},
    {"scanned_scope", T_OBJECT, offsetof(CBlockFact, scanned_scope), READONLY, nullptr},
    {"_serialized_data", T_OBJECT, offsetof(CBlockFact, _serialized_data), READONLY, nullptr},
    {"_merged_info_list", T_OBJECT, offsetof(CBlockFact, _merged_info_list), READONLY, nullptr},
    {"scope_kind", T_BYTE, offsetof(CBlockFact, scope_kind), READONLY, nullptr},
    {"scope_ibytes", T_OBJECT, offsetof(CBlockFact, scope_ibytes), READONLY, nullptr},
    {"merged_keys", T_OBJECT, offsetof(CBlockFact, merged_keys), READONLY, nullptr},
    {"import_all_set", T_OBJECT, offsetof(CBlockFact, import_all_set), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module functions.

PyObject *PyMergeBlockFactSeq(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"primary_info", "other_info_seq", "inst_info_seq", nullptr};
  PyObject *a[3];
  if (tvb::ParseArgs("MergeBlockFactSeq", args, nargs, kwnames, kw, 3, 3, a) < 0) return nullptr;
  if (ArgType(a[0], &CBlockFact_Type, "primary_info") < 0 || ArgType(a[1], &PyList_Type, "other_info_seq") < 0 ||
      ArgType(a[2], &PyList_Type, "inst_info_seq") < 0)
    return nullptr;
  return MergeBlockFactSeq(AsRec(a[0]), a[1], a[2], 0);
}

PyObject *PyCreateImplicitPackageInfo(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static const char *const kw[] = {"init_loc", "name_list", nullptr};
  PyObject *a[2];
  if (tvb::ParseArgs("CreateImplicitPackageInfo", args, nargs, kwnames, kw, 2, 2, a) < 0) return nullptr;
  PyObject *nf = PyImport_ImportModule("tervan.namefacts");
  if (!nf) return nullptr;
  PyObject *pkgdir = PyObject_GetAttrString(nf, "kPackageDirScope");
  Py_DECREF(nf);
  if (!pkgdir) return nullptr;
  PyObject *key = reinterpret_cast<PyObject *>(BlockFactKey(a[0], *gNf.kModuleScopeName, Py_None, a[0], pkgdir, 0));
  Py_DECREF(pkgdir);
  if (!key) return nullptr;
  PyObject *empty = PyBytes_FromStringAndSize("", 0);
  PyObject *mt = PyFloat_FromDouble(kFileModifiedInMemoryMtime);
  CBlockFact *rec = empty && mt ? NewBlockFact(key, empty, mt, 0, 0) : nullptr;
  Py_DECREF(key);
  Py_XDECREF(empty);
  Py_XDECREF(mt);
  if (!rec) return nullptr;
  namefacts::CInfoBytesBuilderObject *b = *gNf.gInfoBytesBuilder;
  PyObject *it = PyObject_GetIter(a[1]);
  PyObject *minus1 = PyLong_FromLong(-1);
  PyObject *dot = PyUnicode_FromString(".");
  PyObject *semi = PyBytes_FromStringAndSize(";", 1);
  PyObject *name = nullptr;
  int rc = it && minus1 && dot && semi ? 0 : -1;
  while (rc == 0 && (name = PyIter_Next(it))) {
    PyObject *set = b->vtab->SetInfo(b, minus1, 0);
    PyObject *from = set ? b->vtab->FromImportInfo(b, dot, name, 0) : nullptr;
    PyObject *ib = nullptr;
    if (from) {
      PyObject *parts = PyTuple_Pack(2, set, from);
      ib = parts ? _PyBytes_Join(semi, parts) : nullptr;
      Py_XDECREF(parts);
    }
    if (!ib || SetInDict(rec->type_equivs, name, ib) < 0) rc = -1;
    Py_XDECREF(set);
    Py_XDECREF(from);
    Py_XDECREF(ib);
    Py_DECREF(name);
  }
  if (rc == 0 && PyErr_Occurred()) rc = -1;
  Py_XDECREF(it);
  Py_XDECREF(minus1);
  Py_XDECREF(dot);
  Py_XDECREF(semi);
  if (rc == 0) {
    PyObject *r = rec->vtab->FinishedBuilding(rec, 0);
    if (!r) rc = -1;
    Py_XDECREF(r);
  }
  if (rc < 0) {
    Py_DECREF(rec);
    return nullptr;
  }
  return reinterpret_cast<PyObject *>(rec);
}

}  // namespace

PyTypeObject CBlockFact_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact.CBlockFact",
    sizeof(CBlockFact),
};

CBlockFact *NewBlockFact(PyObject *key, PyObject *scope_ibytes, PyObject *disk_mtime, int incomplete,
                         int does_not_exist) {
  PyObject *r = Rec_new(&CBlockFact_Type, nullptr, nullptr);
  if (!r) return nullptr;
  if (InitRecord(AsRec(r), key, scope_ibytes, disk_mtime, incomplete, does_not_exist) < 0) {
    Py_DECREF(r);
    return nullptr;
  }
  return AsRec(r);
}

// A run (MergeRun) serves this many instance merges or more.
constexpr Py_ssize_t kMergeRunMin = 4;

PyObject *MergeBlockFactSeq(CBlockFact *primary, PyObject *other_seq, PyObject *inst_seq, int) {
  PyObject *seqs[2] = {other_seq, inst_seq};
  PyObject *fast[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; i++) {
    if (seqs[i] == Py_None) {
      Py_XDECREF(fast[0]);
      PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
      return nullptr;
    }
    fast[i] = PySequence_Fast(seqs[i], "info sequences must be sequences");
    if (!fast[i]) {
      Py_XDECREF(fast[0]);
      return nullptr;
    }
  }
  Py_ssize_t n0 = PySequence_Fast_GET_SIZE(fast[0]), n1 = PySequence_Fast_GET_SIZE(fast[1]);
  if (n0 == 0 && n1 == 0) {
    Py_DECREF(fast[0]);
    Py_DECREF(fast[1]);
    return NewRef(reinterpret_cast<PyObject *>(primary));
  }
  PyObject *keys = PyList_New(0);
  int rc = keys && PyList_Append(keys, reinterpret_cast<PyObject *>(primary->key)) == 0 ? 0 : -1;
  // The instance attributes of many records are merged in one run (see
  // MergeRun); not while another run is open.
  MergeRun run;
  const bool use_run = n1 >= kMergeRunMin && !gMergeRun;
  if (use_run && !(run.index = PyDict_New())) rc = -1;
  for (int s = 0; s < 2 && rc == 0; s++) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast[s]);
    if (s == 1 && use_run) {
      run.self = primary;
      gMergeRun = &run;
    }
    for (Py_ssize_t i = 0; i < n && rc == 0; i++) {
      if (gMergeRun == &run && run.target != primary->inst_type_equivs) {
        // The dict made by the first merge that has instance attributes.
        if (FlushMergeRun(&run) < 0) {
          rc = -1;
          break;
        }
        Py_XSETREF(run.target, Py_NewRef(primary->inst_type_equivs));
      }
      PyObject *e = PySequence_Fast_GET_ITEM(fast[s], i);
      if (e == Py_None) {
        if (s == 0 && AssertOn()) {
          tvb::RaiseAssertion();
          rc = -1;
        }
        continue;
      }
      if (!IsRec(e)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(e)->tp_name, "CBlockFact");
        rc = -1;
        break;
      }
      PyObject *r = primary->vtab->Merge(primary, AsRec(e), s == 1, 0, nullptr);
      if (!r || PyList_Append(keys, reinterpret_cast<PyObject *>(AsRec(e)->key)) < 0) rc = -1;
      Py_XDECREF(r);
    }
  }
  if (gMergeRun == &run) {
    gMergeRun = nullptr;
    if (rc == 0) {
      if (FlushMergeRun(&run) < 0) rc = -1;
    } else {
      // The merge failed: what the run kept is dropped (the names are
      // plain str, whose release runs no code).
      for (PyObject *name : run.names) Py_DECREF(name);
      run.names.clear();
    }
  }
  Py_XDECREF(run.target);
  Py_XDECREF(run.index);
  if (rc == 0) {
    PyObject *fs = PyFrozenSet_New(keys);
    if (!fs) {
      rc = -1;
    } else {
      SetField(&primary->merged_keys, fs);
      if (gVerifyScopesWritten && n0 + n1 > 20) {
        PyObject *first = PyList_GetSlice(keys, 0, 50);
        PyObject *lines[6] = {
            PyUnicode_FromFormat("Merged block fact instances for %R", primary->key),
            PyUnicode_FromFormat("  len(other_info_seq) = %zd", n0),
            PyUnicode_FromFormat("  len(inst_info_seq) = %zd", n1),
            PyUnicode_FromFormat("  len(merged_key_list) = %zd", PyList_GET_SIZE(keys)),
            PyUnicode_FromFormat("  len(primary_info.merged_keys) = %zd", PySet_GET_SIZE(fs)),
            first ? PyUnicode_FromFormat("  merged_key_list = %R", first) : nullptr};
        for (PyObject *l : lines) {
          if (!l || PrintLine(l) < 0) rc = -1;
          Py_XDECREF(l);
          if (rc) break;
        }
        Py_XDECREF(first);
      }
    }
  }
  Py_XDECREF(keys);
  Py_DECREF(fast[0]);
  Py_DECREF(fast[1]);
  if (rc < 0) return nullptr;
  return NewRef(reinterpret_cast<PyObject *>(primary));
}

PyMethodDef kKeyRecordFunctions[] = {
    {"BlockFactKey", BF_FASTCALL(PyBlockFactKey), " Create a CBlockFactKey a bit faster than the ususal __init__ "},
    {"MergeBlockFactSeq", BF_FASTCALL(PyMergeBlockFactSeq), nullptr},
    {"CreateImplicitPackageInfo", BF_FASTCALL(PyCreateImplicitPackageInfo), nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void FillKeyRecordVtabs() {
  gCBlockFactKeyVtab._Init = Key_Init;
  CBlockFactKey_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  CBlockFactKey_Type.tp_new = Key_new;
  CBlockFactKey_Type.tp_init = Key_init;
  CBlockFactKey_Type.tp_dealloc = Key_dealloc;
  CBlockFactKey_Type.tp_traverse = Key_traverse;
  CBlockFactKey_Type.tp_clear = Key_clear;
  CBlockFactKey_Type.tp_hash = Key_hash;
  CBlockFactKey_Type.tp_richcompare = Key_richcompare;
  CBlockFactKey_Type.tp_repr = Key_repr;
  CBlockFactKey_Type.tp_methods = kKeyMethods;
  CBlockFactKey_Type.tp_members = kKeyMembers;

  gCBlockFactVtab.GetInfoBytes = Rec_GetInfoBytes;
  gCBlockFactVtab.GetDomainSeq = Rec_GetDomainSeq;
  gCBlockFactVtab.GetInstDomainSeq = Rec_GetInstDomainSeq;
  gCBlockFactVtab.__MergeTypeEquivs = Rec_MergeTypeEquivs;
  gCBlockFactVtab._IsNameFilteredOut = Rec_IsNameFilteredOut;
  gCBlockFactVtab.IsEquivalent = Rec_IsEquivalent;
  gCBlockFactVtab.Merge = Rec_Merge;
  gCBlockFactVtab.Copy = Rec_Copy;
  gCBlockFactVtab.FinishedBuilding = Rec_FinishedBuilding;
  CBlockFact_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  CBlockFact_Type.tp_new = Rec_new;
  CBlockFact_Type.tp_init = Rec_init;
  CBlockFact_Type.tp_dealloc = Rec_dealloc;
  CBlockFact_Type.tp_traverse = Rec_traverse;
  CBlockFact_Type.tp_clear = Rec_clear;
  CBlockFact_Type.tp_repr = Rec_repr;
  CBlockFact_Type.tp_methods = kRecMethods;
  CBlockFact_Type.tp_members = kRecMembers;
  CBlockFact_Type.tp_getset = kRecGetSet;
}


// The record's IsTransient and GetSerializedData for native callers (the
// class cannot be subclassed, so these are what calls by name reach).
PyObject *RecordIsTransient(PyObject *record) { return PyRec_IsTransient(record, nullptr, 0, nullptr); }
PyObject *RecordSerializedData(PyObject *record) { return PyRec_GetSerializedData(record, nullptr, 0, nullptr); }

}  // namespace blockfact
