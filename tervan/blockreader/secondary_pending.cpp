// Operations of the secondary scanner of one scope that are not built yet:
// each raises NotImplementedError naming the method. An operation moves to
// its own source when it is built.
#include "tervan/blockreader/secondary_internal.h"

namespace blockreader::impl {
namespace {

int NotBuilt(const char *name, int) {
  PyErr_Format(PyExc_NotImplementedError, "CSingleScopeSecondaryScanner.%s", name);
  return -1;
}
PyObject *NotBuilt(const char *name, std::nullptr_t) {
  PyErr_Format(PyExc_NotImplementedError, "CSingleScopeSecondaryScanner.%s", name);
  return nullptr;
}

}  // namespace

int AddDerivedFor(SS *, PyObject * /*loc*/) { return NotBuilt("_AddDerivedFor", -1); }

PyObject *AddMethodToResolved(SS *, PyObject * /*loc*/, PyObject * /*scope_name*/, PyObject * /*method_name*/,
                              PyObject * /*resolved*/, PyObject * /*ctx*/) {
  return NotBuilt("_AddMethodToResolved", nullptr);
}

PyObject *GetCallables(SS *, PyObject * /*fully_scoped*/, PyObject * /*ctx*/) {
  return NotBuilt("_GetCallables", nullptr);
}

PyObject *DerivedInfo(SS *, PyObject * /*for_scope*/, PyObject * /*ctx*/) {
  return NotBuilt("_CSingleScopeSecondaryScanner__DerivedInfo", nullptr);
}

PyObject *FindNamedTupleClassName(SS *, PyObject * /*hint_info*/) {
  return NotBuilt("_FindNamedTupleClassName", nullptr);
}

int ScanForSetAttr(SS *, PyObject * /*name*/, PyObject * /*set_ibytes*/, PyObject * /*parent_ctx*/) {
  return NotBuilt("_ScanForSetAttr", -1);
}

PyObject *AddDerivedInfoForName(SS *, PyObject * /*derived*/, int /*inst*/, PyObject * /*name*/,
                                PyObject * /*ibytes*/) {
  return NotBuilt("_AddDerivedInfoForName", nullptr);
}

PyObject *ResolveInThisScope(SS *, PyObject * /*expr_text*/, int /*reduce_resolved*/, PyObject * /*ctx*/) {
  return NotBuilt("_ResolveInThisScope", nullptr);
}

int ScanSubscriptTarget(SS *, PyObject * /*name*/, PyObject * /*compound_ibytes*/, PyObject * /*parent_ctx*/) {
  return NotBuilt("_ScanSubscriptTarget", -1);
}

int MethodWithTypeVariable(SS *, PyObject * /*single_method*/, PyObject * /*ctx*/) {
  return NotBuilt("_MethodWithTypeVariable", -1);
}

PyObject *GetInfoBytesForResolvedArgText(SS *, PyObject * /*arg_text*/, PyObject * /*ctx*/) {
  return NotBuilt("_GetInfoBytesForResolvedArgText", nullptr);
}

PyObject *GetInfoBytesForReducedResolved(SS *, PyObject * /*resolved*/) {
  return NotBuilt("_GetInfoBytesForReducedResolved", nullptr);
}

PyObject *GetArgInfoBytesList(SS *, PyObject * /*called_ibytes*/, PyObject * /*ctx*/) {
  return NotBuilt("_GetArgInfoBytesList", nullptr);
}

PyObject *ScanCalledNameForArgsUsed(SS *, PyObject * /*callable_resolved*/, PyObject * /*arg_text_list*/,
                                    PyObject * /*ctx*/) {
  return NotBuilt("_ScanCalledNameForArgsUsed", nullptr);
}

PyObject *AddInfoForUsedArgs(SS *, PyObject * /*derived_list*/, PyObject * /*arg_ibytes_list*/, PyObject * /*ctx*/) {
  return NotBuilt("_AddInfoForUsedArgs", nullptr);
}

int ScanCalledName(SS *, PyObject * /*name*/, PyObject * /*called_ibytes*/, PyObject * /*parent_ctx*/) {
  return NotBuilt("_ScanCalledName", -1);
}

PyObject *GetTypevarMethodList(SS *, PyObject * /*resolved*/, PyObject * /*ctx*/) {
  return NotBuilt("_GetTypevarMethodList", nullptr);
}

int AddInfoForSpecializedGenerics(SS *, PyObject * /*name*/, PyObject * /*callable_resolved*/,
                                  PyObject * /*arg_ibytes_list*/, PyObject * /*ctx*/) {
  return NotBuilt("_AddInfoForSpecializedGenerics", -1);
}

PyObject *GetDerivedListForCallables(SS *, PyObject * /*resolved*/, PyObject * /*ctx*/) {
  return NotBuilt("_GetDerivedListForCallables", nullptr);
}

int ProcessSingleCalledTypevarMethod(SS *, PyObject * /*obj_name*/, PyObject * /*obj_cls_details*/,
                                     PyObject * /*single_method*/, PyObject * /*arg_ibytes_list*/, PyObject * /*ctx*/) {
  return NotBuilt("_ProcessSingleCalledTypevarMethod", -1);
}

PyObject *OneArgMatches(SS *, PyObject * /*callable_single*/, PyObject * /*arg_def*/, PyObject * /*value_resolved*/,
                        PyObject * /*ctx*/) {
  return NotBuilt("_OneArgMatches", nullptr);
}

PyObject *GetHintFromResolved(SS *, PyObject * /*resolved*/) { return NotBuilt("_GetHintFromResolved", nullptr); }

PyObject *PrefixInfoBytes(SS *, PyObject * /*ibytes*/, PyObject * /*derived*/) {
  return NotBuilt("_PrefixInfoBytes", nullptr);
}

PyObject *AddInfoForGlobal(SS *, PyObject * /*name*/, PyObject * /*ctx*/) {
  return NotBuilt("_AddInfoForGlobal", nullptr);
}

PyObject *AddInfoForNonlocal(SS *, PyObject * /*name*/, PyObject * /*ctx*/) {
  return NotBuilt("_AddInfoForNonlocal", nullptr);
}

}  // namespace blockreader::impl
