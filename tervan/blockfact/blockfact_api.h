// Shared declarations of module tervan.blockfact: the instance layouts of its
// eleven classes, the slot orders of their native method tables, the
// optional-argument records of the slots, the published functions and the
// published variable, the inline record lookup every importer compiles in, and
// the binding step importers run from their exec step.
//
// Importers bind the four classes other modules use by layout (CBlockFactKey,
// CBlockFact, CScopeDependantCache, CInfoCache) and the export table:
//     blockfact::Imports bf;  if (blockfact::Bind(&bf) < 0) fail;
//     bf.BlockFactKey(loc, scope, Py_None, Py_None, Py_None, 0);
//     *bf.kEmptyFrozenset   (None until the module body has run)
//
// Conventions (those of the whole package): a slot that Python can also reach
// takes a trailing int `skip_dispatch` (pass 0; only classes that may be
// subclassed in Python look for overrides); optional arguments travel as one
// record pointer (null for none given) whose first member counts the optional
// values given. Object results are new references, or null with an exception
// set; int results report errors as documented per slot (mostly -2).
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"
#include "host/recencymap/recencymap_api.h"

#include <cstdint>

namespace blockfact {

inline constexpr const char kModuleName[] = "tervan.blockfact";

// Results of comparing a record (or a stored record) with the one it replaces.
inline constexpr int kNoChange = 0;
inline constexpr int kInfoChanged = 1;
inline constexpr int kIncompleteChanged = 2;
// Modification-time markers; a time on disk is greater than 1.0.
inline constexpr double kFileDoesNotExistMtime = 0.0;
inline constexpr double kFileModifiedInMemoryMtime = -1.0;
inline constexpr double kValidMtimeFloor = 1.0;
// Default of the record's own disk time in the scopes-seen check of a file
// entry: "not looked up".
inline constexpr double kDiskMtimeNotLookedUp = -100.0;

inline bool ValidOnDiskMtime(double mtime) { return mtime > kValidMtimeFloor; }

struct CBlockFactKey;
struct CBlockFact;
struct CScopeDependantCache;
struct CInfoCache;
struct CBlockFactSerializer;
struct _CSerializedRecord;
struct _CKeyedUsageDictByLocScope;
struct _CSerializedRecordStore;
struct _CCrossFileData;
struct _CPerFileEntry;
struct CInfoCacheImpl;

// ---------------------------------------------------------------------------
// CBlockFactKey (final): the key of one per-scope record.

struct CBlockFactKey_vtab {
  // 0: checks (assertions on), interns and stores the five fields. None, or null.
  PyObject *(*_Init)(CBlockFactKey *self, PyObject *for_loc, PyObject *for_scope, PyObject *scan_name,
                     PyObject *scanned_loc, PyObject *scanned_scope);
};

struct CBlockFactKey {
  PyObject_HEAD
  CBlockFactKey_vtab *vtab;
  PyObject *for_loc;        // location, never None once initialised
  PyObject *for_scope;      // interned str
  PyObject *scan_name;      // interned str or None
  PyObject *scanned_loc;    // location or None
  PyObject *scanned_scope;  // interned str or None
};

// ---------------------------------------------------------------------------
// CBlockFact (final): the per-scope record.

struct CBlockFact_GetInfoBytes_opt {  // default=None, inst=False
  int n;
  PyObject *dflt;
  int inst;
};
struct CBlockFact_Merge_opt {  // add_to_merge_list=True (no effect)
  int n;
  int add_to_merge_list;
};
struct CBlockFact_Copy_opt {  // inst_only=False, keep_key=True, from_import_star=False, import_all_set=None
  int n;
  int inst_only;
  int keep_key;
  int from_import_star;
  PyObject *import_all_set;
};

struct CBlockFact_vtab {
  // 0: info bytes of `name` (str or bytes); bytes or None (new reference).
  PyObject *(*GetInfoBytes)(CBlockFact *self, PyObject *name, int skip_dispatch, CBlockFact_GetInfoBytes_opt *opt);
  // 1, 2: domain words of `symbol` as a list of str, or the empty tuple.
  PyObject *(*GetDomainSeq)(CBlockFact *self, PyObject *symbol, int skip_dispatch);
  PyObject *(*GetInstDomainSeq)(CBlockFact *self, PyObject *symbol, int skip_dispatch);
  // 3: merges info-bytes dict `src` of record `to_merge` into `dest`. None, or null.
  PyObject *(*__MergeTypeEquivs)(CBlockFact *self, CBlockFact *to_merge, PyObject *dest, PyObject *src);
  // 4: 1/0, -2 with the exception set.
  int (*_IsNameFilteredOut)(CBlockFact *self, PyObject *name, int skip_dispatch);
  // 5: kNoChange / kInfoChanged / kIncompleteChanged, -2 with the exception set.
  int (*IsEquivalent)(CBlockFact *self, PyObject *other, int skip_dispatch);
  // 6: merges `to_merge` (must not be null/None) into this record. None, or null.
  PyObject *(*Merge)(CBlockFact *self, CBlockFact *to_merge, int inst_only, int skip_dispatch,
                     CBlockFact_Merge_opt *opt);
  // 7: a new record with this one merged in.
  CBlockFact *(*Copy)(CBlockFact *self, int skip_dispatch, CBlockFact_Copy_opt *opt);
  // 8: the finished-building hook (does nothing). None.
  PyObject *(*FinishedBuilding)(CBlockFact *self, int skip_dispatch);
};

struct CBlockFact {
  PyObject_HEAD
  CBlockFact_vtab *vtab;
  CBlockFactKey *key;
  PyObject *loc;
  PyObject *for_scope;
  PyObject *disk_mtime;
  PyObject *scanned_loc;
  PyObject *scanned_scope;
  PyObject *type_equivs;       // dict str -> bytes, or None
  PyObject *_domains;          // dict or None
  PyObject *inst_type_equivs;  // dict or None
  PyObject *_inst_domains;     // dict or None
  int does_not_exist;
  int incomplete;
  PyObject *specialized_cls_name;  // str or None
  PyObject *scope_seen_dict;       // dict or None
  PyObject *_serialized_data;      // bytes or None
  PyObject *_merged_info_list;     // list or None
  signed char scope_kind;
  PyObject *scope_ibytes;  // bytes
  PyObject *merged_keys;   // frozenset of CBlockFactKey
  int from_import_star;
  PyObject *import_all_set;  // set or None
};

// Inline record lookup (slot 0 compiled into the importer): info bytes of
// `name` in type_equivs, or in inst_type_equivs when `inst`; `dflt` (borrowed,
// may be None) when absent. New reference, or null with the exception set.
// A str name is looked up in place; other names go through the slot.
inline PyObject *GetInfoBytes(CBlockFact *self, PyObject *name, PyObject *dflt, int inst) {
  if (PyUnicode_CheckExact(name)) {
    PyObject *d = inst ? self->inst_type_equivs : self->type_equivs;
    PyObject *r;
    if (d == Py_None) {
      if (!inst) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
        return nullptr;
      }
      r = dflt;
    } else if (PyDict_CheckExact(d)) {
      r = PyDict_GetItemWithError(d, name);
      if (!r) {
        if (PyErr_Occurred()) return nullptr;
        r = dflt;
      }
    } else {
      goto slow;
    }
    if (r != Py_None && !PyBytes_Check(r)) {
      PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(r)->tp_name);
      return nullptr;
    }
    Py_INCREF(r);
    return r;
  }
