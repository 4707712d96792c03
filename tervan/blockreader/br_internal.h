// Private declarations shared by the sources of tervan.blockreader.
#pragma once

#include "host/deducecore/deducecore_api.h"
#include "host/recencymap/recencymap_api.h"
#include "tervan/blockfact/blockfact_api.h"
#include "tervan/blockreader/blockreader_api.h"
#include "tervan/canonicalize/canonicalize_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/deducewalkers/deducewalkers_api.h"
#include "tervan/constfinder/constfinder_api.h"
#include "tervan/deducequirks/deducequirks_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/quickreach/quickreach_api.h"
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/textkit/textkit_api.h"
#include "tervan/treeprobe/analyzer_api.h"
#include "tervan/treeprobe/treeprobe_api.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace blockreader::impl {

using stmtspan::CStmtSpan;

// What _CScannerBase's constructor does with its four arguments, for a
// scanner made in place (scanner.cpp); 0, or -1 with an exception set.
int ScannerBaseInit(PyObject *o, PyObject *loc, PyObject *scope_name, PyObject *scan_name, PyObject *log);

// The shared clock's test of the scans' loops (once per span): when the
// clock is the time module's own time(), its reading is taken the way that
// function takes it, without the call and the float; any other clock is
// called as quickreach::OutOfTime calls it. 1 out of time, 0, -1.
inline int ScanOutOfTime(double end_time) {
  // The system clock's reading in seconds never reaches this (its count of
  // nanoseconds is a 64-bit integer: about 9.2e9 seconds at most), so an
  // end time past it (a scan without a limit) needs no reading.
  constexpr double kPastAnyReading = 1e10;
  PyObject *f = quickreach::api.TimeFunc ? *quickreach::api.TimeFunc : nullptr;
  if (f && tvb::IsTimeModuleTime(f)) {
    if (end_time >= kPastAnyReading) return 0;
    return _PyTime_AsSecondsDouble(_PyTime_GetSystemClock()) >= end_time ? 1 : 0;
  }
  return quickreach::OutOfTime(end_time);
}

// What the module binds and keeps (filled by the exec step).
struct Globals {
  PyObject *module = nullptr;      // borrowed: the module outlives its code
  PyObject *moduleDict = nullptr;  // borrowed
  // The published state variables.
  PyObject *kReadyToScan = nullptr;
  PyObject *kWaitingForData = nullptr;
  PyObject *kFinishedScanning = nullptr;
  PyObject *kTimedOut = nullptr;
  PyObject *kScanAbandoned = nullptr;
  // Module-level values of the module body.
  PyObject *kNotFetched = nullptr;
  PyObject *kNotLookedUpSpan = nullptr;
  PyObject *gStackItemFreeList = nullptr;
  // Modules the body imports and whose attributes are read at each call.
  PyObject *singletonMod = nullptr;
  PyObject *utilsMod = nullptr;
  PyObject *blocktextstoreMod = nullptr;
  PyObject *widgetglueMod = nullptr;
  // IsScopeDef as made by the module body: while the module's global still
  // holds it, the test runs natively.
  PyObject *origIsScopeDef = nullptr;
  // Bound from other modules.
  destroyable::Imports d;
  recencymap::Imports rm;
  namefacts::Imports nf;
  blockfact::Imports bf;
  treeprobe::Imports tp;
  canonicalizer::Imports cz;
  deducecore::Imports dc;
  deduceframe::Imports df;
  deducewalkers::Imports dw;
  constfinder::Imports cf;
  deducequirks::Imports dq;
  PyTypeObject *arrayType = nullptr;
  PyTypeObject *nodeConverterType = nullptr;
  PyTypeObject *parserType = nullptr;
  PyTypeObject *pgenAnalyzerType = nullptr;
};
extern Globals g;

// Interned names used at calls.
struct Names {
  PyObject *IsScopeDef, *GetFullNameForScopeDef, *GetSingletons, *fAnalysisMgr, *fInfoCache, *fUrl,
      *fLogicalAnalyzer, *fPyiLogicalAnalyzer, *fPrimaryScanName, *fBlockTextStore, *GetAnalysisForLoc,
      *connect_while_alive, *active_edit_lineno_changed, *fActiveEditLineno, *_CB_ActiveEditLinenoChanged,
      *UpdateFromCache, *fLogicalCache, *_fLogicalList, *_GetScopeDefForFullName, *_IndexForLineno, *fFirstLine,
      *kCacheSize, *destroy, *scan_state_changed, *Scan, *_SetScanState, *GetAnalysis, *Clear, *fStateMsg;
};
extern Names n;

