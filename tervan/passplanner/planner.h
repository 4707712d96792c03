// CPassPlanner: the instance layout, the 43-slot native method table and the
// declarations shared by the planner's sources (planner*.cpp).
//
// Every slot operation is a plain function named after its slot (leading
// underscores dropped); its Python-visible form is Py<Name>, taking the
// vectorcall arguments. The method table of the class lists every Py<Name>;
// each source file defines the operations it implements and their Python
// forms.
//
// Calling conventions are those of _CScanQueue (passplanner_api.h): the
// instance, the declared arguments, an int dispatch flag (the class is final,
// the flag changes nothing), then for optional trailing arguments a record
// whose member `n` counts the optional values given (null: all defaults).
// Object results are new references or null with an exception; int results
// are 1/0 or -1 with an exception.
#pragma once

#include <initializer_list>

#include "tervan/passplanner/pp_util.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/blockreader/blockreader_api.h"

namespace passplanner {

struct CPassPlanner;

struct QueuesEmptyOpt {
  int n;
  int include_waiting;  // default 1
};
struct AddPairsOpt {
  int n;
  int first;           // default 1
  PyObject *priority;  // default None
};
struct AddParseablesOpt {
  int n;
  PyObject *priority;  // default kBackgroundPriority (2)
};
struct TryToScanNowOpt {
  int n;
  int do_secondary;  // default 1
};

#define PP_PSIG PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames

struct CPassPlanner_vtab {
  destroyable::CDestroyable_vtab base;                                                           // 0-2
  PyObject *(*Quitting)(CPassPlanner *self, int flag);                                           // 3
  PyObject *(*_destroy_impl)(CPassPlanner *self, int flag);                                      // 4
  PyObject *(*SuspendIdleScans)(CPassPlanner *self, int flag);                                   // 5
  PyObject *(*ResumeIdleScans)(CPassPlanner *self, int flag);                                    // 6
  PyObject *(*GetStatus)(CPassPlanner *self, int flag);                                          // 7
  PyObject *(*_CB_ActiveEditLinenoChanged)(CPassPlanner *self, PyObject *ana, PyObject *new_lineno,
                                           int flag);                                            // 8
  PyObject *(*_CB_NeedsScanAdded)(CPassPlanner *self, PyObject *info_cache, PyObject *needs_scan_added,
                                  PyObject *priority, int flag);                                 // 9
  PyObject *(*AddNeedsScanSetToQueues)(CPassPlanner *self, PyObject *needs_scan_set, int flag);  // 10
  int (*TryToScanDictNow)(CPassPlanner *self, PyObject *for_loc, PyObject *for_scope, PyObject *needs_scan_set,
                          PyObject *end_time, int flag);                                         // 11
  PyObject *(*TryToScanNow)(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name_list,
                            PyObject *end_time, int flag, const TryToScanNowOpt *opt);           // 12
  PyObject *(*_TryToScanInstanceScopeNow)(CPassPlanner *self, PyObject *loc, PyObject *scope_name,
                                          PyObject *end_time, int flag);                         // 13
  PyObject *(*BuildInstanceScopeNoScanning)(CPassPlanner *self, PyObject *loc, PyObject *scope_name,
                                            PyObject *end_time, int flag);                       // 14
  int (*_QueueBasicModules)(CPassPlanner *self, double end_time, int flag);                      // 15
  int (*QueuesEmpty)(CPassPlanner *self, int flag, const QueuesEmptyOpt *opt);                   // 16
  PyObject *(*AddParseablesToQueue)(CPassPlanner *self, PyObject *loc_seq, int flag,
                                    const AddParseablesOpt *opt);                                // 17
  int (*_CanSendToHelperProcess)(CPassPlanner *self, PyObject *loc, PyObject *scope_name, int flag);  // 18
  PyObject *(*AddPairsToPrimaryQueue)(CPassPlanner *self, PyObject *pairs, int flag, const AddPairsOpt *opt);  // 19
  PyObject *(*AddPairsToSecondaryQueue)(CPassPlanner *self, PyObject *pairs, int flag,
                                        const AddPairsOpt *opt);                                 // 20
  PyObject *(*_CB_QueueLocationsAdded)(CPassPlanner *self, PyObject *queue, PyObject *added, int flag);  // 21
  PyObject *(*_ScheduleIdle)(CPassPlanner *self, int flag);                                      // 22
  PyObject *(*_CancelIdle)(CPassPlanner *self, int flag);                                        // 23
  int (*LocationInPrimaryScanQueue)(CPassPlanner *self, PyObject *loc, int flag);                // 24
  int (*LocationInSecondaryScanQueue)(CPassPlanner *self, PyObject *loc, int flag);              // 25
  int (*LocationInScanQueues)(CPassPlanner *self, PyObject *loc, int flag);                      // 26
  PyObject *(*RemoveLocationsFromQueue)(CPassPlanner *self, PyObject *to_remove, int flag);      // 27
  PyObject *(*FlushQueue)(CPassPlanner *self, int flag);                                         // 28
  PyObject *(*_CB_DoIdleAnalysis)(CPassPlanner *self, int flag);                                 // 29
  PyObject *(*__GetAnalysis)(CPassPlanner *self, PyObject *loc, PyObject *create, int flag);     // 30
  int (*__CheckWholeFiles)(CPassPlanner *self, double end_time, int flag);                       // 31
  PyObject *(*__DoScans)(CPassPlanner *self, double end_time, int flag);                         // 32
  int (*_DoSingleScan)(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);      // 33
  PyObject *(*__GetModtimeDict)(CPassPlanner *self, PyObject *loc_seq, int flag);                // 34
  int (*__DoPrimarySingleScopeScan)(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);  // 35
  int (*__DoPrimaryWholeFileScan)(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);    // 36
  int (*__DoSecondaryWholeFileScan)(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);  // 37
  int (*__DoSecondarySingleScopeScan)(CPassPlanner *self, PyObject *loc, PyObject *scope_name, double end_time,
                                      int flag);                                                 // 38
  int (*_CB_UpdateStatus)(CPassPlanner *self, int flag);                                         // 39
  PyObject *(*__EnsureStatusTimeout)(CPassPlanner *self, int flag);                              // 40
  PyObject *(*_ScheduleWriteToDatabaseIdle)(CPassPlanner *self, int flag);                       // 41
  PyObject *(*_CB_WriteToDatabase)(CPassPlanner *self, int flag);                                // 42
};

inline constexpr int kPlannerSlots = 43;
static_assert(sizeof(CPassPlanner_vtab) == kPlannerSlots * sizeof(void *));

// Fields in declaration order; the Python names of the class-private ones are
// _CPassPlanner__<name without underscores>.
struct CPassPlanner {
  destroyable::CDestroyable base;
  PyObject *fAnaMgr;                                  // 1
  PyObject *_fInfoCache;                              // 2 CInfoCache or None
  PyObject *_fDeduceCore;                             // 3
  PyObject *fPrefMgr;                                 // 4
  PyObject *fCacheMgr;                                // 5
  PyObject *fSingletons;                              // 6
  PyObject *_fScanQueue;                              // 7 _CScanQueue
  PyObject *p_fActiveLoc;                             // 8 __fActiveLoc
  PyObject *p_fActivePrimaryWholeFileScanners;        // 9 dict
  PyObject *p_fActivePrimarySingleBlockReaders;       // 10 dict
  PyObject *p_fActiveSecondaryWholeFileScanners;      // 11 dict
  PyObject *p_fActiveSecondarySingleBlockReaders;     // 12 dict
  PyObject *_fIncompleteScansByLoc;                   // 13 defaultdict(set)
  PyObject *_fCompletedScanCount;                     // 14 dict
  PyObject *_fIdleProcId;                             // 15
  PyObject *_fMTimeAtLastWholeFileCheck;              // 16 dict
  int fIdlePriority;                                  // 17
  PyObject *p_fCompletedLocs;                         // 18 set
  PyObject *p_fStatusTimeout;                         // 19
  PyObject *_fLastScanCompleted;                      // 20 dict
  int p_fQuitting;                                    // 21
  int _fAllBasicModuleQueued;                         // 22
  int _fAnalyzeFoundImports;                          // 23
  PyObject *_fRemoteLocationsReady;                   // 24 set
  PyObject *_fActiveScanNowTriples;                   // 25 set
  PyObject *_fPendingScanNowTriples;                  // 26 set
  PyObject *fActiveScanItem;                          // 27
  PyObject *_fScanTripleCompletedCount;               // 28 defaultdict(int)
  PyObject *fLog;                                     // 29 CLogger
  double _fActiveIdleStart;                           // 30
  double _fLastLogQueue;                              // 31
  int fWaitingForRemote;                              // 32
  PyObject *_fLocsQueuedInHelper;                     // 33 set
  PyObject *_fIdleToWriteToDatabase;                  // 34
  PyObject *_fHelperCallbackObjConnected;             // 35
  Py_ssize_t _fIdleScanSuspendCount;                  // 36
  // Not Python attributes: after an idle call that raised, the handle of
  // the timer that installs the idle callback again (None when none is
  // pending) and its wait in seconds, 0 after a call that ended normally.
  PyObject *fIdleRetryTimeout;
  double fIdleRetryDelay;
  // Not a Python attribute: the files whose derived scan is done but whose
  // scopes wait in the queue for that scan again, each with the disk
  // modification time it was done for (see SettleDerivedScanDone).
  PyObject *fDerivedDoneHeld;
  // Not Python attributes: the scans skipped as too recent, kept to run once
  // their interval has passed ((loc, scope name, scan name) -> [priority,
  // due time on the shared clock]), the earliest of their due times (+inf
  // when none is kept), and the main-loop timer that takes them up while
  // nothing else is queued (None when none is pending) with the due time it
  // was set for. See DeferScan.
  PyObject *fDeferredScans;
  double fDeferredEarliest;
  PyObject *fDeferredTimeout;
  double fDeferredTimerDue;
};

extern PyTypeObject PassPlanner_Type;
extern CPassPlanner_vtab gPlannerVtab;

// Module constants and record types (set while the module is loaded).
extern double kMinRescanInterval;
extern Py_ssize_t gAddParseablesDefaultPriority;
extern PyObject *gSingleQueueStatusType;
extern PyObject *gScanStatusType;

// What the planner binds besides the queue's bindings.
extern blockfact::Imports gBlockfact;
extern blockreader::Imports gBlockreader;

// Readies CPassPlanner (after the two queue classes).
int ReadyPlannerClass(PyObject *module);
int BindPlannerImports();

// The listener record and the listener functions made by construction.
enum ListenerKind {
  kOnModCacheSuspend,
  kOnModCacheUnsuspend,
  kOnModified,
  kOnExternalMod,
  kOnBufferChange,
  kOnImportResolutionChanged,
  kOnServerChanged,
};
// Runs a listener for the planner; args/kwargs as the signal passed them.
// New reference (None) or null.
PyObject *RunListener(CPassPlanner *self, int kind, PyObject *args, PyObject *kwargs);

// Small helpers (planner_util in planner.cpp).
inline CPassPlanner *AsP(PyObject *o) { return reinterpret_cast<CPassPlanner *>(o); }
inline PyObject *AsObj(CPassPlanner *p) { return reinterpret_cast<PyObject *>(p); }
inline _CScanQueue *QueueOf(CPassPlanner *p) { return reinterpret_cast<_CScanQueue *>(p->_fScanQueue); }
inline _CScanQueue_vtab *QVt(CPassPlanner *p) {
  return reinterpret_cast<_CScanQueue_vtab *>(QueueOf(p)->base.vtab);
}
// Checks that the planner was constructed (its queue exists); -1 with
// RuntimeError otherwise.
int CheckConstructed(CPassPlanner *self);
// Emits a planner signal with the given values.
int EmitSignal(CPassPlanner *self, PyObject *name, std::initializer_list<PyObject *> values);
// fLog(text) / fLog(text, arg): writes only while the log has an output file.
int Log(CPassPlanner *self, PyObject *text, PyObject *arg = nullptr);
// obj.name(args...) with an interned name; new reference.
PyObject *CallMethodArgs(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args);
PyObject *BoolOrNull(int r);
int TruthArg(PyObject *o, int *out);
int DoubleArg(PyObject *o, double *out);
// Sets *field to a new reference (the old one released after).
void SetObjField(PyObject **field, PyObject *value);

// ---------------------------------------------------------------------------
// The slot operations (one definition each, in the planner's sources).
PyObject *Quitting(CPassPlanner *self, int flag);
PyObject *DestroyImpl(CPassPlanner *self, int flag);
PyObject *SuspendIdleScans(CPassPlanner *self, int flag);
PyObject *ResumeIdleScans(CPassPlanner *self, int flag);
PyObject *GetStatus(CPassPlanner *self, int flag);
PyObject *CB_ActiveEditLinenoChanged(CPassPlanner *self, PyObject *ana, PyObject *new_lineno, int flag);
PyObject *CB_NeedsScanAdded(CPassPlanner *self, PyObject *info_cache, PyObject *needs_scan_added, PyObject *priority,
                            int flag);
PyObject *AddNeedsScanSetToQueues(CPassPlanner *self, PyObject *needs_scan_set, int flag);
int TryToScanDictNow(CPassPlanner *self, PyObject *for_loc, PyObject *for_scope, PyObject *needs_scan_set,
                     PyObject *end_time, int flag);
PyObject *TryToScanNow(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name_list,
                       PyObject *end_time, int flag, const TryToScanNowOpt *opt);
PyObject *TryToScanInstanceScopeNow(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *end_time,
                                    int flag);
PyObject *BuildInstanceScopeNoScanning(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *end_time,
                                       int flag);
int QueueBasicModules(CPassPlanner *self, double end_time, int flag);
int QueuesEmpty(CPassPlanner *self, int flag, const QueuesEmptyOpt *opt);
PyObject *AddParseablesToQueue(CPassPlanner *self, PyObject *loc_seq, int flag, const AddParseablesOpt *opt);
int CanSendToHelperProcess(CPassPlanner *self, PyObject *loc, PyObject *scope_name, int flag);
PyObject *AddPairsToPrimaryQueue(CPassPlanner *self, PyObject *pairs, int flag, const AddPairsOpt *opt);
PyObject *AddPairsToSecondaryQueue(CPassPlanner *self, PyObject *pairs, int flag, const AddPairsOpt *opt);
PyObject *CB_QueueLocationsAdded(CPassPlanner *self, PyObject *queue, PyObject *added, int flag);
PyObject *ScheduleIdle(CPassPlanner *self, int flag);
PyObject *CancelIdle(CPassPlanner *self, int flag);
int LocationInPrimaryScanQueue(CPassPlanner *self, PyObject *loc, int flag);
int LocationInSecondaryScanQueue(CPassPlanner *self, PyObject *loc, int flag);
// After derived scans of `loc` were queued or one of them completed: while
// any waits, the file's derived scan is not done in the info cache (so that
// the database, which the cache writes at any time, never holds the file as
// done with scans of it still to run); once none waits, it is done again
// for the modification time it had. 0, or -1 with an exception set.
int SettleDerivedScanDone(CPassPlanner *self, PyObject *loc);
int LocationInScanQueues(CPassPlanner *self, PyObject *loc, int flag);
// Scans skipped as too recent (planner_deferred.cpp). A scan queued again
// less than kMinRescanInterval after it completed is not run then; it is
// kept aside, counted as waiting work by QueuesEmpty, until `due` (its
// completion stamp plus the interval), and is queued again from then on: by
// the scan loop once the shared clock reaches `due`, or by a timer that the
// idle call sets when nothing else is queued. 0, or -1 with an exception set.
int DeferScan(CPassPlanner *self, PyObject *loc, PyObject *scope, PyObject *scan, PyObject *priority, double due);
// Queues again the scans kept aside that are due at `upto`, with the
// interval's stamps of their triples forgotten; the count, or -1.
int ReleaseDeferredScans(CPassPlanner *self, double upto);
// Forgets the scans kept aside of the locations in `locs` (a set), or of
// all locations when `locs` is null. 0, or -1.
int DropDeferredScans(CPassPlanner *self, PyObject *locs);
// Forgets the scan of `triple` kept aside (it has run). 0, or -1.
int DropDeferredTriple(CPassPlanner *self, PyObject *triple);
// Whether a scan of `loc` (of `scan` when not null) is kept aside: 1, 0, -1.
int DeferredScanOf(CPassPlanner *self, PyObject *loc, PyObject *scan);
// Sets the timer that takes up the scans kept aside, unless one is pending
// or none is kept. 0, or -1.
int EnsureDeferredTimer(CPassPlanner *self);
// Removes a pending timer of the scans kept aside. 0, or -1.
int CancelDeferredTimer(CPassPlanner *self);
PyObject *RemoveLocationsFromQueue(CPassPlanner *self, PyObject *to_remove, int flag);
PyObject *FlushQueue(CPassPlanner *self, int flag);
PyObject *CB_DoIdleAnalysis(CPassPlanner *self, int flag);
PyObject *GetAnalysis(CPassPlanner *self, PyObject *loc, PyObject *create, int flag);
int CheckWholeFiles(CPassPlanner *self, double end_time, int flag);
PyObject *DoScans(CPassPlanner *self, double end_time, int flag);
int DoSingleScan(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);
PyObject *GetModtimeDict(CPassPlanner *self, PyObject *loc_seq, int flag);
int DoPrimarySingleScopeScan(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);
int DoPrimaryWholeFileScan(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);
int DoSecondaryWholeFileScan(CPassPlanner *self, PyObject *scan_item, double end_time, int flag);
int DoSecondarySingleScopeScan(CPassPlanner *self, PyObject *loc, PyObject *scope_name, double end_time, int flag);
int CB_UpdateStatus(CPassPlanner *self, int flag);
PyObject *EnsureStatusTimeout(CPassPlanner *self, int flag);
PyObject *ScheduleWriteToDatabaseIdle(CPassPlanner *self, int flag);
PyObject *CB_WriteToDatabase(CPassPlanner *self, int flag);

// Their Python forms, and the Python-only methods.
#define PP_PY_FORMS(X)                                                                                        \
  X(PyQuitting) X(Py_destroy_impl) X(PySuspendIdleScans) X(PyResumeIdleScans) X(PyGetStatus)                  \
  X(Py_CB_ActiveEditLinenoChanged) X(Py_CB_NeedsScanAdded) X(PyAddNeedsScanSetToQueues) X(PyTryToScanDictNow) \
  X(PyTryToScanNow) X(Py_TryToScanInstanceScopeNow) X(PyBuildInstanceScopeNoScanning) X(Py_QueueBasicModules) \
  X(PyQueuesEmpty) X(PyAddParseablesToQueue) X(Py_CanSendToHelperProcess) X(PyAddPairsToPrimaryQueue)         \
  X(PyAddPairsToSecondaryQueue) X(Py_CB_QueueLocationsAdded) X(Py_ScheduleIdle) X(Py_CancelIdle)              \
  X(PyLocationInPrimaryScanQueue) X(PyLocationInSecondaryScanQueue) X(PyLocationInScanQueues)                  \
  X(PyRemoveLocationsFromQueue) X(PyFlushQueue) X(Py_CB_DoIdleAnalysis) X(Py__GetAnalysis)                    \
  X(Py__CheckWholeFiles) X(Py__DoScans) X(Py_DoSingleScan) X(Py__GetModtimeDict)                              \
  X(Py__DoPrimarySingleScopeScan) X(Py__DoPrimaryWholeFileScan) X(Py__DoSecondaryWholeFileScan)               \
  X(Py__DoSecondarySingleScopeScan) X(Py_CB_UpdateStatus) X(Py__EnsureStatusTimeout)                          \
  X(Py_ScheduleWriteToDatabaseIdle) X(Py_CB_WriteToDatabase) X(Py_UpdateForHelperProcess)                     \
  X(PyClearLastScanInfo) X(Py_WaitForScannerToBeReady) X(Py__GetModtimes) X(Py__AddImportEquivsToQueue)
#define PP_DECLARE_PY_FORM_(fn) PyObject *fn(PP_PSIG);
PP_PY_FORMS(PP_DECLARE_PY_FORM_)
#undef PP_DECLARE_PY_FORM_

// Argument parsing of the Python forms.
#define PP_PARSE(fname, nreq, nmax, ...)                                    \
  static const char *const kw_[] = {__VA_ARGS__, nullptr};                  \
  PyObject *a[(nmax) > 0 ? (nmax) : 1] = {};                                \
  if (tvb::ParseArgs(fname, args, nargs, kwnames, kw_, nreq, nmax, a) < 0) \
    return nullptr;
#define PP_NOPARSE(fname) \
  if (tvb::NoArgs(fname, nargs, kwnames) < 0) return nullptr;

}  // namespace passplanner
