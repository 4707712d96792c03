// Interpreter-API layer: one process-wide table of interpreter functions,
// objects, types, version numbers and structure offsets, filled at start-up
// by looking names up in the running process.  Both debugger modules compile
// this layer in; each has its own table.
#pragma once

#include "xpy_decls.h"

// Slot kinds used by the resolver:
//   R  required on every interpreter
//   O  optional: NULL or a fallback of this layer when missing
//   P2 looked up (required) only on the Python 2 kind
//   P3 looked up (required) only on the Python 3 kind
//   S  resolved by hand (module creation, unicode, bytes aliases, ...)
#define XPY_FUNCTION_SLOTS(F)                                                                 \
  F(R, Py_AtExit, int, (void (*)(void)))                                                      \
  F(R, Py_BuildValue, PyObject *, (const char *, ...))                                        \
  F(R, Py_DecRef, void, (PyObject *))                                                         \
  F(R, Py_FatalError, void, (const char *))                                                   \
  F(R, Py_GetRecursionLimit, int, (void))                                                     \
  F(R, Py_IncRef, void, (PyObject *))                                                         \
  F(S, _Py_IsFinalizing, int, (void))                                                         \
  F(S, Py_InitModule4_64, PyObject *, (const char *, PyMethodDef *, const char *, PyObject *, int)) \
  F(R, Py_SetRecursionLimit, void, (int))                                                     \
  F(O, Py_AddPendingCall, int, (int (*)(void *), void *))                                     \
  F(R, PyArg_ParseTuple, int, (PyObject *, const char *, ...))                                \
  F(R, PyArg_ParseTupleAndKeywords, int, (PyObject *, PyObject *, const char *, char **, ...)) \
  F(P3, PyBytes_AsString, char *, (PyObject *))                                               \
  F(P3, PyBytes_FromString, PyObject *, (const char *))                                       \
  F(P3, PyBytes_Size, Py_ssize_t, (PyObject *))                                               \
  F(R, PyCallable_Check, int, (PyObject *))                                                   \
  F(R, PyCFunction_NewEx, PyObject *, (PyMethodDef *, PyObject *, PyObject *))                \
  F(O, PyCObject_FromVoidPtr, PyObject *, (void *, XPyCObjectDestructor))                     \
  F(O, PyCObject_AsVoidPtr, void *, (PyObject *))                                             \
  F(O, PyCObject_SetVoidPtr, int, (PyObject *, void *))                                       \
  F(O, PyCapsule_GetPointer, void *, (PyObject *, const char *))                              \
  F(O, PyCapsule_New, PyObject *, (void *, const char *, XPyDestructor))                      \
  F(O, PyCapsule_SetDestructor, int, (PyObject *, XPyDestructor))                             \
  F(S, _PyCode_GetExtra, int, (PyObject *, Py_ssize_t, void **))                              \
  F(S, _PyCode_SetExtra, int, (PyObject *, Py_ssize_t, void *))                               \
  F(R, PyDict_DelItem, int, (PyObject *, PyObject *))                                         \
  F(R, PyDict_GetItem, PyObject *, (PyObject *, PyObject *))                                  \
  F(R, PyDict_GetItemString, PyObject *, (PyObject *, const char *))                          \
  F(R, PyDict_Next, int, (PyObject *, Py_ssize_t *, PyObject **, PyObject **))                \
  F(R, PyDict_New, PyObject *, (void))                                                        \
  F(R, PyDict_SetItem, int, (PyObject *, PyObject *, PyObject *))                             \
  F(R, PyDict_SetItemString, int, (PyObject *, const char *, PyObject *))                     \
  F(R, PyDict_Size, Py_ssize_t, (PyObject *))                                                 \
  F(R, PyDict_Values, PyObject *, (PyObject *))                                               \
  F(R, _PyErr_BadInternalCall, void, (const char *, int))                                     \
  F(R, PyErr_Clear, void, (void))                                                             \
  F(R, PyErr_Display, void, (PyObject *, PyObject *, PyObject *))                             \
  F(R, PyErr_Fetch, void, (PyObject **, PyObject **, PyObject **))                            \
  F(R, PyErr_Format, PyObject *, (PyObject *, const char *, ...))                             \
  F(R, PyErr_GivenExceptionMatches, int, (PyObject *, PyObject *))                            \
  F(R, PyErr_Restore, void, (PyObject *, PyObject *, PyObject *))                             \
  F(R, PyErr_NoMemory, PyObject *, (void))                                                    \
  F(R, PyErr_NormalizeException, void, (PyObject **, PyObject **, PyObject **))               \
  F(R, PyErr_Occurred, PyObject *, (void))                                                    \
  F(R, PyErr_Print, void, (void))                                                             \
  F(R, PyErr_SetString, void, (PyObject *, const char *))                                     \
  F(R, PyErr_SetObject, void, (PyObject *, PyObject *))                                       \
  F(S, PyErr_GetHandledException, PyObject *, (void))                                         \
  F(S, PyErr_SetHandledException, void, (PyObject *))                                         \
  F(S, PyErr_GetRaisedException, PyObject *, (void))                                          \
  F(S, PyErr_SetRaisedException, void, (PyObject *))                                          \
  F(R, PyEval_CallObjectWithKeywords, PyObject *, (PyObject *, PyObject *, PyObject *))       \
  F(R, PyEval_GetBuiltins, PyObject *, (void))                                                \
  F(S, _PyEval_RequestCodeExtraIndex, Py_ssize_t, (XPyFreeFunc))                              \
  F(R, PyEval_RestoreThread, void, (PyThreadState *))                                         \
  F(R, PyEval_SaveThread, PyThreadState *, (void))                                            \
  F(R, PyEval_SetTrace, void, (Py_tracefunc, PyObject *))                                     \
  F(S, PyEval_SetTraceAllThreads, void, (Py_tracefunc, PyObject *))                           \
  F(S, _PyEval_SetTrace, int, (PyThreadState *, Py_tracefunc, PyObject *))                    \
  F(R, PyEval_AcquireThread, void, (PyThreadState *))                                         \
  F(R, PyEval_ReleaseThread, void, (PyThreadState *))                                         \
  F(P2, PyFile_SetEncoding, int, (PyObject *, const char *))                                  \
  F(R, PyFile_WriteObject, int, (PyObject *, PyObject *, int))                                \
  F(R, PyFrame_FastToLocals, void, (PyFrameObject *))                                         \
  F(O, PyFrame_GetBack, PyFrameObject *, (PyFrameObject *))                                   \
  F(S, PyFrame_GetCode, PyObject *, (PyFrameObject *))                                        \
  F(S, PyFrame_GetBuiltins, PyObject *, (PyFrameObject *))                                    \
  F(S, PyFrame_GetGenerator, PyObject *, (PyFrameObject *))                                   \
  F(S, PyFrame_GetGlobals, PyObject *, (PyFrameObject *))                                     \
  F(S, PyFrame_GetLocals, PyObject *, (PyFrameObject *))                                      \
  F(S, PyFrame_GetLineNumber, int, (PyFrameObject *))                                         \
  F(R, PyFrame_LocalsToFast, void, (PyFrameObject *, int))                                    \
  F(R, PyGILState_Ensure, int, (void))                                                        \
  F(R, PyGILState_Release, void, (int))                                                       \
  F(R, PyImport_ImportModule, PyObject *, (const char *))                                     \
  F(P2, PyInt_AsLong, long, (PyObject *))                                                     \
  F(P2, PyInt_AsSsize_t, Py_ssize_t, (PyObject *))                                            \
  F(P2, PyInt_FromSsize_t, PyObject *, (Py_ssize_t))                                          \
  F(P2, PyInt_FromLong, PyObject *, (long))                                                   \
  F(R, PyInterpreterState_ThreadHead, PyThreadState *, (PyInterpreterState *))                \
  F(R, PyIter_Next, PyObject *, (PyObject *))                                                 \
  F(R, PyList_Append, int, (PyObject *, PyObject *))                                          \
  F(R, PyList_GetItem, PyObject *, (PyObject *, Py_ssize_t))                                  \
  F(R, PyList_New, PyObject *, (Py_ssize_t))                                                  \
  F(R, PyList_SetItem, int, (PyObject *, Py_ssize_t, PyObject *))                             \
  F(R, PyList_Size, Py_ssize_t, (PyObject *))                                                 \
  F(R, PyLong_AsLongLong, long long, (PyObject *))                                            \
  F(S, PyLong_AsSsize_t, Py_ssize_t, (PyObject *))                                            \
  F(R, PyLong_AsVoidPtr, void *, (PyObject *))                                                \
  F(R, PyLong_FromLongLong, PyObject *, (long long))                                          \
  F(S, PyLong_FromSsize_t, PyObject *, (Py_ssize_t))                                          \
  F(R, PyLong_FromVoidPtr, PyObject *, (void *))                                              \
  F(P3, PyMapping_Values, PyObject *, (PyObject *))                                           \
  F(S, PyModule_Create2, PyObject *, (void *, int))                                           \
  F(R, PyModule_GetDict, PyObject *, (PyObject *))                                            \
  F(S, PyModule_GetState, void *, (PyObject *))                                               \
  F(R, PyModule_GetName, const char *, (PyObject *))                                          \
  F(R, PyModule_New, PyObject *, (const char *))                                              \
  F(O, PyModuleDef_Init, PyObject *, (void *))                                                \
  F(R, _PyObject_GetDictPtr, PyObject **, (PyObject *))                                       \
  F(R, PyObject_CallMethod, PyObject *, (PyObject *, const char *, const char *, ...))        \
  F(R, PyObject_CallObject, PyObject *, (PyObject *, PyObject *))                             \
  F(P2, PyObject_Compare, int, (PyObject *, PyObject *))                                      \
  F(R, PyObject_DelItem, int, (PyObject *, PyObject *))                                       \
  F(R, PyObject_GetAttrString, PyObject *, (PyObject *, const char *))                        \
  F(R, PyObject_GetAttr, PyObject *, (PyObject *, PyObject *))                                \
  F(R, PyObject_GetItem, PyObject *, (PyObject *, PyObject *))                                \
  F(R, PyObject_IsTrue, int, (PyObject *))                                                    \
  F(R, PyObject_Repr, PyObject *, (PyObject *))                                               \
  F(R, PyObject_RichCompareBool, int, (PyObject *, PyObject *, int))                          \
  F(R, PyObject_SetAttrString, int, (PyObject *, const char *, PyObject *))                   \
  F(R, PyObject_SetAttr, int, (PyObject *, PyObject *, PyObject *))                           \
  F(R, PyObject_SetItem, int, (PyObject *, PyObject *, PyObject *))                           \
  F(R, PyObject_Type, PyObject *, (PyObject *))                                               \
  F(S, PyObject_VectorcallDict, PyObject *, (PyObject *, PyObject *const *, size_t, PyObject *)) \
  F(R, PyRun_String, PyObject *, (const char *, int, PyObject *, PyObject *))                 \
  F(R, PySequence_Length, Py_ssize_t, (PyObject *))                                           \
  F(R, PySequence_GetItem, PyObject *, (PyObject *, Py_ssize_t))                              \
  F(R, PySet_New, PyObject *, (PyObject *))                                                   \
  F(R, PySet_Add, int, (PyObject *, PyObject *))                                              \
  F(R, PySet_Discard, int, (PyObject *, PyObject *))                                          \
  F(R, PySet_Size, Py_ssize_t, (PyObject *))                                                  \
  F(P2, PyString_AsString, char *, (PyObject *))                                              \
  F(P2, PyString_FromFormatV, PyObject *, (const char *, va_list))                            \
  F(P2, PyString_FromFormat, PyObject *, (const char *, ...))                                 \
  F(P2, PyString_FromString, PyObject *, (const char *))                                      \
  F(P2, PyString_FromStringAndSize, PyObject *, (const char *, Py_ssize_t))                   \
  F(P2, PyString_Size, Py_ssize_t, (PyObject *))                                              \
  F(R, PySys_GetObject, PyObject *, (const char *))                                           \
  F(R, PySys_SetObject, int, (const char *, PyObject *))                                      \
  F(R, PyThreadState_Clear, void, (PyThreadState *))                                          \
  F(R, PyThreadState_Get, PyThreadState *, (void))                                            \
  F(S, PyThreadState_GetDict, PyObject *, (void))                                             \
  F(S, PyThreadState_GetFrame, PyFrameObject *, (PyThreadState *))                            \
  F(S, PyThreadState_GetInterpreter, PyInterpreterState *, (PyThreadState *))                 \
  F(R, PyThreadState_Next, PyThreadState *, (PyThreadState *))                                \
  F(R, PyThreadState_New, PyThreadState *, (PyInterpreterState *))                            \
  F(R, PyThreadState_Delete, void, (PyThreadState *))                                         \
  F(R, _PyThreadState_Init, void, (PyThreadState *))                                          \
  F(S, _PyThreadState_SetCurrent, void, (PyThreadState *))                                    \
  F(S, PyThreadState_EnterTracing, void, (PyThreadState *))                                   \
  F(S, PyThreadState_LeaveTracing, void, (PyThreadState *))                                   \
  F(R, PyThread_start_new_thread, unsigned long, (void (*)(void *), void *))                  \
  F(R, PyThread_get_thread_ident, unsigned long, (void))                                      \
  F(R, PyThread_allocate_lock, void *, (void))                                                \
  F(R, PyThread_free_lock, void, (void *))                                                    \
  F(R, PyThread_acquire_lock, int, (void *, int))                                             \
  F(S, PyThread_acquire_lock_timed, int, (void *, long long, int))                            \
  F(R, PyThread_release_lock, void, (void *))                                                 \
  F(S, PyThread_tss_alloc, Py_tss_t *, (void))                                                \
  F(S, PyThread_tss_free, void, (Py_tss_t *))                                                 \
  F(S, PyThread_tss_create, int, (Py_tss_t *))                                                \
  F(S, PyThread_tss_delete, void, (Py_tss_t *))                                               \
  F(S, PyThread_tss_set, int, (Py_tss_t *, void *))                                           \
  F(S, PyThread_tss_get, void *, (Py_tss_t *))                                                \
  F(R, PyType_IsSubtype, int, (PyObject *, PyObject *))                                       \
  F(S, PyType_FromModuleAndSpec, PyObject *, (PyObject *, PyType_Spec *, PyObject *))         \
  F(S, PyType_GetModule, PyObject *, (PyObject *))                                            \
  F(S, PyType_GetModuleState, void *, (PyObject *))                                           \
  F(S, PyType_GetSlot, void *, (PyObject *, int))                                             \
  F(R, PyTuple_GetItem, PyObject *, (PyObject *, Py_ssize_t))                                 \
  F(R, PyTuple_New, PyObject *, (Py_ssize_t))                                                 \
  F(R, PyTuple_SetItem, int, (PyObject *, Py_ssize_t, PyObject *))                            \
  F(R, PyTuple_Size, Py_ssize_t, (PyObject *))                                                \
  F(S, PyUnicode_AsEncodedString, PyObject *, (PyObject *, const char *, const char *))       \
  F(S, PyUnicode_AsString, const char *, (PyObject *))                                        \
  F(S, PyUnicode_AsUTF8AndSize, const char *, (PyObject *, Py_ssize_t *))                     \
  F(S, PyUnicode_FromFormatV, PyObject *, (const char *, va_list))                            \
  F(S, PyUnicode_FromFormat, PyObject *, (const char *, ...))                                 \
  F(S, PyUnicode_FromEncodedObject, PyObject *, (PyObject *, const char *, const char *))     \
  F(S, PyUnicode_FromString, PyObject *, (const char *))                                      \
  F(S, PyUnicode_FromStringAndSize, PyObject *, (const char *, Py_ssize_t))                   \
  F(S, PyUnicode_FromWideChar, PyObject *, (const wchar_t *, Py_ssize_t))                     \
  F(O, PyVectorcall_NARGS, Py_ssize_t, (size_t))                                              \
  F(R, PyWeakref_NewRef, PyObject *, (PyObject *, PyObject *))                                \
  F(O, _PyInterpreterState_GetEvalFrameFunc, void *, (PyInterpreterState *))                  \
  F(O, _PyInterpreterState_SetEvalFrameFunc, void, (PyInterpreterState *, void *))

