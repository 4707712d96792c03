// The record store's classes: the keyed usage dictionary, the serialized
// record store and the cross-file data (layouts and tables).
#include "tervan/blockfact/bf_internal.h"

#include <type_traits>

namespace blockfact {

_CKeyedUsageDictByLocScope_vtab g_CKeyedUsageDictByLocScopeVtab;
_CSerializedRecordStore_vtab g_CSerializedRecordStoreVtab;
_CCrossFileData_vtab g_CCrossFileDataVtab;

namespace {

template <class R, class... A>
R NotImplSlot(A...) {
  PyErr_SetNone(PyExc_NotImplementedError);
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return static_cast<R>(-2);
}
template <class R, class... A>
void Stub(R (*&slot)(A...)) {
  slot = &NotImplSlot<R, A...>;
}

inline PyObject **At(PyObject *o, size_t off) {
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + off);
}

template <const size_t *Offs, size_t N, auto *Vt>
PyObject *DNew(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  PyObject *o = gDestroyable.type->tp_new(type, args, kwds);
  if (!o) return nullptr;
  reinterpret_cast<destroyable::CDestroyable *>(o)->vtab = reinterpret_cast<destroyable::CDestroyable_vtab *>(Vt);
  for (size_t i = 0; i < N; i++) *At(o, Offs[i]) = None();
  return o;
}
int DInit(PyObject *, PyObject *, PyObject *) {
  PyErr_SetNone(PyExc_NotImplementedError);
  return -1;
}
template <const size_t *Offs, size_t N>
int DTraverse(PyObject *self, visitproc visit, void *arg) {
  for (size_t i = 0; i < N; i++) Py_VISIT(*At(self, Offs[i]));
  return destroyable::TraverseBase(&gDestroyable, self, visit, arg);
}
template <const size_t *Offs, size_t N>
int DClear(PyObject *self) {
  for (size_t i = 0; i < N; i++) SetField(At(self, Offs[i]), None());
  return destroyable::ClearBase(&gDestroyable, self);
}
template <const size_t *Offs, size_t N>
void DDealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  for (size_t i = 0; i < N; i++) Py_CLEAR(*At(self, Offs[i]));
  destroyable::DeallocBase(&gDestroyable, self);
}

constexpr size_t kKUObj[] = {offsetof(_CKeyedUsageDictByLocScope, _fRecencyMap),
                             offsetof(_CKeyedUsageDictByLocScope, _fScopesForLoc)};
constexpr size_t kSRSObj[] = {
    offsetof(_CSerializedRecordStore, _fInfoCache),
    offsetof(_CSerializedRecordStore, _fRecordsByForScope),
    offsetof(_CSerializedRecordStore, _fToWriteByLoc),
    offsetof(_CSerializedRecordStore, _fTrimmedToWriteRecordsForScope),
    offsetof(_CSerializedRecordStore, _fTrimmedTransientRecordsForScope),
    offsetof(_CSerializedRecordStore, _fMaybeDiscardLocs),
    offsetof(_CSerializedRecordStore, _fScheduledIdleToMaybeDiscardLocs),
};
constexpr size_t kCFObj[] = {
    offsetof(_CCrossFileData, _fInfoCache),
    offsetof(_CCrossFileData, _fAllInfoKeys),
    offsetof(_CCrossFileData, _fInfoKeysByScannedLoc),
    offsetof(_CCrossFileData, _fInfoKeysByForLoc),
    offsetof(_CCrossFileData, _fAllNeedsScanInfoKeys),
    offsetof(_CCrossFileData, _fNeedsScanInfoKeyByScannedLoc),
    offsetof(_CCrossFileData, _fNeedsScanInfoKeyByForLoc),
    offsetof(_CCrossFileData, _fInfoDictByScope),
    offsetof(_CCrossFileData, _fDependentScans),
    offsetof(_CCrossFileData, _fTrimmedTransientInfoDict),
};

}  // namespace

PyTypeObject _CKeyedUsageDictByLocScope_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CKeyedUsageDictByLocScope",
    sizeof(_CKeyedUsageDictByLocScope),
};
PyTypeObject _CSerializedRecordStore_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CSerializedRecordStore",
    sizeof(_CSerializedRecordStore),
};
PyTypeObject _CCrossFileData_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "tervan.blockfact._CCrossFileData",
    sizeof(_CCrossFileData),
};

PyMethodDef kStoreFunctions[] = {
    {nullptr, nullptr, 0, nullptr},
};