slow:
  CBlockFact_GetInfoBytes_opt opt{2, dflt, inst};
  return self->vtab->GetInfoBytes(self, name, 0, &opt);
}

// ---------------------------------------------------------------------------
// CScopeDependantCache: values kept until a scope they depend on changes.

struct CScopeDependantCache_Trim_opt {  // count=-1 (0 or below: the trim count)
  int n;
  int64_t count;
};

struct CScopeDependantCache_vtab {
  PyObject *(*__ScheduleIdleTrim)(CScopeDependantCache *self);                                    // 0
  PyObject *(*__InvalidateSingleScopeKey)(CScopeDependantCache *self, PyObject *scope_name,
                                          PyObject *loc_dict, PyObject *invalidated_keys);         // 1
  PyObject *(*_ScopeKeysDifferenceUpdate)(CScopeDependantCache *self, PyObject *key_set,
                                          PyObject *invalidated_keys);                             // 2
  PyObject *(*__DiscardKeysFromKeysForLoc)(CScopeDependantCache *self, PyObject *key,
                                           PyObject *scopes_seen);                                 // 3
  PyObject *(*GetDependentKeys)(CScopeDependantCache *self, PyObject *loc, PyObject *scope_name_set,
                                int skip_dispatch);                                                // 4
  PyObject *(*InvalidateScopes)(CScopeDependantCache *self, PyObject *loc, PyObject *scope_names,
                                PyObject *invalidated_keys, int skip_dispatch);                    // 5
  PyObject *(*InvalidateScopesInChangedDict)(CScopeDependantCache *self, PyObject *changed_dict,
                                             PyObject *invalidated_keys, int skip_dispatch);       // 6
  PyObject *(*Trim)(CScopeDependantCache *self, int skip_dispatch, CScopeDependantCache_Trim_opt *opt);  // 7
  // 8: the stored (value, scopes) tuple itself, or (None, kEmptyFrozenset).
  PyObject *(*LookupInCache)(CScopeDependantCache *self, PyObject *key, int skip_dispatch);         // 8
  PyObject *(*AddToCache)(CScopeDependantCache *self, PyObject *key, PyObject *value,
                          PyObject *scopes_seen, int skip_dispatch);                               // 9
  PyObject *(*RemoveFromCache)(CScopeDependantCache *self, PyObject *key, int skip_dispatch);      // 10
  int (*_AssertValid)(CScopeDependantCache *self);                                                 // 11: 0 / -1
  PyObject *(*_AssertValidImpl)(CScopeDependantCache *self);                                       // 12
};

struct CScopeDependantCache {
  PyObject_HEAD
  CScopeDependantCache_vtab *vtab;
  PyObject *fName;                        // str or None
  recencymap::CRecencyMap *_fCache;       // key -> (value, frozenset of (loc, scope))
  int fModified;
  int _fTrackIncompleteChanges;
  PyObject *__fIdleTrimTag;               // pending idle trim, or None
  int32_t _fTrimCount;
  PyObject *_fCacheKeysForLoc;            // dict loc -> dict scope -> set of keys
  PyObject *__fClassConnList;             // list of (class, connection id)
  PyObject *fLogIfInKeyRepr;              // str or None
  int _fEnableValidityChecks;
};

// ---------------------------------------------------------------------------
// CInfoCache: the info cache interface (CDestroyable, no fields of its own).