// Objects: the address of the named interpreter object.
#define XPY_OBJECT_SLOTS(F) \
  F(_Py_NoneStruct)         \
  F(_Py_TrueStruct)         \
  F(_Py_FalseStruct)

// Values: the contents of the named interpreter variable (all required).
#define XPY_VALUE_SLOTS(F)       \
  F(PyExc_AssertionError)        \
  F(PyExc_AttributeError)        \
  F(PyExc_IndexError)            \
  F(PyExc_KeyError)              \
  F(PyExc_MemoryError)           \
  F(PyExc_OSError)               \
  F(PyExc_RuntimeError)          \
  F(PyExc_TypeError)             \
  F(PyExc_ValueError)            \
  F(PyExc_StopIteration)

// Type objects (address).  Kinds as above.
#define XPY_TYPE_SLOTS(F)    \
  F(P3, PyBytes_Type)        \
  F(R, PyCode_Type)          \
  F(P2, PyClass_Type)        \
  F(R, PyDict_Type)          \
  F(R, PyFrame_Type)         \
  F(R, PyFunction_Type)      \
  F(R, PyList_Type)          \
  F(R, PyLong_Type)          \
  F(R, PyMethod_Type)        \
  F(R, PyModule_Type)        \
  F(P2, PyString_Type)       \
  F(R, PyTuple_Type)         \
  F(R, PyTraceBack_Type)     \
  F(R, PyType_Type)          \
  F(R, PyUnicode_Type)       \
  F(O, PyGen_Type)           \
  F(O, PyCoro_Type)          \
  F(O, PyAsyncGen_Type)

