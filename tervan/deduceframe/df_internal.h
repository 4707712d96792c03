// Module-internal declarations of tervan.deduceframe.
#pragma once

#include "tervan/deduceframe/deduceframe_api.h"
#include "tervan/quickreach/quickreach_api.h"

namespace deduceframe {

// Published variables (storage in module.cpp).
extern double kMaxInferenceTime;
extern Py_ssize_t kMaxTriplesToLookFor;
extern PyObject *kLogIndent;
extern PyObject *_gUnusedInferContextImpl;

namespace impl {

extern PyTypeObject CInferContext_Type;
extern PyTypeObject CContextAwareCache_Type;
extern CInferContextVtab gInferContextVtab;
extern CContextAwareCacheVtab gContextAwareCacheVtab;

extern PyObject *gModule;
extern PyObject *gSingletonModule;    // the host's module `singleton`
extern PyObject *gTracebackModule;    // imported on first use
extern PyTypeObject *gFullyScopedNameType;
extern destroyable::Imports gDestroyable;
extern int gDefaultMaxTerms;          // default of max_terms_to_look_for

// The six incomplete reasons (interned str).
extern PyObject *gOutOfTime;
extern PyObject *gRecursiveInference;
extern PyObject *gCannotScan;
extern PyObject *gTooManyTerms;
extern PyObject *gMissingImportStar;
extern PyObject *gUnresolvedBaseClass;

// The shared clock's reading; -1.0 with the exception set on failure. When
// the clock is the time module's own time(), the reading is taken the way
// that function takes it (the same value), without the call and its float.
double ClockNow();

// Class set-up (before readying) and class constants (after binding).
void SetUpInferContextType();
int AddInferContextConstants();
void SetUpContextAwareCacheType();
int BindContextAwareCacheNeeds();

// Writes `text` and a line break to sys.stdout, as print() does (nothing
// when sys.stdout is None). 0, or -1 with an exception set.
int PrintLine(PyObject *text);

}  // namespace impl
}  // namespace deduceframe