struct CInfoCache_AddBlockFact_opt {  // allow_write=False
  int n;
  int allow_write;
};
struct CInfoCache_GetDiskModTimeUsed_opt {  // read_if_needed=True
  int n;
  int read_if_needed;
};
struct CInfoCache_GetBlockFact_opt {  // merge_secondary=True, needs_scan_set=None
  int n;
  int merge_secondary;
  PyObject *needs_scan_set;
};
struct CInfoCache_WriteToDatabase_opt {  // loc_seq=None
  int n;
  PyObject *loc_seq;
};

struct CInfoCache_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  // 3: -2.0 with the exception set on error.
  double (*GetDiskMTime)(CInfoCache *self, PyObject *loc, int skip_dispatch);
  // 4: 1 stored with a change, 0 refused or unchanged, -2 on error.
  int (*AddBlockFact)(CInfoCache *self, PyObject *block_fact, int skip_dispatch, CInfoCache_AddBlockFact_opt *opt);
  // 5: 1, or -2 on error.
  int (*AddBlockFactListForSingleScan)(CInfoCache *self, PyObject *scanned_loc, PyObject *scanned_scope,
                                       PyObject *scan_name, PyObject *block_fact_list, int skip_dispatch,
                                       CInfoCache_AddBlockFact_opt *opt);
  // 6: float or None.
  PyObject *(*GetDiskModTimeUsed)(CInfoCache *self, PyObject *loc, int skip_dispatch,
                                  CInfoCache_GetDiskModTimeUsed_opt *opt);
  // 7: CBlockFact or None.
  PyObject *(*GetBlockFact)(CInfoCache *self, PyObject *loc, PyObject *scope_name, int skip_dispatch,
                            CInfoCache_GetBlockFact_opt *opt);
  PyObject *(*WriteToDatabase)(CInfoCache *self, int skip_dispatch, CInfoCache_WriteToDatabase_opt *opt);  // 8
  PyObject *(*FinishedWithScans)(CInfoCache *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name,
                                 int skip_dispatch);  // 9
  PyObject *(*Trim)(CInfoCache *self, int skip_dispatch);  // 10
};

struct CInfoCache {
  destroyable::CDestroyable base;
};

inline CInfoCache_vtab *InfoCacheVtab(CInfoCache *self) {
  return reinterpret_cast<CInfoCache_vtab *>(self->base.vtab);
}

// ---------------------------------------------------------------------------
// CBlockFactSerializer (final): records to bytes and database tuples and back.

struct CBlockFactSerializer_vtab {
  PyObject *(*Clear)(CBlockFactSerializer *self);                                   // 0
  PyObject *(*WriteInt)(CBlockFactSerializer *self, PyObject *value, int skip_dispatch);  // 1
  PyObject *(*WriteStr)(CBlockFactSerializer *self, PyObject *text);                // 2
  int (*GetTokenIndex)(CBlockFactSerializer *self, PyObject *token);               // 3: -1 on error
  PyObject *(*WriteStrDict)(CBlockFactSerializer *self, PyObject *d);               // 4
  PyObject *(*WriteTokens)(CBlockFactSerializer *self, int skip_dispatch);          // 5
  PyObject *(*WriteBlockFact)(CBlockFactSerializer *self, PyObject *info, int skip_dispatch);  // 6
  // 7: a record, None for corrupt bytes, null on other errors.
  PyObject *(*ReadBlockFact)(CBlockFactSerializer *self, PyObject *key, double disk_mtime, int incomplete,
                             PyObject *serialized);
  int (*_LocationTypesMatch)(CBlockFactSerializer *self, PyObject *loc1, PyObject *loc2,
                             int skip_dispatch);  // 8: 1/0, -2 on error
  PyObject *(*SerializeScopesSeenDict)(CBlockFactSerializer *self, PyObject *primary_loc, uint64_t primary_file_id,
                                       PyObject *scopes_seen_dict, PyObject *get_file_id_func,
                                       int skip_dispatch);  // 9
  PyObject *(*DeserializeScopesSeenDict)(CBlockFactSerializer *self, PyObject *primary_loc,
                                         uint64_t primary_file_id, PyObject *serialized,
                                         PyObject *get_location_func, int skip_dispatch);  // 10
  PyObject *(*_CreateDatabaseRecord)(CBlockFactSerializer *self, PyObject *key, PyObject *scopes_seen,
                                     PyObject *classes_bytes, PyObject *imports_bytes, PyObject *info_data,
                                     int skip_dispatch);  // 11
  PyObject *(*DatabaseRecordForInfo)(CBlockFactSerializer *self, PyObject *info, int skip_dispatch);      // 12
  PyObject *(*DatabaseTupleForSerializedRecord)(CBlockFactSerializer *self, PyObject *record,
                                                int skip_dispatch);                                     // 13
  PyObject *(*SerializedRecordForInfo)(CBlockFactSerializer *self, PyObject *info, int skip_dispatch);    // 14
  PyObject *(*SerializedRecordForDatabaseTuple)(CBlockFactSerializer *self, PyObject *db_tuple,
                                                double disk_mtime, int skip_dispatch);                  // 15
  PyObject *(*_ExtractClassesAndImports)(CBlockFactSerializer *self, PyObject *info, int skip_dispatch);  // 16
};

struct CBlockFactSerializer {
  PyObject_HEAD
  CBlockFactSerializer_vtab *vtab;
  PyObject *fWriteBuffer;    // CWritableOctetPad
  PyObject *fEncodedReader;  // CEncodedOctetPadReader
  PyObject *fTokens;         // dict bytes -> int
};

// ---------------------------------------------------------------------------
// _CSerializedRecord (final): the stored form of one record.

