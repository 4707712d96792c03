// What the source files of module tervan.blockfact share among themselves:
// class objects, native method tables, the modules bound from below and small
// helpers.
#pragma once

#include "tervan/blockfact/blockfact_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/textkit/textkit_api.h"

#include <cstdint>
#include <cstring>

namespace blockfact {

// ---------------------------------------------------------------------------
// Classes, in the order they are readied.
extern PyTypeObject CBlockFactKey_Type;
extern PyTypeObject CBlockFact_Type;
extern PyTypeObject CScopeDependantCache_Type;
extern PyTypeObject CInfoCache_Type;
extern PyTypeObject CBlockFactSerializer_Type;
extern PyTypeObject _CSerializedRecord_Type;
extern PyTypeObject _CKeyedUsageDictByLocScope_Type;
extern PyTypeObject _CSerializedRecordStore_Type;
extern PyTypeObject _CCrossFileData_Type;
extern PyTypeObject _CPerFileEntry_Type;
extern PyTypeObject CInfoCacheImpl_Type;

// Counts the changes made to the fields of a stored record or of a key that
// were already set (a second initialisation, a state set on them, a clear):
// rows kept from records stay good while it does not move.
extern uint64_t gRecordFieldsEpoch;

extern CBlockFactKey_vtab gCBlockFactKeyVtab;
extern CBlockFact_vtab gCBlockFactVtab;
extern CScopeDependantCache_vtab gCScopeDependantCacheVtab;
extern CInfoCache_vtab gCInfoCacheVtab;
extern CBlockFactSerializer_vtab gCBlockFactSerializerVtab;
extern _CSerializedRecord_vtab g_CSerializedRecordVtab;
extern _CKeyedUsageDictByLocScope_vtab g_CKeyedUsageDictByLocScopeVtab;
extern _CSerializedRecordStore_vtab g_CSerializedRecordStoreVtab;
extern _CCrossFileData_vtab g_CCrossFileDataVtab;
extern _CPerFileEntry_vtab g_CPerFileEntryVtab;
extern CInfoCacheImpl_vtab gCInfoCacheImplVtab;

// Fills the tables whose slots point into other files (called once, before
// the classes are readied).
void FillKeyRecordVtabs();
void FillSerializerVtabs();
void FillDepCacheVtab();
void FillInfoCacheVtabs();   // CInfoCache and the placeholders of the info cache's classes
void FillStoreVtabs();       // _CKeyedUsageDictByLocScope, _CSerializedRecordStore, _CCrossFileData
void FillInfoCacheImplVtab();  // the info cache's own entries (after FillInfoCacheVtabs)
PyMethodDef *PerFileMoreMethods();
void FillInfoCacheRoads();  // record lookup, merging and storing (after FillInfoCacheImplVtab)
PyMethodDef *RoadMethods();
PyMethodDef *RoadPerFileMethods();
void FillInfoCacheOutside();  // reactions to outside changes and whole-file queries
PyMethodDef *OutsideMethods();

// Python-visible module functions, by file (null-terminated tables).
extern PyMethodDef kKeyRecordFunctions[];
extern PyMethodDef kSerializerFunctions[];
extern PyMethodDef kInfoCacheFunctions[];
extern PyMethodDef kStoreFunctions[];
extern PyMethodDef kInfoCacheImplFunctions[];

// ---------------------------------------------------------------------------
// Published storage and module state.
extern PyObject *kEmptyFrozenset;       // published variable (None until the body sets it)
extern PyObject *gModule;               // borrowed
extern PyObject *gLocationModule;       // vornbase.location
extern PyObject *gCResourceLocation;    // vornbase.location.CResourceLocation
extern PyObject *gCLocalFileLocation;   // vornbase.location.CLocalFileLocation
extern PyObject *gWidgetglue;           // screenkit.widgetglue
extern PyObject *gSingletonModule;      // the host's singleton registry module
extern int gVerifyScopesWritten;        // kVerifyScopesWritten

extern namefacts::Imports gNf;
extern recencymap::Imports gRm;
extern destroyable::Imports gDestroyable;

// The published functions.
CBlockFactKey *BlockFactKey(PyObject *for_loc, PyObject *for_scope, PyObject *scan_name, PyObject *scanned_loc,
                            PyObject *scanned_scope, int);
PyObject *MergeBlockFactSeq(CBlockFact *primary_info, PyObject *other_info_seq, PyObject *inst_info_seq, int);

// Native constructors used across files (new references, or null).
CBlockFact *NewBlockFact(PyObject *key, PyObject *scope_ibytes, PyObject *disk_mtime, int incomplete,
                         int does_not_exist);
_CSerializedRecord *NewSerializedRecord(PyObject *key, PyObject *serialized_data, PyObject *class_ibytes,
                                        PyObject *import_ibytes, PyObject *scopes_seen, int incomplete,
                                        int modified, double disk_mtime);
CScopeDependantCache *NewScopeDependantCache(PyObject *name, int32_t cache_size, int watch, int track_incomplete);

// Writes msg (already formatted) as one line to standard output. 0 / -1.
int CriticalLogText(PyObject *msg);
// Prints one str through the builtin print. 0 / -1.
int PrintLine(PyObject *text);

// ---------------------------------------------------------------------------
// Helpers.

inline PyObject *S(const char *s) { return tvb::InternStatic(s); }
inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyObject *None() { return NewRef(Py_None); }
inline PyObject *Bool(int v) { return NewRef(v ? Py_True : Py_False); }
inline bool AssertOn() { return tvb::AssertionsEnabled(); }
inline PyObject *AssertFail(const char *msg = nullptr) {
  tvb::RaiseAssertion(msg);
  return nullptr;
}
// Replaces an object field (steals `value`).
inline void SetField(PyObject **field, PyObject *value) {
  PyObject *old = *field;
  *field = value;
  Py_XDECREF(old);
}
// Raises NotImplementedError without arguments; null.
inline PyObject *NotImpl() {
  PyErr_SetNone(PyExc_NotImplementedError);
  return nullptr;
}

// Text conversions bound from tervan.textkit.
inline PyObject *AsStr(PyObject *s) { return textkit::api.AsStr(s, 0, nullptr); }
inline PyObject *AsUtf8(PyObject *s) { return textkit::api.AsUtf8(s, 0, nullptr); }
inline PyObject *Intern(PyObject *s) { return textkit::api.Intern(s, 0); }

// Recency map calls through its table.
inline recencymap::CRecencyMap *AsMap(PyObject *o) { return reinterpret_cast<recencymap::CRecencyMap *>(o); }
PyObject *MapGet(PyObject *map, PyObject *key, PyObject *dflt, int move_to_first = -1);
int MapSet(PyObject *map, PyObject *key, PyObject *value, int first = -1);
PyObject *MapPop(PyObject *map, PyObject *key, PyObject *dflt);
int64_t MapLength(PyObject *map);
PyObject *NewRecencyMap();

// Method-table entry of a METH_FASTCALL | METH_KEYWORDS function.
#define BF_FASTCALL(fn) TVB_FAST(fn), METH_FASTCALL | METH_KEYWORDS

// A field of a native class holding an object of `type` once its
// constructor ran; null with TypeError for an object only allocated
// (cls.__new__(cls)), whose fields are still None.
template <class T>
T *Held(PyObject *o, PyTypeObject *type) {
  if (PyObject_TypeCheck(o, type)) return reinterpret_cast<T *>(o);
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, type->tp_name);
  return nullptr;
}