// Classes of this module, in the order they are readied.
extern PyTypeObject CScannerType;
extern PyTypeObject ScopeStackItemType;
extern PyTypeObject CBlockTextStoreType;
extern PyTypeObject PerFileInfoType;
extern PyTypeObject ScannerBaseType;
extern PyTypeObject CSingleScopePrimaryScannerType;
extern PyTypeObject ScopeBodyFinderType;
extern PyTypeObject CWholeFilePrimaryScannerType;
extern PyTypeObject SharedObjectsType;
extern PyTypeObject CSingleScopeSecondaryScannerType;
extern PyTypeObject CWholeFileSecondaryScannerType;

extern CScannerVtab gScannerVtab;
extern _CScopeStackItemVtab gStackItemVtab;
extern CBlockTextStoreVtab gStoreVtab;
extern _CPerFileInfoVtab gPerFileVtab;
extern _CScannerBaseVtab gScannerBaseVtab;
extern CSingleScopePrimaryScannerVtab gSinglePrimaryVtab;
extern _CScopeBodyFinderVtab gFinderVtab;
extern CWholeFilePrimaryScannerVtab gWholePrimaryVtab;
extern CSingleScopeSecondaryScannerVtab gSingleSecondaryVtab;
extern CWholeFileSecondaryScannerVtab gWholeSecondaryVtab;

// Type set-up (each fills its class before it is readied).
int InitScannerTypes();     // CScanner, _CScannerBase and the four scanners
int InitStackItemType();    // _CScopeStackItem
int InitStoreType();        // CBlockTextStore
int InitPerFileType();      // _CPerFileInfo
int InitFinderType();       // _CScopeBodyFinder
int InitSharedObjectsType();

// Module functions (method tables added by the module body in its order).
extern PyMethodDef kStackItemFunctions[];  // _NewStackItem, _DelStackItem
extern PyMethodDef kLateFunctions[];       // FindDecoratorLogicals, IsAsyncDef

// ---------------------------------------------------------------------------
// Helpers

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}
inline PyTypeObject *SpanType() { return stmtspan::api.CStmtSpanType; }
inline bool IsSpan(PyObject *o) { return Py_IS_TYPE(o, SpanType()); }

// Generic handling of a class's own object fields, given by offsets (ending
// with 0): set to None, visit, clear.
void FieldsToNone(PyObject *o, const Py_ssize_t *offsets);
int VisitFields(PyObject *o, const Py_ssize_t *offsets, visitproc visit, void *arg);
void ClearFields(PyObject *o, const Py_ssize_t *offsets);
inline PyObject *&FieldAt(PyObject *o, Py_ssize_t off) {
  return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + off);
}

// IsScopeDef(span) as the module's global finds it: 1, 0, -1.
int IsScopeDef(PyObject *logical);
// The native test: fType equals kClassDef or kFunctionDef.
int IsScopeDefNative(PyObject *logical);
// IsAsyncDef / FindDecoratorLogicals (native forms).
int IsAsyncDef(PyObject *scope_def);
PyObject *FindDecoratorLogicals(Py_ssize_t scope_i, PyObject *logical_list);
// fType of a span equals the line type kComment: 1, 0, -1.
int IsComment(PyObject *logical);
// fIndentLevel of a span (attribute read for foreign objects); -1 with an
// exception set on failure (callers test PyErr_Occurred()).
long IndentOf(PyObject *logical);

// _NewStackItem / _DelStackItem.
PyObject *NewStackItem();
int DelStackItem(PyObject *item);

// Pickling: (restore function, (class, state)) with the module's function
// `restore_name`; steals `state`.
PyObject *Reduce(PyObject *self, const char *restore_name, PyObject *state);
// A restore function's body: cls.__new__(cls) (cls a subclass of `base`),
// then cls.__setstate__(state).
PyObject *Restore(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, const char *fname, PyTypeObject *base);
// The CDestroyable part of an instance made by a restore function.
int InitRestoredBase(PyObject *self);
extern PyMethodDef kRestoreFunctions[];

// GetSingletons() of the host's singleton module.
PyObject *GetSingletons();
// tervan.utils.GetAnalysisForLoc(loc), looked up at each call.
PyObject *GetAnalysisForLoc(PyObject *loc);
// Calls the logger with the state-change line.
int LogStateChange(_CScannerBase *self, PyObject *state);
// The dispatch of a scanner's Scan to a Python subclass's override of the
// native method `native_impl` of `native`: when there is one it is called
// with end_time as a float and *result is what it returned. Returns true
// when the override ran or its lookup failed (*result then null with the
// exception set), false when the native Scan is to run.
bool CallScanOverride(PyObject *self, PyTypeObject *native, void *native_impl, double end_time,
                      PyObject **result);

}  // namespace blockreader::impl
