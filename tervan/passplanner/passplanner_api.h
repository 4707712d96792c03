// Declarations of module tervan.passplanner: the instance layouts and the
// native method tables of its classes. Field order, field widths and slot
// order are fixed: code that calls the classes by slot depends on them.
//
// Calling conventions: a native method takes the instance, its declared
// arguments and an int dispatch flag (pass 0; _CScanQueue is final, so the
// flag changes nothing); optional trailing arguments travel after the flag in
// a record whose first member `n` counts the optional values given (the
// pointer may be null: every optional argument at its default). Object results
// are new references, or null with an exception set; int results are 1/0, or
// -1 with an exception set; Py_ssize_t results are -1 with an exception set on
// failure.
#pragma once

#include "tervan/binding/tvbind.h"
#include "host/destroyable/destroyable_api.h"
#include "host/recencymap/recencymap_api.h"

namespace passplanner {

inline constexpr const char kModuleName[] = "tervan.passplanner";

// ---------------------------------------------------------------------------
// _CSingleScanQueue: the scans of one scan name at one priority. Its native
// method table is CDestroyable's three slots.

struct _CSingleScanQueue {
  destroyable::CDestroyable base;
  PyObject *fScanName;                   // str
  Py_ssize_t fPriority;
  Py_ssize_t fOrder;
  recencymap::CRecencyMap *fOrderedDict;  // location -> ascending list of scope names; None before __init__
};

// ---------------------------------------------------------------------------
// _CScanQueue: every single queue with its bookkeeping.

struct _CScanQueue;

struct EmptyOpt {
  int n;
  int include_waiting;  // default 1
};
struct LocationInQueueOpt {
  int n;
  PyObject *scan_name;  // default None
};
struct MoveScansForLocToWaitingForInspectOpt {
  int n;
  PyObject *check_whole_file_priority;  // default None
};
struct AddScanPairsOpt {
  int n;
  PyObject *priority;  // default None (background priority)
  int add_to_check;    // default 0
};
struct PopWholeFilesToCheckOpt {
  int n;
  Py_ssize_t max_files;  // default kMaxWholeFilesPerCheck (25)
};
struct RemoveScanTripleOpt {
  int n;
  PyObject *priority;  // default None
  int remove_waiting;  // default 1
};
struct RemoveAllForLocationsOpt {
  int n;
  PyObject *scan_name_set;  // default None
  int remove_waiting;       // default 1
};

struct _CScanQueue_vtab {
  destroyable::CDestroyable_vtab base;  // slots 0-2
  PyObject *(*_destroy_impl)(_CScanQueue *self, int flag);                                      // 3
  PyObject *(*UpdateForVisibleDocuments)(_CScanQueue *self, PyObject *active_loc, PyObject *visible_locs,
                                         int flag);                                              // 4
  PyObject *(*_MoveScansBetweenQueues)(_CScanQueue *self, PyObject *loc, PyObject *names_to_move,
                                       _CSingleScanQueue *from_queue, _CSingleScanQueue *to_queue,
                                       int flag);                                                // 5
  PyObject *(*_CB_ActiveDocChanged)(_CScanQueue *self, int flag);                               // 6
  PyObject *(*_CB_SingletonChanged)(_CScanQueue *self, int flag);                               // 7
  int (*Empty)(_CScanQueue *self, int flag, const EmptyOpt *opt);                               // 8
  int (*LocationInQueue)(_CScanQueue *self, PyObject *loc, int flag, const LocationInQueueOpt *opt);  // 9
  PyObject *(*GetPendingDictForLoc)(_CScanQueue *self, PyObject *loc, int flag);                // 10
  PyObject *(*_MoveScansForLocToWaitingForInspect)(_CScanQueue *self, PyObject *loc, int flag,
                                                   const MoveScansForLocToWaitingForInspectOpt *opt);  // 11
  Py_ssize_t (*GetFileCount)(_CScanQueue *self, PyObject *scan_name, PyObject *priority, int flag);  // 12
  Py_ssize_t (*GetWaitingCount)(_CScanQueue *self, int flag);                                   // 13
  PyObject *(*_AddScanToPerLocationMap)(_CScanQueue *self, PyObject *loc, PyObject *scope_name,
                                        PyObject *scan_name, PyObject *priority, int flag);     // 14
  int (*_RemoveScanFromPerLocationMap)(_CScanQueue *self, PyObject *loc, PyObject *scope_name,
                                       PyObject *scan_name, PyObject *priority, int flag);      // 15
  PyObject *(*_FindScanPriority)(_CScanQueue *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name,
                                 int flag);                                                      // 16
  PyObject *(*SetScansToOrder)(_CScanQueue *self, PyObject *scans_to_order, int flag);          // 17
  _CSingleScanQueue *(*_GetSingleQueue)(_CScanQueue *self, PyObject *scan_name, Py_ssize_t priority,
                                        int flag);                                               // 18
  PyObject *(*AddScanPairs)(_CScanQueue *self, PyObject *pair_seq, PyObject *scan_name, int flag,
                            const AddScanPairsOpt *opt);                                         // 19
  PyObject *(*PopWholeFilesToCheck)(_CScanQueue *self, int flag, const PopWholeFilesToCheckOpt *opt);  // 20
  PyObject *(*_AddItemsWaitingForInspect)(_CScanQueue *self, PyObject *loc, PyObject *item_seq, int flag);  // 21
  PyObject *(*_SetWholeFileCheckWaitingForInspect)(_CScanQueue *self, PyObject *loc,
                                                   PyObject *check_whole_file_priority, int flag);  // 22
  PyObject *(*_AddReadyScanPairs)(_CScanQueue *self, PyObject *ready_pair_list, PyObject *scan_name,
                                  Py_ssize_t priority, int add_to_check, int flag);             // 23
  PyObject *(*_FirstOrNone)(_CScanQueue *self, int flag);                                       // 24
  PyObject *(*First)(_CScanQueue *self, int flag);                                              // 25
  PyObject *(*GetScanCount)(_CScanQueue *self, PyObject *scan_item, int flag);                  // 26
  PyObject *(*ScanCompleted)(_CScanQueue *self, PyObject *scan_item, int flag);                 // 27
  int (*RemoveScanTriple)(_CScanQueue *self, PyObject *scan_triple, int flag, const RemoveScanTripleOpt *opt);  // 28
  PyObject *(*RemoveAllForLocations)(_CScanQueue *self, PyObject *loc_seq, int flag,
                                     const RemoveAllForLocationsOpt *opt);                       // 29
  PyObject *(*Clear)(_CScanQueue *self, int flag);                                              // 30
  PyObject *(*_CB_TreeBranchesNowReady)(_CScanQueue *self, PyObject *data, PyObject *ready_set, int flag);  // 31
  PyObject *(*_CB_InspectFailed)(_CScanQueue *self, PyObject *loc_data_cache, PyObject *loc_set, int flag);  // 32
  PyObject *(*_CB_LocReadyCleared)(_CScanQueue *self, PyObject *loc_data_cache, int flag);      // 33
  PyObject *(*StartWaitingForData)(_CScanQueue *self, PyObject *scan_item, int flag);           // 34
  PyObject *(*FinishedWaitingForData)(_CScanQueue *self, PyObject *scan_item, int flag);        // 35
  PyObject *(*_UpdatePendingSets)(_CScanQueue *self, PyObject *added_set, PyObject *removed_set, int flag);  // 36
  PyObject *(*_SignalEmitIdle)(_CScanQueue *self, int flag);                                    // 37
  int (*IsTreeBranchReady)(_CScanQueue *self, PyObject *leaf_loc, int flag);                    // 38
};

struct _CScanQueue {
  destroyable::CDestroyable base;
  int fAnyAsyncInspectLocation;
  PyObject *_fScansToOrder;            // dict scan name -> order number, or None
  PyObject *_fOrderedQueues;           // list of _CSingleScanQueue, ascending
  PyObject *_fPerLocationInfo;         // dict loc -> (scan-name counts, pending dict)
  PyObject *_fPerScanNameCounts;       // dict scan name -> (scans, locations)
  PyObject *_fCompletedCount;          // defaultdict(int): CScanItem(.., None) -> count
  PyObject *_fPendingLocationsAdded;   // set
  PyObject *_fPendingLocationsRemoved; // set
  PyObject *_fSignalEmitIdle;          // idle id or None
  PyObject *_fLocationDataCache;
  PyObject *_fWaitingForInspectByLoc;  // dict loc -> (set of CScanItem, check priority or None)
  PyObject *_fScanItemsWaitingForData; // set of CScanItem
  PyObject *_fActiveDocLoc;            // location or None
  PyObject *_fVisibleDocLocs;          // set
  PyObject *_fGuiMgr;                  // GUI manager or None
  PyObject *_fWholeFilesToCheck;       // dict loc -> priority, insertion order
};

inline constexpr int kScanQueueSlots = 39;
static_assert(sizeof(_CScanQueue_vtab) == kScanQueueSlots * sizeof(void *));

}  // namespace passplanner