// Gives both debugger modules one way to use interpreters of different versions: slot lists name
// what is wanted, this table holds what was found, and inline helpers work on objects through it.
// The lists are expanded once here to declare the members and again in the resolver to fill them,
// so a new row reaches both places. Start-up must succeed before the helpers are used, since they
// read the offsets and flags without checking. Where a version lacks a field its offset is
// negative, and callers test for that before reading.
struct XPy_C_API_Data {
  // Becomes 1 only after the slots and the offsets are both in place, and is never reset. Module
  // creation tests it to decide whether start-up still has to run.
  int initialized;
  // Set when the resolver gives up and cleared when it gets through. Before the first attempt it
  // is 0 as well, so only initialized tells that the table is ready.
  int init_failed;
  // Taken from sys.version_info, so 3.11.4 gives 3, 11 and 4. All are 0 before start-up, and an
  // item that cannot be converted becomes -1.
  int version_major, version_minor, version_micro;
  // The interpreter's own sys.api_version. It is handed back when a module is created, so the
  // module matches the running interpreter instead of the headers it was built with.
  int api_version;
  // Nonzero when module creation was found only under its TraceRefs name. Object headers then
  // start 16 bytes later and inline counting is off.
  int trace_refs;
  // Nonzero when xpy_incref and xpy_decref may change a count in place. It is decided last during
  // start-up, so the resolver itself goes through the interpreter's functions.
  int inline_refcounts;
  // Null stands for the whole process. The string belongs to whoever started the layer and is not
  // copied.
  const char *library_path;
  // Byte distances from the object pointer, already including the 16-byte shift of a TraceRefs
  // build, so users add nothing.
  int64_t ob_refcnt_offset, ob_type_offset;
  // Byte offsets into a thread state. Fields come and go between versions: the 3.10 tracing code,
  // for example, works with the tracing count and the trace function, and skips its work when an
  // offset it needs is negative.
  int64_t tstate_next_offset, tstate_interp_offset, tstate_frame_offset, tstate_c_tracefunc_offset,
      tstate_c_traceobj_offset, tstate_thread_id_offset, tstate_tracing_offset,
      tstate_use_tracing_offset, tstate_cframe_offset;
  // Used by the frame fallbacks when the interpreter exports no accessor. With a negative offset
  // those fallbacks return null rather than read.
  int64_t frame_f_lineno_offset, frame_f_code_offset, frame_f_builtins_offset, frame_f_trace_offset,
      frame_f_iblock_offset, frame_f_locals_offset, frame_f_globals_offset, frame_f_back_offset,
      frame_f_stacktop_offset, frame_f_state_offset;
  // Where the interpreter state holds its frame evaluation function. The NoThreadState pair reads
  // and writes this place directly and fails when the offset is negative.
  int64_t interp_eval_frame_offset;
  // Counted from the start of the cframe record, not from the thread state; tstate_cframe_offset
  // leads to that record first.
  int64_t cframe_current_frame_offset;

// Turns a row into a function pointer member and ignores its kind. F(R, PyDict_New, PyObject *,
// (void)) becomes PyObject *(*PyDict_New)(void), so calls through the slot are type-checked like
// direct ones.
#define XPY_DECLARE_FUNCTION_SLOT(kind, name, ret, params) ret(*name) params;
  // A wrong signature in the list is not noticed by the resolver, which only casts addresses; it
  // would show up as a bad call at run time.
  XPY_FUNCTION_SLOTS(XPY_DECLARE_FUNCTION_SLOT)
#undef XPY_DECLARE_FUNCTION_SLOT
#define XPY_DECLARE_OBJECT_SLOT(name) PyObject *name;
  XPY_OBJECT_SLOTS(XPY_DECLARE_OBJECT_SLOT)
#undef XPY_DECLARE_OBJECT_SLOT
  const char *Py_FileSystemDefaultEncoding;
// Holds the exception class itself, ready to pass to PyErr_SetString. The reference is borrowed
// from the interpreter and must not be released.
#define XPY_DECLARE_VALUE_SLOT(name) PyObject *name;
  XPY_VALUE_SLOTS(XPY_DECLARE_VALUE_SLOT)
#undef XPY_DECLARE_VALUE_SLOT
#define XPY_DECLARE_TYPE_SLOT(kind, name) PyObject *name;
  XPY_TYPE_SLOTS(XPY_DECLARE_TYPE_SLOT)
#undef XPY_DECLARE_TYPE_SLOT
  // Where a frame object keeps its trace function on 3.11 and later (the
  // frame offsets above are -1 there); read only, by the line fast path.
  int64_t frame_object_f_trace_offset;
  int64_t frame_object_f_trace_lines_offset;  // the frame object's f_trace_lines byte (3.7+), else -1
};

