// Private declarations of the secondary scanners of tervan.blockreader.
//
// The native method table of CSingleScopeSecondaryScanner (slots 5-31) is
// filled by secondary_table.cpp with entries that honour a Python subclass's
// override of the method (dispatch flag 0) and otherwise call the operations
// declared below. The operations take unchecked objects (Python callers pass
// whatever they like): each checks the types it relies on and raises
// TypeError. Flag results are 1 / 0, or -1 with an exception set; object
// results are new references, or null with an exception set.
#pragma once

#include "tervan/blockreader/br_internal.h"

namespace blockreader::impl {

using SS = CSingleScopeSecondaryScanner;
using Shared = _CSharedObjectsForSecondaryScanners;

// The class's native method table as the instance holds it.
inline CSingleScopeSecondaryScannerVtab *VT(SS *s) {
  return reinterpret_cast<CSingleScopeSecondaryScannerVtab *>(s->base.base.base.vtab);
}
// The bundle of a scanner (never null once constructed; checked by callers
// that may see a scanner made without its constructor).
inline Shared *SharedOf(SS *s) { return reinterpret_cast<Shared *>(s->_fSharedObjects); }
// The scanner's bundle, or null with TypeError when the scanner was not
// constructed.
Shared *SharedChecked(SS *s);

// Table set-up: the Python methods and slots 3 and 5-31 of the secondary
// scanner of one scope; the constructor; the bundle's constructor; the
// whole-file scanner. Run after InitScannerTypes, before the classes are
// readied.
int InitSecondaryTypes();
int InitSecondaryTable();  // secondary_table.cpp
extern PyMethodDef kSingleSecondaryMethods[];
// Module functions restoring pickled bundles and secondary scanners.
extern PyMethodDef kSecondaryRestoreFunctions[];
// Native Scan of the secondary scanner of one scope (slot 3, no dispatch).
PyObject *SingleSecondaryScan(SS *self, double end_time);

// Operations of slots 5-31, in slot order.
PyObject *ExpandInfoPairList(SS *self, PyObject *item_list);  // 5
int AddDerivedFor(SS *self, PyObject *loc);                   // 6
PyObject *AddMethodToResolved(SS *self, PyObject *loc, PyObject *scope_name, PyObject *method_name, PyObject *resolved,
                              PyObject *ctx);                                                              // 7
PyObject *GetCallables(SS *self, PyObject *fully_scoped, PyObject *ctx);                                   // 8
PyObject *DerivedInfo(SS *self, PyObject *for_scope, PyObject *ctx);                                       // 9
PyObject *FindNamedTupleClassName(SS *self, PyObject *hint_info);                                          // 10
int ScanForSetAttr(SS *self, PyObject *name, PyObject *set_ibytes, PyObject *parent_ctx);                  // 11
PyObject *AddDerivedInfoForName(SS *self, PyObject *derived, int inst, PyObject *name, PyObject *ibytes);  // 12
PyObject *ResolveInThisScope(SS *self, PyObject *expr_text, int reduce_resolved, PyObject *ctx);           // 13
int ScanSubscriptTarget(SS *self, PyObject *name, PyObject *compound_ibytes, PyObject *parent_ctx);        // 14
int MethodWithTypeVariable(SS *self, PyObject *single_method, PyObject *ctx);                              // 15
PyObject *GetInfoBytesForResolvedArgText(SS *self, PyObject *arg_text, PyObject *ctx);                     // 16
PyObject *GetInfoBytesForReducedResolved(SS *self, PyObject *resolved);                                    // 17
PyObject *GetArgInfoBytesList(SS *self, PyObject *called_ibytes, PyObject *ctx);                           // 18
PyObject *ScanCalledNameForArgsUsed(SS *self, PyObject *callable_resolved, PyObject *arg_text_list,
                                    PyObject *ctx);                                                        // 19
PyObject *AddInfoForUsedArgs(SS *self, PyObject *derived_list, PyObject *arg_ibytes_list, PyObject *ctx);  // 20
int ScanCalledName(SS *self, PyObject *name, PyObject *called_ibytes, PyObject *parent_ctx);               // 21
PyObject *GetTypevarMethodList(SS *self, PyObject *resolved, PyObject *ctx);                               // 22
int AddInfoForSpecializedGenerics(SS *self, PyObject *name, PyObject *callable_resolved, PyObject *arg_ibytes_list,
                                  PyObject *ctx);                                   // 23
PyObject *GetDerivedListForCallables(SS *self, PyObject *resolved, PyObject *ctx);  // 24
int ProcessSingleCalledTypevarMethod(SS *self, PyObject *obj_name, PyObject *obj_cls_details, PyObject *single_method,
                                     PyObject *arg_ibytes_list, PyObject *ctx);  // 25
PyObject *OneArgMatches(SS *self, PyObject *callable_single, PyObject *arg_def, PyObject *value_resolved,
                        PyObject *ctx);                                    // 26
PyObject *GetHintFromResolved(SS *self, PyObject *resolved);               // 27
PyObject *PrefixInfoBytes(SS *self, PyObject *ibytes, PyObject *derived);  // 28
PyObject *AddInfoForGlobal(SS *self, PyObject *name, PyObject *ctx);       // 29
PyObject *AddInfoForNonlocal(SS *self, PyObject *name, PyObject *ctx);     // 30
PyObject *SaveDerivedInfoDict(SS *self);                                   // 31

}  // namespace blockreader::impl