struct _CSerializedRecord_vtab {
  int (*IsEquivalent)(_CSerializedRecord *self, PyObject *other, int skip_dispatch);  // 0: -2 on error
  int (*IsTransient)(_CSerializedRecord *self, int skip_dispatch);                    // 1: -2 on error
};

struct _CSerializedRecord {
  PyObject_HEAD
  _CSerializedRecord_vtab *vtab;
  PyObject *key;
  PyObject *serialized_data;
  PyObject *class_ibytes;
  PyObject *import_ibytes;
  PyObject *scopes_seen;
  int incomplete;
  int to_write;
  double disk_mtime;
};

// ---------------------------------------------------------------------------
// _CKeyedUsageDictByLocScope (CDestroyable, final).

struct _CKeyedUsageDictByLocScope_GetValueForKey_opt {  // move_to_first=True
  int n;
  int move_to_first;
};
struct _CKeyedUsageDictByLocScope_GetValueCount_opt {  // scope=None
  int n;
  PyObject *scope;
};
struct _CKeyedUsageDictByLocScope_GetScopesForLoc_opt {  // include_trimmed=False
  int n;
  int include_trimmed;
};

struct _CKeyedUsageDictByLocScope_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  PyObject *(*Clear)(_CKeyedUsageDictByLocScope *self, int skip_dispatch);                              // 3
  PyObject *(*SetValue)(_CKeyedUsageDictByLocScope *self, PyObject *key, PyObject *value, int skip_dispatch);  // 4
  PyObject *(*DiscardValueForKey)(_CKeyedUsageDictByLocScope *self, PyObject *key, int skip_dispatch);  // 5
  PyObject *(*GetValueForKey)(_CKeyedUsageDictByLocScope *self, PyObject *key, int skip_dispatch,
                              _CKeyedUsageDictByLocScope_GetValueForKey_opt *opt);                     // 6
  PyObject *(*GetValueDictForScope)(_CKeyedUsageDictByLocScope *self, PyObject *loc, PyObject *scope,
                                    int skip_dispatch);                                                // 7
  int64_t (*GetValueCount)(_CKeyedUsageDictByLocScope *self, PyObject *loc, int skip_dispatch,
                           _CKeyedUsageDictByLocScope_GetValueCount_opt *opt);                         // 8: -2 on error
  PyObject *(*PopValueDictForScope)(_CKeyedUsageDictByLocScope *self, PyObject *loc, PyObject *scope,
                                    int skip_dispatch);                                                // 9
  PyObject *(*GetScopesForLoc)(_CKeyedUsageDictByLocScope *self, PyObject *loc, int skip_dispatch,
                               _CKeyedUsageDictByLocScope_GetScopesForLoc_opt *opt);                   // 10
  PyObject *(*GetScopeDictForLoc)(_CKeyedUsageDictByLocScope *self, PyObject *loc, int skip_dispatch);  // 11
  PyObject *(*RemoveValuesForLoc)(_CKeyedUsageDictByLocScope *self, PyObject *loc, int skip_dispatch);  // 12
  int64_t (*Length)(_CKeyedUsageDictByLocScope *self, int skip_dispatch);                               // 13: -2
  PyObject *(*PopLastItem)(_CKeyedUsageDictByLocScope *self, int skip_dispatch);                        // 14
  PyObject *(*_AddToScopesForLoc)(_CKeyedUsageDictByLocScope *self, PyObject *key, int skip_dispatch);  // 15
  PyObject *(*_DiscardFromScopesForLoc)(_CKeyedUsageDictByLocScope *self, PyObject *key,
                                        int skip_dispatch);                                            // 16
};

struct _CKeyedUsageDictByLocScope {
  destroyable::CDestroyable base;
  PyObject *_fRecencyMap;    // CRecencyMap: (loc, scope) -> dict key -> value
  PyObject *_fScopesForLoc;  // dict loc -> dict scope -> count
};

// ---------------------------------------------------------------------------
// _CSerializedRecordStore (CDestroyable, final).

struct _CSerializedRecordStore_RemoveRecordForKey_opt {  // remove_from_db=False
  int n;
  int remove_from_db;
};
struct _CSerializedRecordStore_Lookup_opt {  // move_to_first=True, include_trimmed=False
  int n;
  int move_to_first;
  int include_trimmed;
};
struct _CSerializedRecordStore_IncludeTrimmed_opt {  // include_trimmed (default per slot)
  int n;
  int include_trimmed;
};
struct _CSerializedRecordStore_GetToWriteCount_opt {  // loc=None
  int n;
  PyObject *loc;
};
struct _CSerializedRecordStore_GetScopesForLoc_opt {  // include_trimmed=False (any object)
  int n;
  PyObject *include_trimmed;
};
struct _CSerializedRecordStore_Trim_opt {  // count=-1
  int n;
  int64_t count;
};
struct _CSerializedRecordStore_DbgCheck_opt {  // check_file=True
  int n;
  int check_file;
};

