// tervan.treeprobe: filling the walker classes' method tables and type
// objects, in the exec step's order (CNodeWalker: walker_type.cpp;
// CDispatchWalker: dispatchwalker.cpp; CTypeHintWalker: hintwalker.cpp).
#include "tervan/treeprobe/tp_parser.h"
#include "tervan/treeprobe/tp_walker.h"

namespace treeprobe {

void FillWalkerTables() {
  FillDispatchWalkerTable();
  FillHintWalkerTable();
}

int InitWalkerTypes() {
  if (InitNodeWalkerType() < 0) return -1;
  return InitDispatchWalkerType() < 0 || InitHintWalkerType() < 0 ? -1 : 0;
}

}  // namespace treeprobe