// The layer's own module definition (independent of any interpreter layout).
struct XPyModuleDef {
  // The strings and the method table are stored in the interpreter's definition as pointers, so
  // they must live as long as the module, normally as static data.
  const char *name;
  const char *doc;
  // Bytes of state the interpreter allocates for each module object. -1 means none and suits only
  // single-phase creation; the interpreter rejects a negative size once slots are present.
  int64_t size;
  // Ends with an entry whose name is null, as the interpreter expects of a method table.
  PyMethodDef *methods;
  // Optional. When null, the interpreter creates an ordinary module object itself. Before 3.5 it
  // is reported on stderr and ignored.
  void *create;
  // Runs on the freshly created module and fills it, returning 0, or -1 with an exception set.
  // Before 3.5 it is dropped without a message.
  void *exec;
  // Passed on from 3.12, and only when create or exec is given. The number travels in the slot's
  // pointer value, and a field left at 0 declares that several interpreters are not supported.
  int multiple_interpreters;
  // Garbage collection and clean-up hooks for the module's state, written into the definition from
  // 3.5 on. Null is fine for a module that has nothing to visit or release.
  void *traverse;
  void *clear;
  void *free;
};

// Zero before start-up, so a call through XPY at that point is a call through a null pointer. Code
// that can run early has to make sure that start-up has succeeded.
extern XPy_C_API_Data global_XPy_C_API_Data;

