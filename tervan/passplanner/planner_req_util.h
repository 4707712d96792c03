// Helpers of the planner's request, scan and hand-off operations
// (planner_requests.cpp, planner_instance.cpp, planner_scanruns.cpp,
// planner_handoff.cpp): their interned texts and small call helpers.
#pragma once

#include "tervan/passplanner/planner.h"

namespace passplanner {
namespace req {

#define PP_REQ_STRINGS(X)                                                                \
  X(fPrimaryScanName, "fPrimaryScanName")                                                \
  X(fDerivedScanName, "fDerivedScanName")                                                \
  X(DoesCacheBufferExist, "DoesCacheBufferExist")                                        \
  X(FilterNeedsScan, "FilterNeedsScan")                                                  \
  X(fLocCache, "fLocCache")                                                              \
  X(WantDerivedInfo, "WantDerivedInfo")                                                  \
  X(fLocation, "fLocation")                                                              \
  X(FindScopeContainingLine, "FindScopeContainingLine")                                  \
  X(loc, "loc")                                                                          \
  X(scope_name, "scope_name")                                                            \
  X(scan_name, "scan_name")                                                              \
  X(priority, "priority")                                                                \
  X(star, "*")                                                                           \
  X(CSingleScopePrimaryScanner, "CSingleScopePrimaryScanner")                            \
  X(CSingleScopeSecondaryScanner, "CSingleScopeSecondaryScanner")                        \
  X(CWholeFileSecondaryScanner, "CWholeFileSecondaryScanner")                            \
  X(CreateClassInstInfo, "CreateClassInstInfo")                                          \
  X(incomplete_scope_set, "incomplete_scope_set")                                        \
  X(log, "log")                                                                          \
  X(Scan, "Scan")                                                                        \
  X(fFileDoesntExist, "fFileDoesntExist")                                                \
  X(SaveToInfoCache, "SaveToInfoCache")                                                  \
  X(destroy, "destroy")                                                                  \
  X(fInfo, "fInfo")                                                                      \
  X(type_equivs, "type_equivs")                                                          \
  X(fScopeDef, "fScopeDef")                                                              \
  X(fContainingClassDef, "fContainingClassDef")                                          \
  X(fType, "fType")                                                                      \
  X(kClassDef, "kClassDef")                                                              \
  X(GetParentDir, "GetParentDir")                                                        \
  X(UpdateFromCache, "UpdateFromCache")                                                  \
  X(AddImportEquivsToQueue, "_CPassPlanner__AddImportEquivsToQueue")                     \
  X(WaitForScannerToBeReady, "_WaitForScannerToBeReady")                                 \
  X(AddPairsToPrimaryQueue, "AddPairsToPrimaryQueue")                                    \
  X(ClearLastScanInfo, "ClearLastScanInfo")                                              \
  X(NewContext, "NewContext")                                                            \
  X(GetBlockFact, "GetBlockFact")                                                        \
  X(OutOfTime, "OutOfTime")                                                              \
  X(GetSingletons, "GetSingletons")                                                      \
  X(fAnalysisMgr, "fAnalysisMgr")                                                        \
  X(does_not_exist, "does_not_exist")                                                    \
  X(get, "get")                                                                          \
  X(items, "items")                                                                      \
  X(values, "values")                                                                    \
  X(disk_mtime, "disk_mtime")                                                            \
  X(fPyConfig, "fPyConfig")                                                              \
  X(python_path_locs, "python_path_locs")                                                \
  X(idle_remove, "idle_remove")                                                          \
  X(end, "end")                                                                          \
  X(fHelperProcessProxy, "fHelperProcessProxy")                                          \
  X(_fHelperProcessSupport, "_fHelperProcessSupport")                                    \
  X(fHelperCallbackObj, "fHelperCallbackObj")                                            \
  X(CLocalFileLocation, "CLocalFileLocation")                                            \
  X(fScanName, "fScanName")                                                              \
  X(fPriority, "fPriority")                                                              \
  X(fOrderedDict, "fOrderedDict")                                                        \
  X(iteritems, "iteritems")                                                              \
  X(NoObjCallback, "NoObjCallback")                                                      \
  X(class_connect_while_alive, "class_connect_while_alive")                              \
  X(scan_queue_locs_added, "scan-queue-locs-added")                                      \
  X(scan_queue_locs_removed, "scan-queue-locs-removed")                                  \
  X(starting_primary_scope, "starting primary scope scan: scope=%r, file=%r")            \
  X(finished_primary_scope, "finished primary scope scan: scope=%r, file=%r, changed=%s") \
  X(starting_secondary_whole, "Starting secondary whole file scan: %r")                  \
  X(finished_secondary_whole, "Finished secondary whole file scan: %r")                  \
  X(fNeedsScan, "fNeedsScan")

#define PP_REQ_STRING_VAR_(name, text) inline PyObject *s_##name = nullptr;
PP_REQ_STRINGS(PP_REQ_STRING_VAR_)
#undef PP_REQ_STRING_VAR_

// The texts above, interned on first use; 0, or -1 with the exception set.
inline int InitStrings() {
  static bool done = false;
  if (done) return 0;
#define PP_REQ_STRING_INIT_(name, text) \
  if (!s_##name && !(s_##name = tvb::InternStatic(text))) return -1;
  PP_REQ_STRINGS(PP_REQ_STRING_INIT_)
#undef PP_REQ_STRING_INIT_
  done = true;
  return 0;
}

#define R(name) (::passplanner::req::s_##name)

// Runs InitStrings and CheckConstructed; -1 with the exception set.
inline int Enter(CPassPlanner *self) {
  if (InitStrings() < 0) return -1;
  return CheckConstructed(self);
}

inline CPassPlanner_vtab *Vt(CPassPlanner *self) { return reinterpret_cast<CPassPlanner_vtab *>(self->base.vtab); }

// fLog(text, args...): written only while the log has an output file.
int LogN(CPassPlanner *self, PyObject *text, std::initializer_list<PyObject *> args);

// Unpacks an iterable into exactly n items (new references), with Python's
// messages for a failed unpacking. 0, or -1 with the exception set.
int Unpack(PyObject *seq, PyObject **out, Py_ssize_t n);

// fAnaMgr.<name> (new reference).
PyObject *MgrAttr(CPassPlanner *self, PyObject *name);

// A new list of one pair (a, b).
PyObject *OnePairList(PyObject *a, PyObject *b);

// Field of a scan item by index (0 loc, 1 scope_name, 2 scan_name,
// 3 priority): read in place from a CScanItem, by attribute otherwise. New
// reference.
PyObject *ItemField(PyObject *item, int index);

// The planner's scan queue calls.
int RemoveTriple(CPassPlanner *self, PyObject *loc, PyObject *scope_name, PyObject *scan_name, PyObject *priority,
                 bool pass_priority);

// Calls obj.Scan(end_time): through the scanner table for a CScanner, by
// attribute otherwise. New reference.
PyObject *ScanOnce(PyObject *scanner, PyObject *end_time_obj, double end_time);

// scanner.destroy(), keeping an exception that is already set (a failing
// destroy then is reported as unraisable). 0, or -1 when destroy failed and
// no exception was set before.
int DestroyScanner(PyObject *scanner);

// Whether bytes (or another object with startswith) starts with one of the
// given prefixes. 1/0, -1 with the exception set.
int StartsWithAny(PyObject *text, std::initializer_list<PyObject *> prefixes);

// A CBlockFact record of the info cache's native table.
inline blockfact::CInfoCache_vtab *ICVt(PyObject *ic) {
  return reinterpret_cast<blockfact::CInfoCache_vtab *>(reinterpret_cast<destroyable::CDestroyable *>(ic)->vtab);
}
// _fInfoCache, checked to be an info cache (new reference).
PyObject *InfoCacheOf(CPassPlanner *self);
// info_cache.GetBlockFact(loc, scope_name) through its table, defaults.
PyObject *ICGetBlockFact(PyObject *ic, PyObject *loc, PyObject *scope_name);
// info_cache.AddBlockFact(record) through its table, defaults; 1/0, -1.
int ICAddBlockFact(PyObject *ic, PyObject *record);

}  // namespace req
}  // namespace passplanner
