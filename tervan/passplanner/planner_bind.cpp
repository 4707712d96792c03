// What the planner module binds from the modules below it, beyond what the
// scan queues bind: module by module, classes by layout, then variables and
// functions.
#include "tervan/passplanner/planner.h"
#include "tervan/passplanner/planner_strings.h"
#include "tervan/octetpad/octetpad_api.h"
#include "tervan/stmtspan/stmtspan_api.h"
#include "tervan/deducewalkers/deducewalkers_api.h"
#include "host/quickgrammar/quickgrammar_api.h"
#include "tervan/treeprobe/treeprobe_api.h"
#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/deducequirks/deducequirks_api.h"
#include "tervan/canonicalize/canonicalize_api.h"
#include "tervan/constfinder/constfinder_api.h"
#include "host/deducecore/deducecore_api.h"

namespace passplanner {

namespace {
// These records and type pointers are local to this source and filled by BindPlannerImports below.
// The gBlockfact and gBlockreader records it also fills are declared in planner.h, for the
// planner's other sources.
deducewalkers::Imports gWalkers;
treeprobe::Imports gTreeprobe;
deduceframe::Imports gFrame;
deducequirks::Imports gQuirks;
canonicalizer::Imports gReducer;
constfinder::Imports gConstfinder;
deducecore::Imports gDeduceCore;
PyTypeObject *gArrayType = nullptr;
PyTypeObject *gNodeConverterType = nullptr;
PyTypeObject *gParserType = nullptr;
PyTypeObject *gSuggestMakerType = nullptr;

// A class bound by name; its layout is not read here (the standard library's
// array keeps its own private).
int BindPlain(const char *modname, const char *clsname, size_t size, PyTypeObject **out,
              tvb::SizeCheck check = tvb::SizeCheck::Warn) {
  // A pointer already set is kept, so calling again after a later step failed neither imports the
  // class twice nor overwrites the pointer.
  if (*out) return 0;
  *out = tvb::ImportType(modname, clsname, size, check);
  return *out ? 0 : -1;
}
}  // namespace

// Binds in a fixed order and returns -1 at the first step that fails. Bindings made before that
// step stay in place; nothing here undoes them.
int BindPlannerImports() {
  if (InitPlannerStringTable() < 0) return -1;
  if (octetpad::BindOctetpad() < 0) return -1;
  if (quickreach::BindQuickreach() < 0) return -1;
  if (blockfact::Bind(&gBlockfact) < 0) return -1;
  if (deducewalkers::Bind(&gWalkers) < 0) return -1;
  // sizeof(PyObject) is only a nominal size, since a real array object is larger; Ignore goes with
  // it because the default check would compare against the wrong figure.
  if (BindPlain("array", "array", sizeof(PyObject), &gArrayType, tvb::SizeCheck::Ignore) < 0) return -1;
  // These two pass the sizes of their declared structs, so the default Warn check applies. Parser
  // is not tried when NodeConverter fails.
  if (BindPlain(quickgrammar::kModuleName, "NodeConverter", sizeof(quickgrammar::NodeConverter),
                &gNodeConverterType) < 0 ||
      BindPlain(quickgrammar::kModuleName, "Parser", sizeof(quickgrammar::Parser), &gParserType) < 0)
    return -1;
  if (stmtspan::BindStmtspan() < 0) return -1;
  if (treeprobe::Bind(&gTreeprobe) < 0) return -1;
  if (deduceframe::Bind(&gFrame) < 0) return -1;
  if (deducequirks::Bind(&gQuirks) < 0) return -1;
  // The same set-once guard as in BindPlain, written out, again with a nominal size and Ignore.
  if (!gSuggestMakerType) {
    gSuggestMakerType = tvb::ImportType("tervan.suggestmaker", "CSuggestMaker", sizeof(PyObject),
                                        tvb::SizeCheck::Ignore);
    if (!gSuggestMakerType) return -1;
  }
  if (canonicalizer::Bind(&gReducer) < 0) return -1;
  if (constfinder::Bind(&gConstfinder) < 0) return -1;
  if (deducecore::Bind(&gDeduceCore) < 0) return -1;
  if (blockreader::Bind(&gBlockreader) < 0) return -1;
  return 0;
}

}  // namespace passplanner