// Call an interpreter function through its slot.
#define XPY(name) (global_XPy_C_API_Data.name)
// A borrowed reference, good for comparing by address. To return None from a function or store it
// somewhere, use xpy_new_none, which adds the reference the receiver will later drop.
#define XPY_None (global_XPy_C_API_Data._Py_NoneStruct)
// True and False are borrowed too, and xpy_new_bool gives the owned form.
#define XPY_True (global_XPy_C_API_Data._Py_TrueStruct)
#define XPY_False (global_XPy_C_API_Data._Py_FalseStruct)

// Returns 0 or -1. Problems are printed to stderr rather than raised. It calls into the
// interpreter to read the version, so Python must be running and the calling thread must hold the
// interpreter lock.
int XPy_InitializeWithDllPtr(const char *library_path);
// The usual entry: searches the whole process instead of one named library.
int XPy_Initialize(void);
// Looks in the library given at start-up and returns null, without a message, when the name is
// missing. The result is a bare address, so the caller must cast it to the right signature.
void *XPy_LookupPythonFunction(const char *name);
// Ignores the start-up path and searches the whole process. It reads nothing from the table, so it
// also works before start-up.
void *lookup_python_function(const char *name);
// Gives 0 until start-up has read the version.
int XPy_GetMajorVersion(void);
int XPy_GetMinorVersion(void);
// The result lives only as long as the object keeps its type. Take a reference before doing
// anything that could release the object. Unlike xpy_type it needs no header offset.
PyObject *XPy_BorrowType(PyObject *o);
// Has three results: 1 for equal, 0 for different, and -1 with an exception set when the
// comparison itself fails. A plain truth test would take the failure for equality.
int XPy_PyObjectsEqual(PyObject *a, PyObject *b);
// Starts the layer if needed, so a module's init function can call it first. A null result may
// come without an exception, for example when start-up fails.
PyObject *XPy_InitModule(const char *name, PyMethodDef *methods);
// The definition is read during the call and translated into the interpreter's own form, so the
// structure itself need not be kept, but the strings, tables and functions it points to must be.
PyObject *XPyModuleDef_Init(XPyModuleDef *def);
// Three pairs reach the same kind of hook for different versions. This one depends only on a known
// offset, the next is for 3.9 and 3.10, and the last for 3.11. Getters return null and setters -1
// when their pair does not apply, so a caller can try them without knowing the version.
void *XPy_GetEvalFrameFunctionNoThreadState(void);
int XPy_SetEvalFrameFunctionNoThreadState(void *fn);
void *XPy_GetEvalFrameFunctionWithThreadState(void);
int XPy_SetEvalFrameFunctionWithThreadState(void *fn);
void *XPy_GetEvalFrameFunctionPyInterpreterFrame(void);
int XPy_SetEvalFrameFunctionPyInterpreterFrame(void *fn);
// The caller owns the result and must release it, so a walk up the stack drops each frame after
// fetching the next.
PyFrameObject *XPyFrame_GetBack(PyFrameObject *frame);

