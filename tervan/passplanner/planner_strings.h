// Interned texts of the planner's sources: S(name) is the text of row `name`.
// Add a row here to use a new text anywhere in planner*.cpp.
#pragma once

#include "tervan/binding/tvbind.h"

namespace passplanner {

// Each row pairs an identifier with a text, and the macro is expanded twice below, with a
// different X each time: once to declare a variable per row and once to fill it. The two are
// separate because a text such as "scan-status-update" or ".py" is no C++ identifier, so its row
// is called scan_status_update or dot_py. Row names must be unique, as two rows of one name would
// define the same variable twice. Rows are joined by trailing backslashes: a row added after the
// last one needs a backslash on the row before it, and a // comment inside the list would swallow
// the rows that follow.
#define PP_STRINGS(X)                                                                                         \
  X(NoArgCallback, "NoArgCallback")                                                                           \
  X(NoObjCallback, "NoObjCallback")                                                                           \
  X(GetSingletons, "GetSingletons")                                                                           \
  X(scheduled, "scheduled")                                                                                   \
  X(end, "end")                                                                                               \
  X(scan_status_update, "scan-status-update")                                                                 \
  X(modtimes_updated, "modtimes-updated")                                                                     \
  X(fInfoCache, "fInfoCache")                                                                                 \
  X(fDeduceCore, "fDeduceCore")                                                                               \
  X(fPrefMgr, "fPrefMgr")                                                                                     \
  X(fCacheMgr, "fCacheMgr")                                                                                   \
  X(fAnalysisMgr, "fAnalysisMgr")                                                                             \
  X(fFileAttribMgr, "fFileAttribMgr")                                                                         \
  X(fLocationDataCache, "fLocationDataCache")                                                                 \
  X(_CB_QueueLocationsAdded, "_CB_QueueLocationsAdded")                                                       \
  X(_CB_DoIdleAnalysis, "_CB_DoIdleAnalysis")                                                                 \
  X(_ScheduleIdle, "_ScheduleIdle")                                                                           \
  X(_CB_UpdateStatus, "_CB_UpdateStatus")                                                                     \
  X(_CB_WriteToDatabase, "_CB_WriteToDatabase")                                                               \
  X(connect_while_alive, "connect_while_alive")                                                               \
  X(disconnect, "disconnect")                                                                                 \
  X(locations_added, "locations-added")                                                                       \
  X(IdleAnalysis, "IdleAnalysis")                                                                             \
  X(suspend, "suspend")                                                                                       \
  X(unsuspend, "unsuspend")                                                                                   \
  X(fAnalysisFactory, "fAnalysisFactory")                                                                     \
  X(_fModFileCache, "_fModFileCache")                                                                         \
  X(CTervanAnalysis, "CTervanAnalysis")                                                                       \
  X(class_connect_while_alive, "class_connect_while_alive")                                                   \
  X(modified, "modified")                                                                                     \
  X(fSavableMgr, "fSavableMgr")                                                                               \
  X(connect, "connect")                                                                                       \
  X(external_files_changed, "external-files-changed")                                                         \
  X(CGlyphStash, "CGlyphStash")                                                                               \
  X(text_modified, "text-modified")                                                                           \
  X(_CB_ActiveEditLinenoChanged, "_CB_ActiveEditLinenoChanged")                                               \
  X(active_edit_lineno_changed, "active-edit-lineno-changed")                                                 \
  X(kAvailRemoteSupport, "kAvailRemoteSupport")                                                               \
  X(CRemoteServerManager, "CRemoteServerManager")                                                             \
  X(CContainerInspectorManager, "CContainerInspectorManager")                                                 \
  X(server_stopped, "server-stopped")                                                                         \
  X(_CB_NeedsScanAdded, "_CB_NeedsScanAdded")                                                                 \
  X(needs_scan_added, "needs-scan-added")                                                                     \
  X(import_resolution_changed, "import-resolution-changed")                                                   \
  X(scan_state_changed, "scan-state-changed")                                                                 \
  X(fPyConfig, "fPyConfig")                                                                                   \
  X(python_path_locs, "python_path_locs")                                                                     \
  X(idle_add, "idle_add")                                                                                     \
  X(idle_remove, "idle_remove")                                                                               \
  X(idle_add_while_alive, "idle_add_while_alive")                                                             \
  X(timeout_add_while_alive, "timeout_add_while_alive")                                                       \
  X(timeout_remove, "timeout_remove")                                                                         \
  X(priority, "priority")                                                                                     \
  X(ReportCurrentException, "ReportCurrentException")                                                         \
  X(__file__, "__file__")                                                                                     \
  X(PrintScanQueues, "PrintScanQueues")                                                                       \
  X(fOrderedDict, "fOrderedDict")                                                                             \
  X(fScanName, "fScanName")                                                                                   \
  X(fPriority, "fPriority")                                                                                   \
  X(WriteToDatabase, "WriteToDatabase")                                                                       \
  X(fPrimaryScanName, "fPrimaryScanName")                                                                     \
  X(fDerivedScanName, "fDerivedScanName")                                                                     \
  X(fHelperProcessProxy, "fHelperProcessProxy")                                                               \
  X(AddPairsToPrimaryQueue, "AddPairsToPrimaryQueue")                                                         \
  X(FlushQueue, "FlushQueue")                                                                                 \
  X(callback, "callback")                                                                                     \
  X(fLocCache, "fLocCache")                                                                                   \
  X(WantDerivedInfo, "WantDerivedInfo")                                                                       \
  X(GetBuiltinLoc, "GetBuiltinLoc")                                                                           \
  X(GetMultipleProbableMimeTypes, "GetMultipleProbableMimeTypes")                                             \
  X(kAnalyzableMimeTypes, "kAnalyzableMimeTypes")                                                             \
  X(_ClearEOLBlindCacheAndScans, "_ClearEOLBlindCacheAndScans")                                               \
  X(DoesCacheBufferExist, "DoesCacheBufferExist")                                                             \
  X(IsModified, "IsModified")                                                                                 \
  X(_GetLastKnownModTime, "_GetLastKnownModTime")                                                             \
  X(GetDiskMTime, "GetDiskMTime")                                                                             \
  X(GetAnalysis, "GetAnalysis")                                                                               \
  X(_WaitForInspectMultiple, "_WaitForInspectMultiple")                                                       \
  X(fUrl, "fUrl")                                                                                             \
  X(IsPythonSource, "IsPythonSource")                                                                         \
  X(GetParentDir, "GetParentDir")                                                                             \
  X(Trim, "Trim")                                                                                             \
  X(FinishedWithScans, "FinishedWithScans")                                                                   \
  X(GetScansDoneForMultipleFiles, "GetScansDoneForMultipleFiles")                                             \
  X(GetAllImports, "GetAllImports")                                                                           \
  X(FindBuiltinMod, "FindBuiltinMod")                                                                         \
  X(fLocalName, "fLocalName")                                                                                 \
  X(GetAllLocsForName, "GetAllLocsForName")                                                                   \
  X(GetTypingLocations, "GetTypingLocations")                                                                 \
  X(_FindPrimaryLocsForNames, "_FindPrimaryLocsForNames")                                                     \
  X(GetSecondaryLocations, "GetSecondaryLocations")                                                           \
  X(IsReady, "IsReady")                                                                                       \
  X(CWholeFilePrimaryScanner, "CWholeFilePrimaryScanner")                                                     \
  X(incomplete_scope_set, "incomplete_scope_set")                                                             \
  X(log, "log")                                                                                               \
  X(destroy, "destroy")                                                                                       \
  X(get, "get")                                                                                               \
  X(Checking_whole_files, "Checking whole files: %r")                                                         \
  X(scans_done_dict, "__CheckWholeFiles scans_done_dict: %r")                                                 \
  X(Out_of_time, "Out of time after whole file check")                                                        \
  X(No_first_scan_item, "No first scan item")                                                                 \
  X(loc_is_None, "loc is None in scan_item")                                                                  \
  X(Skipping_scan, "Skipping scan because last scan is too recent: %r")                                       \
  X(Removing_scan, "Removing scan because not python: %r")                                                    \
  X(Starting_primary_whole, "Starting primary whole file scan: %r")                                           \
  X(Finished_primary_whole, "Finished primary whole file scan: %r")                                           \
  X(Changed_during_whole, "File changed during its primary whole file scan, scanned again: %r")              \
  X(GetMatchedDiskMTime, "GetMatchedDiskMTime")                                                               \
  X(Entering_idle, "Entering _CB_DoIdleAnalysis()")                                                           \
  X(Returning_quitting, "Returning False from _CB_DoIdleAnalysis because Vorn in quitting")                   \
  X(Returning_empty,                                                                                          \
    "Returning False from _CB_DoIdleAnalysis() because scan queue is empty (not including waiting)")          \
  X(Returning_true, "Returning True from _CB_DoIdleAnalysis() because scan queue is not empty")               \
  X(Exception_raised, "Exception raised in _CB_DoIdleAnalysis(); implicitly returning None")                  \
  X(dot_py, ".py")                                                                                            \
  X(dot_pi, ".pi")                                                                                            \
  X(dot_pyi, ".pyi")                                                                                          \
  X(dot_so, ".so")                                                                                            \
  X(dot_pyd, ".pyd")                                                                                          \
  X(star, "*")                                                                                                \
  X(endswith, "endswith")                                                                                     \
  X(namedtuple, "namedtuple")                                                                                 \
  X(loc, "loc")                                                                                               \
  X(scope_name, "scope_name")                                                                                 \
  X(scan_name, "scan_name")                                                                                   \
  X(Scan, "Scan")                                                                                             \
  X(write, "write")                                                                                           \
  X(_CPassPlanner__AddImportEquivsToQueue, "_CPassPlanner__AddImportEquivsToQueue")

// Turns a row into a null pointer variable; the text argument is not used here. The prefix is
// pasted directly onto the row name, so dot_py becomes s_dot_py, while a name with its own leading
// underscore keeps it: _ScheduleIdle becomes s__ScheduleIdle and __file__ becomes s___file__.
// Because the variables are inline, the sources that include this header share one pointer per
// row, and a single run of InitPlannerStringTable fills it for them all. A plain static variable
// would give each source its own copy, which would stay null wherever the table was not filled.
#define PP_STRING_VAR_(name, text) inline PyObject *s_##name = nullptr;
// Declares the variables that S(name) reads. They start out null and S does not test for that, so
// InitPlannerStringTable must have returned 0 before a planner function hands one to the Python
// API. A misspelt name in S fails to compile, since no such variable exists, whereas a misspelt
// text is found at run time at the earliest. The last row spells a method as Python mangles it: a
// name with two leading underscores inside class CPassPlanner is stored with _CPassPlanner in
// front, and a lookup from C has to use that stored form.
PP_STRINGS(PP_STRING_VAR_)
#undef PP_STRING_VAR_

#define S(name) (::passplanner::s_##name)

inline int InitPlannerStringTable() {
// Fills one row and leaves the function with -1 when its text cannot be made. A pointer that is
// already set is skipped, which makes a second call cheap and lets a call after a failure carry on
// where the first one stopped: if the tenth row failed, the nine before it are kept and the next
// call begins its work at the tenth. Since the macro contains a return statement, it can be
// expanded only in a function that returns int. The variables keep their references; nothing here
// releases them.
#define PP_STRING_INIT_(name, text) \
  if (!s_##name && !(s_##name = tvb::InternStatic(text))) return -1;
  // Expands to one if statement per row, in table order, so the first failure ends the function
  // and leaves the later rows null. A caller that gets -1 must therefore treat the table as
  // unusable, even though some of its texts are present. With the result 0 every variable declared
  // above is set, because a row gets past its statement only with a pointer that is not null. Rows
  // added to PP_STRINGS are covered without a change here.
  PP_STRINGS(PP_STRING_INIT_)
#undef PP_STRING_INIT_
  return 0;
}

}  // namespace passplanner
