// Module-internal declarations of tervan.passplanner.
#pragma once

#include "tervan/passplanner/passplanner_api.h"
#include "tervan/namefacts/namefacts_api.h"
#include "tervan/textkit/textkit_api.h"

namespace passplanner {

// The module object while it is initialised (borrowed; the guard of the
// exec step), null before and after a failed initialisation.
extern PyObject *gModule;

// What the module binds from the modules below it.
extern destroyable::Imports gDestroyable;
extern recencymap::Imports gRecency;
extern namefacts::Imports gNamefacts;

// Scan priorities (also published as Python integers).
extern Py_ssize_t kTypingModulePriority;
extern Py_ssize_t kInteractivePriority;
extern Py_ssize_t kBackgroundPriority;
// Default batch bound of PopWholeFilesToCheck.
extern Py_ssize_t kMaxWholeFilesPerCheck;
// The default of PopWholeFilesToCheck's max_files, taken when the queue's
// methods are defined.
extern Py_ssize_t gPopWholeFilesDefault;

// The named tuple CScanItem and collections.defaultdict (strong references).
extern PyObject *gScanItemType;
extern PyObject *gDefaultDictType;

extern PyTypeObject SingleScanQueue_Type;
extern PyTypeObject ScanQueue_Type;
extern _CScanQueue_vtab gScanQueueVtab;

// Readies the two queue classes (step 4 of the exec step).
int ReadyQueueClasses(PyObject *module);
// Interned texts of the queue code; 0 or -1.
int InitQueueStrings();

}  // namespace passplanner