// ---- version helpers -------------------------------------------------------
static inline bool xpy_is_py2() { return global_XPy_C_API_Data.version_major <= 2; }
// True when the running interpreter is at least major.minor.
static inline bool xpy_at_least(int major, int minor) {
  const XPy_C_API_Data &d = global_XPy_C_API_Data;
  // The minor number counts only when the majors are equal. For (3, 9), 3.12 passes because 12 >=
  // 9 and 2.7 fails; for (3, 12), a 4.0 would pass on its major alone.
  return d.version_major > major || (d.version_major == major && d.version_minor >= minor);
}

// ---- object header access -------------------------------------------------
static inline Py_ssize_t &xpy_refcnt(PyObject *o) {
  // Returns the count by reference so that callers can change it in place. That is allowed only
  // while inline_refcounts is set, because later versions store more in this word than a plain
  // count.
  return *reinterpret_cast<Py_ssize_t *>(reinterpret_cast<char *>(o) + global_XPy_C_API_Data.ob_refcnt_offset);
}
static inline PyObject *xpy_type(PyObject *o) {
  // Borrowed and unchecked: o must not be null, and the header offset must have been found.
  return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + global_XPy_C_API_Data.ob_type_offset);
}
// Read a field of an interpreter structure by offset; the caller has checked
// that the offset is not -1.
template <typename T>
static inline T &xpy_field(void *base, int64_t offset) {
  // The result refers to the interpreter's own memory, so assigning to it changes the structure. T
  // must have the exact width of the field: reading a 4-byte int as 8 bytes would mix in its
  // neighbour. The offset is in bytes, hence the cast to char * before adding.
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(base) + offset);
}