// The per-file dictionary of an info cache: null with TypeError for a
// cache never initialised, which holds None there.
inline int NeedDict(PyObject *o) { return Held<PyObject>(o, &PyDict_Type) ? 0 : -1; }

// Exact type checks used by the by-name forms.
inline int ArgType(PyObject *o, PyTypeObject *type, const char *name) {
  return tvb::CheckArgType(o, type, name, true);
}

// The same for a class that may be subclassed: instances of subclasses pass.
inline int ArgInstance(PyObject *o, PyTypeObject *type, const char *name) {
  if (o == Py_None || PyObject_TypeCheck(o, type)) return 0;
  return tvb::CheckArgType(o, type, name, true);
}

// An object taken from a container Python code can reach must be of `type`
// (subclasses pass): 0, or -1 with TypeError "Cannot convert ... to ...".
inline int NeedType(PyObject *o, PyTypeObject *type) {
  if (PyObject_TypeCheck(o, type)) return 0;
  const char *n = strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, n ? n + 1 : type->tp_name);
  return -1;
}

// Python-visible unpickling helpers: (restore_fn, (cls, state)).
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state);

// `a == b` as a truth value (-1 on error).
inline int Eq(PyObject *a, PyObject *b) { return PyObject_RichCompareBool(a, b, Py_EQ); }

// IsTransient() and GetSerializedData() of a CBlockFact, as calls by name
// give them.
PyObject *RecordIsTransient(PyObject *record);
PyObject *RecordSerializedData(PyObject *record);

// The hashes of the files a store's to-write dict holds, kept while the
// dict is unchanged (the same dict at the same version).
struct ToWriteHashes {
  PyObject *dict = nullptr;  // compared only, never read
  uint64_t version = 0;
  Py_ssize_t n = -1;
  Py_hash_t hashes[16];
};

// Whether offering the file of `pf` to the database would do nothing at all
// (the store's WriteOneFileToDatabase would return None at once): the entry
// asks no clearing of the file and no write of its scans done, the store
// keeps no refused rows, and no file of the store's to-write dict has the
// hash of the entry's location, so that a look-up of it finds nothing
// without comparing keys. Its location's class must hash in native code
// (its hash may be taken here and again by the write). No exception.
bool StoreHasNothingToWrite(_CSerializedRecordStore *store, _CPerFileEntry *pf, ToWriteHashes *memo);

// The dependent scan keys of a scope of `loc` when no scan depends on any
// scope of `loc` (the usual case): a new reference to an empty frozenset
// made once. Null without an exception when that is not known at once (the
// caller asks GetDependentScanKeys), null with an exception on an error.
// Its location's class must hash in native code (the caller may look it up
// again).
PyObject *NoDependentScanKeys(_CCrossFileData *cross, PyObject *loc);

// A record's serialized data: the bytes kept on it, else the bytes `ser`
// writes for it, then kept on it (a new reference; None for a record that
// has none; null with an exception).
PyObject *RecordBytes(CBlockFactSerializer *ser, CBlockFact *r);

}  // namespace blockfact
