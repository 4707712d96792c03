// Shared declarations of tervan.treeprobe's logical-line analyzer: the layout
// and native method table of CPGenAnalyzer, which the scanners of other
// modules import by layout and call through slot 1.
#pragma once

#include "host/quickgrammar/quickgrammar_api.h"
#include "tervan/binding/tvbind.h"

namespace treeprobe {

struct CPGenAnalyzerObject;

// AnalyzeSingleLogical's optional first_in_def (default false).
struct AnalyzeSingleLogicalOpt {
  int n;
  int first_in_def;
};

struct CPGenAnalyzerVtab {
  // 0: NodeConverter's convert (the grammar parser class replaces it).
  PyObject *(*convert)(quickgrammar::NodeConverter *self, PyObject *first, int type, PyObject *value,
                       PyObject *context, PyObject *children, int skip_dispatch);
  // 1: analyzes one CStmtSpan; None or the exception object describing why it
  //    was not analyzed (new reference); null with an exception set on a
  //    failure of the call itself. skip_dispatch 0 reaches a Python override.
  PyObject *(*AnalyzeSingleLogical)(CPGenAnalyzerObject *self, PyObject *logical, int in_async_def,
                                    int skip_dispatch, const AnalyzeSingleLogicalOpt *opt);
};

// Instances hold nothing but the table pointer (that of NodeConverter).
struct CPGenAnalyzerObject {
  PyObject_HEAD
  CPGenAnalyzerVtab *vtab;
};

}  // namespace treeprobe