// References, by the rule of the layer: in place while the count may be
// changed inline, through the interpreter otherwise; a count of 1 or less is
// always dropped through Py_DecRef so that deallocation runs in the
// interpreter.
static inline void xpy_incref(PyObject *o) {
  // o must not be null, and the interpreter lock must be held, since the in-place addition is not
  // atomic.
  if (global_XPy_C_API_Data.inline_refcounts)
    xpy_refcnt(o) += 1;
  else
    global_XPy_C_API_Data.Py_IncRef(o);
}
static inline void xpy_decref(PyObject *o) {
  // The flag is tested first so that the count is not looked at on versions where it has another
  // form. A count of 2 becomes 1 here, while a count of 1 goes to Py_DecRef, which may free the
  // object and run arbitrary Python code.
  if (global_XPy_C_API_Data.inline_refcounts && xpy_refcnt(o) > 1)
    xpy_refcnt(o) -= 1;
  else
    global_XPy_C_API_Data.Py_DecRef(o);
}
// For references that may be absent, such as a thread's trace object when no tracing is set.
static inline void xpy_xincref(PyObject *o) { if (o) xpy_incref(o); }
static inline void xpy_xdecref(PyObject *o) { if (o) xpy_decref(o); }
// Release and clear.
static inline void xpy_clear(PyObject *&o) {
  PyObject *t = o;
  // The variable is emptied before the release. Deallocation can run Python code that comes back
  // to the same variable, and it must then find null instead of a dying object.
  o = nullptr;
  if (t) xpy_decref(t);
}
static inline PyObject *xpy_new_none() {
  // The added reference belongs to the caller, so the result can be returned directly from a
  // function Python calls.
  xpy_incref(global_XPy_C_API_Data._Py_NoneStruct);
  return global_XPy_C_API_Data._Py_NoneStruct;
}
static inline PyObject *xpy_new_bool(bool b) {
  // True and False are shared objects, so nothing is allocated and this cannot fail; the caller
  // still owns one reference.
  PyObject *o = b ? global_XPy_C_API_Data._Py_TrueStruct : global_XPy_C_API_Data._Py_FalseStruct;
  xpy_incref(o);
  return o;
}