void FillStoreVtabs() {
  _CKeyedUsageDictByLocScope_vtab &k = g_CKeyedUsageDictByLocScopeVtab;
  Stub(k.Clear);
  Stub(k.SetValue);
  Stub(k.DiscardValueForKey);
  Stub(k.GetValueForKey);
  Stub(k.GetValueDictForScope);
  Stub(k.GetValueCount);
  Stub(k.PopValueDictForScope);
  Stub(k.GetScopesForLoc);
  Stub(k.GetScopeDictForLoc);
  Stub(k.RemoveValuesForLoc);
  Stub(k.Length);
  Stub(k.PopLastItem);
  Stub(k._AddToScopesForLoc);
  Stub(k._DiscardFromScopesForLoc);
  _CSerializedRecordStore_vtab &s = g_CSerializedRecordStoreVtab;
  Stub(s.Clear);
  Stub(s.StoreSerializedRecord);
  Stub(s.RemoveRecordForKey);
  Stub(s.LookupSerializedRecord);
  Stub(s.RemoveRecordsForLoc);
  Stub(s.GetRecordsForScope);
  Stub(s.GetRecordCountForScope);
  Stub(s.GetRecordsForLoc);
  Stub(s.GetToWriteCount);
  Stub(s._DiscardFromToWrite);
  Stub(s.GetScopesForLoc);
  Stub(s.GetDatabaseReadNeeded);
  Stub(s.Trim);
  Stub(s.WriteOneFileToDatabase);
  Stub(s.ReadRecordsFromDb);
  Stub(s.ReadUnreadRecordsFromDb);
  Stub(s._GetPerFile);
  Stub(s.__GetScopeNamesToReadFromDb);
  Stub(s._MaybeDiscardLocInIdle);
  Stub(s._IdleToMaybeDiscardLocs);
  Stub(s._DbgCheckAllScopeNames);
  _CCrossFileData_vtab &c = g_CCrossFileDataVtab;
  Stub(c.Clear);
  Stub(c.AddInfoKey);
  Stub(c.RemoveInfoKey);
  Stub(c.RemoveInfoKeySet);
  Stub(c.AddNeedsScanInfoKey);
  Stub(c.AddNeedsScanInfoKeySet);
  Stub(c.RemoveNeedsScanInfoKey);
  Stub(c.RemoveNeedsScanInfoKeySet);
  Stub(c.InvalidateForScannedLoc);
  Stub(c.GetInfoKeysByForLoc);
  Stub(c.GetForLocDict);
  Stub(c.GetScannedLocInfoKeys);
  Stub(c.GetScannedLocNeedsScanInfoKeys);
  Stub(c.GetForLocNeedsScanInfoKeys);
  Stub(c._GetInfoKeys);
  Stub(c._AddKeysFromSingleScopeKeySet);
  Stub(c._GetInfoKeyCount);
  Stub(c._GetSingleScopeKeySetCount);
  Stub(c._AddToByDict);
  Stub(c._DiscardFromByDict);
  Stub(c.UpdateExistingSourceInfo);
  Stub(c.GetInfoDictForScope);
  Stub(c.GetInfoCountForScope);
  Stub(c.LookupExistingSourceInfo);
  Stub(c.GetScopesWithExistingInfo);
  Stub(c.PopTrimmedTransientInfoDictForScope);
  Stub(c.GetDependentScanKeys);
  Stub(c.Trim);

  struct Row {
    PyTypeObject *t;
    newfunc n;
    traverseproc tr;
    inquiry cl;
    destructor de;
  };
  const Row rows[] = {
      {&_CKeyedUsageDictByLocScope_Type, DNew<kKUObj, 2, &g_CKeyedUsageDictByLocScopeVtab>, DTraverse<kKUObj, 2>,
       DClear<kKUObj, 2>, DDealloc<kKUObj, 2>},
      {&_CSerializedRecordStore_Type, DNew<kSRSObj, 7, &g_CSerializedRecordStoreVtab>, DTraverse<kSRSObj, 7>,
       DClear<kSRSObj, 7>, DDealloc<kSRSObj, 7>},
      {&_CCrossFileData_Type, DNew<kCFObj, 10, &g_CCrossFileDataVtab>, DTraverse<kCFObj, 10>, DClear<kCFObj, 10>,
       DDealloc<kCFObj, 10>},
  };
  for (const Row &r : rows) {
    r.t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    r.t->tp_new = r.n;
    r.t->tp_init = DInit;
    r.t->tp_traverse = r.tr;
    r.t->tp_clear = r.cl;
    r.t->tp_dealloc = r.de;
  }
}

}  // namespace blockfact