struct _CSerializedRecordStore_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  PyObject *(*Clear)(_CSerializedRecordStore *self, int skip_dispatch);                                  // 3
  int (*StoreSerializedRecord)(_CSerializedRecordStore *self, PyObject *record, int skip_dispatch);       // 4: -2
  int (*RemoveRecordForKey)(_CSerializedRecordStore *self, PyObject *key, int skip_dispatch,
                            _CSerializedRecordStore_RemoveRecordForKey_opt *opt);                       // 5: -2
  PyObject *(*LookupSerializedRecord)(_CSerializedRecordStore *self, PyObject *key, int skip_dispatch,
                                      _CSerializedRecordStore_Lookup_opt *opt);                         // 6
  PyObject *(*RemoveRecordsForLoc)(_CSerializedRecordStore *self, PyObject *loc, int skip_dispatch);     // 7
  PyObject *(*GetRecordsForScope)(_CSerializedRecordStore *self, PyObject *loc, PyObject *scope,
                                  int skip_dispatch, _CSerializedRecordStore_IncludeTrimmed_opt *opt);  // 8
  int64_t (*GetRecordCountForScope)(_CSerializedRecordStore *self, PyObject *loc, PyObject *scope,
                                    int skip_dispatch, _CSerializedRecordStore_IncludeTrimmed_opt *opt);  // 9: -1
  PyObject *(*GetRecordsForLoc)(_CSerializedRecordStore *self, PyObject *loc, int skip_dispatch,
                                _CSerializedRecordStore_IncludeTrimmed_opt *opt);                       // 10
  PyObject *(*GetToWriteCount)(_CSerializedRecordStore *self, int skip_dispatch,
                               _CSerializedRecordStore_GetToWriteCount_opt *opt);                       // 11
  PyObject *(*_DiscardFromToWrite)(_CSerializedRecordStore *self, PyObject *key, int skip_dispatch);     // 12
  PyObject *(*GetScopesForLoc)(_CSerializedRecordStore *self, PyObject *loc, int skip_dispatch,
                               _CSerializedRecordStore_GetScopesForLoc_opt *opt);                       // 13
  int (*GetDatabaseReadNeeded)(_CSerializedRecordStore *self, PyObject *loc, PyObject *scope,
                               int skip_dispatch);                                                      // 14: -2
  PyObject *(*Trim)(_CSerializedRecordStore *self, int skip_dispatch, _CSerializedRecordStore_Trim_opt *opt);  // 15
  PyObject *(*WriteOneFileToDatabase)(_CSerializedRecordStore *self, PyObject *per_file, int skip_dispatch);  // 16
  PyObject *(*ReadRecordsFromDb)(_CSerializedRecordStore *self, PyObject *per_file, PyObject *scope_name_list,
                                 int skip_dispatch);                                                    // 17
  PyObject *(*ReadUnreadRecordsFromDb)(_CSerializedRecordStore *self, PyObject *loc, int skip_dispatch);  // 18
  PyObject *(*_GetPerFile)(_CSerializedRecordStore *self, PyObject *loc, int create, int skip_dispatch);  // 19
  PyObject *(*__GetScopeNamesToReadFromDb)(_CSerializedRecordStore *self, PyObject *per_file,
                                           PyObject *scope_name, int skip_dispatch);                    // 20
  PyObject *(*_MaybeDiscardLocInIdle)(_CSerializedRecordStore *self, PyObject *loc, int skip_dispatch);  // 21
  PyObject *(*_IdleToMaybeDiscardLocs)(_CSerializedRecordStore *self, int skip_dispatch);                // 22
  PyObject *(*_DbgCheckAllScopeNames)(_CSerializedRecordStore *self, PyObject *loc, double mtime,
                                      int skip_dispatch, _CSerializedRecordStore_DbgCheck_opt *opt);    // 23
};

struct _CSerializedRecordStore {
  destroyable::CDestroyable base;
  int64_t fMaxRecordCount;
  int64_t fMaxForAllScopeRead;
  PyObject *_fInfoCache;                        // CInfoCache or None
  PyObject *_fRecordsByForScope;                // _CKeyedUsageDictByLocScope
  PyObject *_fToWriteByLoc;                     // dict loc -> dict key -> record
  PyObject *_fTrimmedToWriteRecordsForScope;    // _CKeyedUsageDictByLocScope
  PyObject *_fTrimmedTransientRecordsForScope;  // _CKeyedUsageDictByLocScope
  int64_t _fToWriteRecordCount;
  PyObject *_fMaybeDiscardLocs;                 // set
  PyObject *_fScheduledIdleToMaybeDiscardLocs;  // idle tag or None
};

// ---------------------------------------------------------------------------
// _CCrossFileData (CDestroyable, final).

struct _CCrossFileData_AddNeedsScan_opt {  // emit=False
  int n;
  int emit;
};
struct _CCrossFileData_Scopes_opt {  // scopes=None
  int n;
  PyObject *scopes;
};
struct _CCrossFileData_ScopesScans_opt {  // scopes=None, scan_names=None
  int n;
  PyObject *scopes;
  PyObject *scan_names;
};
struct _CCrossFileData_IncludeTrimmed_opt {  // include_trimmed=True
  int n;
  int include_trimmed;
};
struct _CCrossFileData_Trim_opt {  // count=-1
  int n;
  int64_t count;
};