// Type tests (subclasses included).
static inline bool xpy_type_check(PyObject *o, PyObject *type) {
  // A null type is a normal case: optional types such as PyCoro_Type stay null where the
  // interpreter lacks them, and then no object matches. A null object does not match either.
  if (!o || !type) return false;
  PyObject *t = xpy_type(o);
  // Comparing the addresses first settles the common case without a call into the interpreter.
  return t == type || global_XPy_C_API_Data.PyType_IsSubtype(t, type);
}
// Rejects subclasses. Use it where code relies on the built-in behaviour that a subclass could
// override. Null on either side gives false.
static inline bool xpy_type_check_exact(PyObject *o, PyObject *type) { return o && type && xpy_type(o) == type; }

// Layout tables and offsets.
struct XPyFieldEntry {
  const char *name;
  int64_t size;
};
// Returns a negative number when the table has no such field and prints nothing, so the caller
// decides whether the absence is an error.
int64_t FindFieldOffsetMissingOk(const char *name, const XPyFieldEntry *table);
// Layout step of the initialisation (fills the thread-state, frame, cframe
// and interpreter-state offsets).
void XPy_FillLayoutOffsets(XPy_C_API_Data *d);
// Layout tables, exposed for the native tests.
namespace xpy_layouts {
// Describes the plain object header. The shift for TraceRefs builds is added by the resolver and
// is not part of the table.
extern const XPyFieldEntry kObjectHeader[];
extern const XPyFieldEntry kFrame2x[], kFrame34[], kFrame37[], kFrame310[], kFrameObject311[];
extern const XPyFieldEntry kTstate2x[], kTstate30[], kTstate34[], kTstate37[], kTstate310[], kTstate311[],
    kTstate312[], kTstate313[];
extern const XPyFieldEntry kCframe310[], kCframe311[], kCframe312[];
// Not const, unlike the other tables, because fill_runtime_sizes writes into them. Offsets taken
// from them are meaningful only after it has succeeded.
extern XPyFieldEntry kInterp36[], kInterp37[], kCoreConfig37[], kMainConfig37[], kInterp38[], kConfig38[];
extern const XPyFieldEntry kModuleDef[];
// Fill the run-time sizes of the interpreter-state tables; 0 or -1.
int fill_runtime_sizes(int minor);
}  // namespace xpy_layouts
