// eventhooks: the debugger's front end on the interpreter's monitoring
// events.  Shared declarations of the module's source units: the module
// state, the instance fields of the four classes, the interpreter entry
// points this module needs beyond the shared API table, and the native
// operations the units call in each other.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dprint.h"
#include "fileops.h"
#include "pyaccess.h"
#include "xpy_c_api.h"

// ---- interpreter structures with a stable layout (3.12 and later) ---------------

struct EhTypeSlot {
  int slot;
  void *pfunc;
};
struct EhTypeSpec {
  const char *name;
  int basicsize;
  int itemsize;
  unsigned int flags;
  EhTypeSlot *slots;
};
struct EhMemberDef {
  const char *name;
  int type;
  Py_ssize_t offset;
  int flags;
  const char *doc;
};

enum {
  kEhTpDealloc = 52,
  kEhTpInit = 60,
  kEhTpMethods = 64,
  kEhTpMembers = 72,
  kEhTpFinalize = 80,
};
enum {
  kEhMemberInt = 1,
  kEhMemberBool = 14,
  kEhMemberObjectEx = 16,
  kEhMemberSsize = 19,
  kEhMemberReadOnly = 1,
};
#define EH_TPFLAGS_BASETYPE (1UL << 10)
#define EH_TPFLAGS_DEFAULT (1UL << 18)
#define EH_METH_CLASS 0x0010
#define EH_METH_FASTCALL 0x0080
#define EH_METH_METHOD 0x0200
#define EH_VECTORCALL_OFFSET ((size_t)1 << (8 * sizeof(size_t) - 1))

typedef PyObject *(*EhFastcallKw)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
typedef PyObject *(*EhMethodFastcallKw)(PyObject *, PyObject *, PyObject *const *, size_t, PyObject *);

// Interpreter functions this module needs beyond the shared table; looked up
// by name when the module loads.
struct EhApi {
  PyObject *(*PyType_GetModuleByDef)(PyObject *, void *);
  int (*PySequence_Contains)(PyObject *, PyObject *);
  PyObject *(*PyObject_Vectorcall)(PyObject *, PyObject *const *, size_t, PyObject *);
  int (*PyUnicode_CompareWithASCIIString)(PyObject *, const char *);
  uint64_t (*PyThreadState_GetID)(PyThreadState *);
  PyObject **PyExc_OverflowError;  // the interpreter's variable
};
extern EhApi gEhApi;
extern void *gEhModuleDef;  // the definition object handed to the interpreter

// ---- module state -----------------------------------------------------------

struct EhState {
  long py_start_event_id, py_return_event_id, py_yield_event_id, py_resume_event_id;
  PyObject *initial_callback_type;
  PyObject *disable;
  PyObject *threading_module;
  FileOps *file_ops;
  DPRecord *dp_data;
  PyObject *per_file_type, *per_code_object_type, *per_thread_type;
  Py_ssize_t code_extra_index;
  PyObject *internal_pathname_dict;
  int save_and_restore_errno;
  long pid;
  PyObject *log, *log_exception;
  Py_tss_t *tss_key;
  PyObject *tstate_dict_key;
};

enum {
  kRegularPathname = 0,
  kFrozenImportLibPathname = 3,
  kPseudoPathname = 4,
  kVornShellPathname = 5,
};

// ---- instance fields (after the object header) -------------------------------

struct InitialCallbackFields {
  PyObject *_mod;
  EhState *_fState;
  long _fEventId;
  PyObject *_fSecondCallback;
  int _fCanReturnDisable;
};

struct PerThreadFields;
struct PyTssData {
  PyObject *per_thread;  // borrowed
  PyThreadState *tstate;
};

struct PerThreadFields {
  PyObject *mod;
  EhState *_fState;
  PyObject *_fCapsule;  // borrowed
  PyObject *fThreadId;
  char fCallSecondCallbackForEveryLine;
  PyObject *fOuterMostFrame;
  PyObject *fStopFrame;
  PyObject *fDontStopLinenoRange;
  PyObject *fReturnFrame;
  PyObject *fStopAtNextLine;
  int fDebugPolicy;
  PyObject *fSuspendLock;
  int fCheckSuspendLock;
  PyObject *fThreadName;
  int fExitingWithException;
  PyObject *fSteppingCodeObjects;
  PyTssData *_fPyTssData;
};