struct _CCrossFileData_vtab {
  destroyable::CDestroyable_vtab base;  // 0-2
  PyObject *(*Clear)(_CCrossFileData *self, int skip_dispatch);                                    // 3
  PyObject *(*AddInfoKey)(_CCrossFileData *self, PyObject *key);                                  // 4
  PyObject *(*RemoveInfoKey)(_CCrossFileData *self, PyObject *key);                               // 5
  PyObject *(*RemoveInfoKeySet)(_CCrossFileData *self, PyObject *key_set);                        // 6
  int (*AddNeedsScanInfoKey)(_CCrossFileData *self, PyObject *key, _CCrossFileData_AddNeedsScan_opt *opt);  // 7: -2
  PyObject *(*AddNeedsScanInfoKeySet)(_CCrossFileData *self, PyObject *key_set);                  // 8
  PyObject *(*RemoveNeedsScanInfoKey)(_CCrossFileData *self, PyObject *key);                      // 9
  PyObject *(*RemoveNeedsScanInfoKeySet)(_CCrossFileData *self, PyObject *key_set);               // 10
  PyObject *(*InvalidateForScannedLoc)(_CCrossFileData *self, PyObject *scanned_loc,
                                       _CCrossFileData_Scopes_opt *opt);                          // 11
  PyObject *(*GetInfoKeysByForLoc)(_CCrossFileData *self, PyObject *loc, _CCrossFileData_ScopesScans_opt *opt);  // 12
  PyObject *(*GetForLocDict)(_CCrossFileData *self, PyObject *loc);                               // 13
  PyObject *(*GetScannedLocInfoKeys)(_CCrossFileData *self, PyObject *scanned_loc,
                                     _CCrossFileData_ScopesScans_opt *opt);                       // 14
  PyObject *(*GetScannedLocNeedsScanInfoKeys)(_CCrossFileData *self, PyObject *scanned_loc,
                                              _CCrossFileData_ScopesScans_opt *opt);              // 15
  PyObject *(*GetForLocNeedsScanInfoKeys)(_CCrossFileData *self, PyObject *loc,
                                          _CCrossFileData_ScopesScans_opt *opt);                  // 16
  PyObject *(*_GetInfoKeys)(_CCrossFileData *self, PyObject *by_dict, PyObject *loc,
                            _CCrossFileData_ScopesScans_opt *opt);                                // 17
  PyObject *(*_AddKeysFromSingleScopeKeySet)(_CCrossFileData *self, PyObject *keys, PyObject *key_set,
                                             PyObject *scan_names);                              // 18
  int64_t (*_GetInfoKeyCount)(_CCrossFileData *self, PyObject *by_dict, PyObject *loc,
                              _CCrossFileData_ScopesScans_opt *opt);                              // 19: -1
  int64_t (*_GetSingleScopeKeySetCount)(_CCrossFileData *self, PyObject *key_set, PyObject *scan_names);  // 20: -1
  PyObject *(*_AddToByDict)(_CCrossFileData *self, PyObject *by_dict, PyObject *loc, PyObject *scope,
                            PyObject *key);                                                       // 21
  PyObject *(*_DiscardFromByDict)(_CCrossFileData *self, PyObject *by_dict, PyObject *loc, PyObject *scope,
                                  PyObject *key);                                                 // 22
  PyObject *(*UpdateExistingSourceInfo)(_CCrossFileData *self, PyObject *key, PyObject *info);    // 23
  PyObject *(*GetInfoDictForScope)(_CCrossFileData *self, PyObject *loc, PyObject *scope, int skip_dispatch);  // 24
  int64_t (*GetInfoCountForScope)(_CCrossFileData *self, PyObject *loc, PyObject *scope, int skip_dispatch,
                                  _CCrossFileData_IncludeTrimmed_opt *opt);                       // 25: -2
  PyObject *(*LookupExistingSourceInfo)(_CCrossFileData *self, PyObject *key);                    // 26
  PyObject *(*GetScopesWithExistingInfo)(_CCrossFileData *self, PyObject *loc, int skip_dispatch,
                                         _CCrossFileData_IncludeTrimmed_opt *opt);                // 27
  PyObject *(*PopTrimmedTransientInfoDictForScope)(_CCrossFileData *self, PyObject *loc, PyObject *scope,
                                                   int skip_dispatch);                            // 28
  PyObject *(*GetDependentScanKeys)(_CCrossFileData *self, PyObject *loc, PyObject *scope_name_set);  // 29
  PyObject *(*Trim)(_CCrossFileData *self, int skip_dispatch, _CCrossFileData_Trim_opt *opt);     // 30
};

struct _CCrossFileData {
  destroyable::CDestroyable base;
  PyObject *_fInfoCache;                  // CInfoCache or None
  int64_t _fActiveScopeTrimCount;
  PyObject *_fAllInfoKeys;                // set
  PyObject *_fInfoKeysByScannedLoc;       // dict
  PyObject *_fInfoKeysByForLoc;           // dict
  PyObject *_fAllNeedsScanInfoKeys;       // set
  PyObject *_fNeedsScanInfoKeyByScannedLoc;
  PyObject *_fNeedsScanInfoKeyByForLoc;
  PyObject *_fInfoDictByScope;            // _CKeyedUsageDictByLocScope
  PyObject *_fDependentScans;             // CScopeDependantCache
  PyObject *_fTrimmedTransientInfoDict;   // _CKeyedUsageDictByLocScope
};

// ---------------------------------------------------------------------------
// _CPerFileEntry (final): the info cache's state of one file.

struct _CPerFileEntry_CheckScopesSeen_opt {  // self_disk_mtime=-100.0
  int n;
  double self_disk_mtime;
};

