// Minimal interpreter declarations for the debugger modules.
//
// The debugger modules are built once and loaded into every supported
// interpreter, so they never include an interpreter header: objects are
// opaque, and every function is reached through a slot of the API table
// (xpy_c_api.h).  Only structures whose layout is the same in every
// supported version are spelled out here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/types.h>
#include <wchar.h>

extern "C" {

typedef ssize_t Py_ssize_t;
typedef struct _object PyObject;            // opaque: fields are read by offset
typedef struct _typeobject PyTypeObject;    // opaque
typedef struct _frame PyFrameObject;        // opaque
typedef struct _ts PyThreadState;           // opaque
typedef struct _is PyInterpreterState;      // opaque
typedef struct _xpy_tss Py_tss_t;           // opaque
typedef struct _xpy_type_spec PyType_Spec;  // opaque
typedef struct _xpy_iframe XPyInterpreterFrame;  // opaque (3.11+ frame record)

typedef PyObject *(*PyCFunction)(PyObject *, PyObject *);
typedef PyObject *(*PyCFunctionWithKeywords)(PyObject *, PyObject *, PyObject *);
typedef int (*Py_tracefunc)(PyObject *, PyFrameObject *, int, PyObject *);

// Same layout in 2.x and every 3.x.
struct PyMethodDef {
  const char *ml_name;
  PyCFunction ml_meth;
  int ml_flags;
  const char *ml_doc;
};

#define METH_VARARGS 0x0001
#define METH_KEYWORDS 0x0002
#define METH_NOARGS 0x0004
#define METH_O 0x0008

// Trace events passed to a native trace function.
#define XPY_TRACE_CALL 0
#define XPY_TRACE_EXCEPTION 1
#define XPY_TRACE_LINE 2
#define XPY_TRACE_RETURN 3

#define XPY_EQ 2       // rich comparison: equality
#define XPY_FILE_INPUT 257

typedef void (*XPyDestructor)(PyObject *);
typedef void (*XPyCObjectDestructor)(void *);
typedef void (*XPyFreeFunc)(void *);

}  // extern "C"