struct PerCodeObjectFields {
  PyObject *fCodeObjectWeakRef;
  PyObject *fCanonicalPathname;
  PyObject *fPathnameToReport;
  PyObject *fIsInternal;
  PyObject *fAnyBp;
  Py_ssize_t fStopAtEveryLineCount;
  Py_ssize_t fReturnEventsNeededCount;
  int fCreatedWithoutFrame;
  // The code object's address, the record's identity key in the class-wide
  // dictionary; never dereferenced.
  void *_fCodeObjectAddress;
};

struct PerFileFields {
  PyObject *fCanonicalPathname;
  PyObject *fBpSetByLineno;
  PyObject *fKnownPerCodeObjects;
  PyObject *fChecksum;
};

extern Py_ssize_t gEhHeaderSize;

template <typename T>
static inline T *eh_fields(PyObject *o) {
  return reinterpret_cast<T *>(reinterpret_cast<char *>(o) + gEhHeaderSize);
}

// Class descriptions (their sizes and member offsets are fixed up once).
extern EhTypeSpec gInitialCallbackSpec, gPerThreadSpec, gPerCodeObjectSpec, gPerFileSpec;
extern EhMemberDef gInitialCallbackMembers[], gPerThreadMembers[], gPerCodeObjectMembers[], gPerFileMembers[];

// ---- helpers --------------------------------------------------------------------

#define AS_METH(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
#define FASTCALL_KW (EH_METH_FASTCALL | METH_KEYWORDS)

// Store a new reference to `value` (may be NULL) in an object field and
// release the value it held.
static inline void set_field(PyObject *&slot, PyObject *value) {
  xpy_xincref(value);
  PyObject *old = slot;
  slot = value;
  xpy_xdecref(old);
}

// The module state of an instance's class (or of a class); NULL with an
// exception when the class is not of this module.
EhState *eh_state_of_type(PyObject *type);
static inline EhState *eh_state_of(PyObject *o) { return eh_state_of_type(xpy_type(o)); }

// Failure line plus the report of the pending exception, in the internal
// failures domain of the module's debug record.
void eh_fail(EhState *st, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A line in a domain of the module's debug record.
void eh_dp(EhState *st, int domain, const char *format, ...) __attribute__((format(printf, 3, 4)));
DPTarget *eh_target(EhState *st, int domain);

struct FastcallArg {
  const char *name;
  int position;
  PyObject *default_value;  // NULL: required
  PyObject **dest;
};
int ParseFastcallArgs(FastcallArg *entries, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
// Constructors take positional arguments only: 0, or -1 with a TypeError
// naming `function` when keywords were given.
int eh_no_keywords(PyObject *kw, const char *function);

// The id of the running process, kept current across fork() without a
// system call per event.
extern long gEhProcessId;

// Truth value: 1, 0 or -1; NULL counts as false.
int eh_truth(PyObject *o);
bool eh_is_code(PyObject *o);
PyObject *eh_class_attr(PyObject *cls, const char *name);   // new reference or NULL
int eh_set_class_attr(PyObject *cls, const char *name, PyObject *value);
bool eh_error_is(PyObject *exc_type);   // the pending error matches
PyObject *eh_call0(PyObject *callable);
PyObject *eh_current_frame(void);       // new reference; None when there is none

// Pathnames.
int GetPathnameKind_direct(EhState *st, PyObject *pathname);
int IsInternalPathname(EhState *st, PyObject *pathname);
int IsInternalFrame_direct(EhState *st, PyObject *frame);

// Per-thread records.
PyObject *CPerThread_GetPerThread_direct(EhState *st, PyObject *thread_id, PyObject *create);
int CPerThread_GetDebugPolicy_direct(EhState *st, PyObject *rec);
int CPerThread_FindThreadName_direct(EhState *st, PyObject *rec);
int eh_init_per_thread_class(EhState *st, PyObject *cls);

// Per-code-object records.
PyObject *CPerCodeObject_GetExistingPerCodeObject_direct(EhState *st, PyObject *code);
PyObject *CPerCodeObject_GetPerCodeObject_direct(EhState *st, PyObject *code, PyObject *create, PyObject *frame);
int CPerCodeObject_UpdatePathnameFromFrame_direct(EhState *st, PyObject *rec, PyObject *frame);
PyObject *CPerCodeObject_GetPathnameToUse_direct(EhState *st, PyObject *code, PyObject *frame, int canonical);
void FreeCodeObjectExtra(void *extra);

// Per-file records.
PyObject *CPerFile_GetPerFile_direct(EhState *st, PyObject *pathname, PyObject *create);

// Callback with the tracing counter of the calling thread raised by one.
PyObject *eh_call_untraced(PyObject *callable, PyObject *arg);