struct _CPerFileEntry_vtab {
  PyObject *(*ClearAllInfo)(_CPerFileEntry *self);                                         // 0
  PyObject *(*_GetOtherPerFile)(_CPerFileEntry *self, PyObject *loc, int create);          // 1
  PyObject *(*DiscardInfoForScannedScopes)(_CPerFileEntry *self, PyObject *scope_names,
                                           PyObject *scopes_changed);                     // 2
  int (*StoreBlockFact)(_CPerFileEntry *self, PyObject *info, int skip_dispatch);          // 3: -2
  int (*_CheckScopesSeen)(_CPerFileEntry *self, PyObject *scopes_seen, int skip_dispatch,
                          _CPerFileEntry_CheckScopesSeen_opt *opt);                        // 4: -2
  PyObject *(*CreateInfoFromSerializedRecord)(_CPerFileEntry *self, PyObject *record);     // 5
  PyObject *(*GetScopeNamesInMemory)(_CPerFileEntry *self, int skip_dispatch);             // 6
  PyObject *(*GetScopeNamesNotInMemory)(_CPerFileEntry *self, int skip_dispatch);          // 7
  int (*GetScopeCacheStatus)(_CPerFileEntry *self, PyObject *scope, int skip_dispatch);    // 8: -2
  PyObject *(*GetAllScopeNames)(_CPerFileEntry *self, int skip_dispatch);                  // 9
  PyObject *(*UpdateDiskMtime)(_CPerFileEntry *self, PyObject *key_set, double new_mtime);  // 10
  int (*IsPrimaryScanDone)(_CPerFileEntry *self, int skip_dispatch);                       // 11: -2
  PyObject *(*SetScansDone)(_CPerFileEntry *self, PyObject *scans_done, int skip_dispatch);  // 12
};

struct _CPerFileEntry {
  PyObject_HEAD
  _CPerFileEntry_vtab *vtab;
  PyObject *fInfoCache;
  PyObject *loc;
  double disk_mtime;
  PyObject *all_db_scope_names;
  PyObject *serialized_data_dict;
  int clear_db;
  int fDatabaseChanged;
  PyObject *fScansDone;
  int fScansDoneNeedsToBeWritten;
  PyObject *_fCrossFileData;
  PyObject *_fSerializedStore;
};

// ---------------------------------------------------------------------------
// CInfoCacheImpl (final): the info cache. Slots 0-10 are CInfoCache's; the
// entries from 11 on are reached inside this module only and take their
// arguments as objects (optional ones as null when not given).

using InfoCacheImplFn0 = PyObject *(*)(CInfoCacheImpl *self, int skip_dispatch);
using InfoCacheImplFn1 = PyObject *(*)(CInfoCacheImpl *self, PyObject *a, int skip_dispatch);
using InfoCacheImplFn2 = PyObject *(*)(CInfoCacheImpl *self, PyObject *a, PyObject *b, int skip_dispatch);
using InfoCacheImplFn3 = PyObject *(*)(CInfoCacheImpl *self, PyObject *a, PyObject *b, PyObject *c,
                                       int skip_dispatch);
using InfoCacheImplFn4 = PyObject *(*)(CInfoCacheImpl *self, PyObject *a, PyObject *b, PyObject *c, PyObject *d,
                                       int skip_dispatch);

struct CInfoCacheImpl_vtab {
  CInfoCache_vtab base;                                  // 0-10
  InfoCacheImplFn0 _destroy_impl;                        // 11
  InfoCacheImplFn0 __CB_ImportResolutionChanged;         // 12
  InfoCacheImplFn2 __CB_ScopesChanged;                   // 13 (ana, scopes)
  InfoCacheImplFn2 __CB_SavableSavePoint;                // 14 (savable, saved)
  InfoCacheImplFn2 __CB_ExternalChanges;                 // 15 (mgr, changes)
  InfoCacheImplFn3 __CB_NeedsScanKeysUpdated;            // 16 (cross_data, added, removed)
  InfoCacheImplFn0 _DbgGetPerFileDict;                   // 17
  InfoCacheImplFn0 _DbgGetCrossFileData;                 // 18
  InfoCacheImplFn1 MaybeDiscardPerFile;                  // 19 (loc)
  InfoCacheImplFn2 _GetPerFile;                          // 20 (loc, create)
  InfoCacheImplFn1 SetScanNames;                         // 21 (scan_names)
  InfoCacheImplFn4 _GetInfoListToMerge;                  // 22 (loc, scope, all_scopes_seen, needs_scan_set)
  InfoCacheImplFn2 _GetInfoDictForScope;                 // 23 (loc, scope)
  InfoCacheImplFn1 _IsPrimaryKey;                        // 24 (key)
  InfoCacheImplFn3 GetMultipleBlockFacts;                // 25
  InfoCacheImplFn1 GetAllScopeNames;                     // 26 (loc)
  InfoCacheImplFn1 _GetSecondaryFiles;                   // 27 (loc)
  InfoCacheImplFn1 _AddPrimaryFileToChangedDict;         // 28 (changed)
  InfoCacheImplFn2 _EmitScopesModified;                  // 29 (info_changed, incomplete_changed)
  InfoCacheImplFn4 _AddDepKeysToNeedsScan;               // 30 (dep_keys, needs_scan, priority, emit)
  InfoCacheImplFn3 _EmitNeedsScanAdded;                  // 31 (scan_keys, whole_files, priority)
  InfoCacheImplFn3 _MaybeInvalidateDependantScans;       // 32 (added_info, dep_keys, needs_scan)
  InfoCacheImplFn1 _WritePerFileToDatabase;              // 33 (per_file)
  InfoCacheImplFn1 GetScansDoneForMultipleFiles;         // 34 (locs)
  InfoCacheImplFn4 ChangeScansDone;                      // 35 (loc, scan_name, done, mtime)
  InfoCacheImplFn1 GetAllImports;                        // 36 (locs)
  InfoCacheImplFn1 __GetAllInMemoryImports;              // 37
  InfoCacheImplFn1 GetAllClasses;                        // 38 (locs)
  InfoCacheImplFn1 __GetAllInMemoryClasses;              // 39
  InfoCacheImplFn0 Clear;                                // 40
  InfoCacheImplFn2 ClearFiles;                           // 41 (locs, clear_db)
  InfoCacheImplFn0 _PrintCacheUse;                       // 42
  InfoCacheImplFn4 __DiscardBlockFact;                   // 43 (per_file, scopes, scopes_changed, remove_if_empty)
  InfoCacheImplFn1 _AddInstanceScopesToDiscard;          // 44 (scope_name_list)
  InfoCacheImplFn0 _ScheduleIdle;                        // 45
  InfoCacheImplFn0 _DoIdle;                              // 46
  InfoCacheImplFn0 _ScheduleWriteToDatabaseTimeout;      // 47
  InfoCacheImplFn0 _CancelWriteToDatabaseTimeout;        // 48
  InfoCacheImplFn0 _CB_WriteToDatabaseTimeout;           // 49
  InfoCacheImplFn2 _CB_ExternalDatabaseChanged;          // 50 (db, locs)
};

struct CInfoCacheImpl {
  CInfoCache base;
  PyObject *fScanNames;                 // list of str
  PyObject *fLocCache;                  // CLocationCache or None
  Py_ssize_t _fMaxForAllScopeRead;
  PyObject *_fAnaMgr;
  PyObject *fSavableMgr;
  PyObject *fCacheMgr;
  PyObject *_fPerFileDict;              // dict loc -> _CPerFileEntry
  PyObject *_fCrossFileData;            // _CCrossFileData
  PyObject *_fSerializedStore;          // _CSerializedRecordStore
  PyObject *_fMergedInfoCache;          // CScopeDependantCache
  PyObject *__fSecondaryFiles;          // dict loc -> tuple of locs
  PyObject *_fReverseSecondaryFiles;    // defaultdict(set)
  PyObject *__fIdleCallbackTag;
  PyObject *_fTimeoutForWriteToDatabase;
  PyObject *fInfoSerializer;            // CBlockFactSerializer
  PyObject *fLog;                       // CLogger
  // The last write that offered the database something got nothing of it
  // stored: the idle work leaves further writes to the write timeout.
  int _fWritesRefused;
};

// ---------------------------------------------------------------------------
// Export table, in publication order.

TVB_VAR(kEmptyFrozenset, PyObject *)
// (for_loc, for_scope, scan_name, scanned_loc, scanned_scope, flag) -> new key.
TVB_FUNC(BlockFactKey, CBlockFactKey *, (PyObject *, PyObject *, PyObject *, PyObject *, PyObject *, int))
// (primary_info, other_info_seq, inst_info_seq, flag) -> primary_info (new reference).
TVB_FUNC(MergeBlockFactSeq, PyObject *, (CBlockFact *, PyObject *, PyObject *, int))

// ---------------------------------------------------------------------------
// Binding from an importer.

struct Imports {
  PyTypeObject *CBlockFactKeyType = nullptr;
  CBlockFactKey_vtab *CBlockFactKeyVtab = nullptr;
  PyTypeObject *CBlockFactType = nullptr;
  CBlockFact_vtab *CBlockFactVtab = nullptr;
  PyTypeObject *CScopeDependantCacheType = nullptr;
  CScopeDependantCache_vtab *CScopeDependantCacheVtab = nullptr;
  PyTypeObject *CInfoCacheType = nullptr;
  CInfoCache_vtab *CInfoCacheVtab = nullptr;
  PyObject **kEmptyFrozenset = nullptr;
  BlockFactKey_fn BlockFactKey = nullptr;
  MergeBlockFactSeq_fn MergeBlockFactSeq = nullptr;
};

// Imports the four classes by layout (with their native method tables), then
// the variable and the functions by name and signature. 0, or -1 with the
// exception set. Call after publishing and readying the importer's own content.
inline int Bind(Imports *im, tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  struct TypeRow {
    const char *name;
    size_t size;
    PyTypeObject **out;
    void **vtab;
  };
  const TypeRow rows[] = {
      {"CBlockFact", sizeof(CBlockFact), &im->CBlockFactType, reinterpret_cast<void **>(&im->CBlockFactVtab)},
      {"CBlockFactKey", sizeof(CBlockFactKey), &im->CBlockFactKeyType,
       reinterpret_cast<void **>(&im->CBlockFactKeyVtab)},
      {"CScopeDependantCache", sizeof(CScopeDependantCache), &im->CScopeDependantCacheType,
       reinterpret_cast<void **>(&im->CScopeDependantCacheVtab)},
      {"CInfoCache", sizeof(CInfoCache), &im->CInfoCacheType, reinterpret_cast<void **>(&im->CInfoCacheVtab)},
  };
  for (const TypeRow &r : rows) {
    PyTypeObject *t = tvb::ImportType(kModuleName, r.name, r.size, check);
    if (!t) return -1;
    void *vt = tvb::GetVtable(t);
    if (!vt) {
      Py_DECREF(t);
      return -1;
    }
    Py_XSETREF(*r.out, t);
    *r.vtab = vt;
  }
  if (TVB_IMPORT_VAR(kModuleName, blockfact, kEmptyFrozenset, im->kEmptyFrozenset) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, blockfact, BlockFactKey, im->BlockFactKey) < 0) return -1;
  if (TVB_IMPORT_FUNC(kModuleName, blockfact, MergeBlockFactSeq, im->MergeBlockFactSeq) < 0) return -1;
  return 0;
}

// The scope-dependent cache's lookup through its table: the stored (value,
// scopes) tuple or (None, kEmptyFrozenset). New reference, or null.
inline PyObject *LookupInCache(CScopeDependantCache *cache, PyObject *key) {
  return cache->vtab->LookupInCache(cache, key, 0);
}

}  // namespace blockfact
