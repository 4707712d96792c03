// The stepwatch module: creation and its Python-visible functions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dprint.h"
#include "fileops.h"
#include "pyaccess.h"
#include "tracer.h"
#include "xpy_c_api.h"

static XPy_C_API_Data &D = global_XPy_C_API_Data;

static PyObject *gModule = nullptr;
static PyObject *gTupleType = nullptr;
static PyObject *gFrameType = nullptr;
static PyObject *gListType = nullptr;

#define RETURN_NONE return xpy_new_none()

static PyThreadState *current_tstate() { return D.PyThreadState_Get(); }

// ---- thread-state counters -------------------------------------------------------

static PyObject *m_add_to_tstate_tracing(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &value)) return nullptr;
  add_to_thread_state_tracing(current_tstate(), value);
  RETURN_NONE;
}

static PyObject *m_get_tstate_tracing(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_tstate_tracing")) return nullptr;
  return new_int(get_thread_state_tracing(current_tstate()));
}

static PyObject *m_set_tstate_use_tracing(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:set_tstate_use_tracing", &value)) return nullptr;
  set_thread_state_use_tracing(current_tstate(), value);
  RETURN_NONE;
}

static PyObject *m_get_tstate_use_tracing(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_tstate_use_tracing")) return nullptr;
  return new_int(get_thread_state_use_tracing(current_tstate()));
}

static PyObject *m_PyFrame_LocalsToFast(PyObject *, PyObject *args) {
  PyObject *frame;
  int clear;
  if (!D.PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", gFrameType, &frame, &clear)) return nullptr;
  D.PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject *>(frame), clear);
  RETURN_NONE;
}

static PyObject *m_getpid(PyObject *, PyObject *) { return new_int((long long)getpid()); }

// ---- pathnames and debug output ----------------------------------------------------

static PyObject *m_lookup_canonical_pathname(PyObject *, PyObject *args) {
  const char *pathname;
  const char *checksum = nullptr;
  if (!D.PyArg_ParseTuple(args, "s|z:lookup_canonical_pathname", &pathname, &checksum)) return nullptr;
  if (is_pseudo_filename(pathname)) return new_str_from_utf8(pathname);
  const char *found = lookup_canonical_pathname(gSelf.file_ops_data, pathname, checksum);
  if (found) return new_str_from_utf8(found);
  if (D.PyErr_Occurred()) return nullptr;
  RETURN_NONE;
}

static PyObject *m_register_canonical_pathname(PyObject *, PyObject *args) {
  const char *pathname;
  const char *checksum = nullptr;
  if (!D.PyArg_ParseTuple(args, "s|z:register_canonical_pathname", &pathname, &checksum)) return nullptr;
  uint16_t is_new = 0;
  const char *canonical;
  if (is_pseudo_filename(pathname))
    canonical = pathname;  // never looked up on disk
  else
    canonical = register_canonical_pathname(gSelf.file_ops_data, pathname, checksum, &is_new);
  if (!canonical && D.PyErr_Occurred()) return nullptr;
  PyObject *name = canonical ? new_str_from_utf8(canonical) : xpy_new_none();
  if (!name) return nullptr;
  PyObject *flag = new_int(is_new);
  PyObject *result = flag ? D.PyTuple_New(2) : nullptr;
  if (!result) {
    xpy_decref(name);
    xpy_xdecref(flag);
    return nullptr;
  }
  D.PyTuple_SetItem(result, 0, name);
  D.PyTuple_SetItem(result, 1, flag);
  return result;
}

static PyObject *m_set_use_canonical_pathnames(PyObject *, PyObject *args) {
  int value;
  if (!D.PyArg_ParseTuple(args, "i:set_use_canonical_pathnames", &value)) return nullptr;
  gUseCanonicalPathnames = (uint16_t)value;
  RETURN_NONE;
}

static PyObject *m_get_use_canonical_pathnames(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_use_canonical_pathnames")) return nullptr;
  return new_int(gUseCanonicalPathnames);
}

static PyObject *m_set_dprintf_file(PyObject *, PyObject *args) {
  PyObject *file;
  Py_ssize_t fileno, handle;
  if (!D.PyArg_ParseTuple(args, "Onn:set_dprintf_file", &file, &fileno, &handle)) return nullptr;
  set_dprintf_file(file, (int)fileno, (int64_t)handle);
  RETURN_NONE;
}

static PyObject *m_set_dprintf_mask(PyObject *, PyObject *args) {
  int mask;
  if (!D.PyArg_ParseTuple(args, "i:set_dprintf_mask", &mask)) return nullptr;
  set_dprintf_mask((uint32_t)mask);
  RETURN_NONE;
}

static PyObject *m_get_dprintf_mask(PyObject *, PyObject *args) {
  if (!D.PyArg_ParseTuple(args, ":get_dprintf_mask")) return nullptr;
  return new_int(get_dprintf_mask());
}

// ---- interpreter pass-throughs and file functions -------------------------------------

static PyObject *m_PyFile_SetEncoding(PyObject *, PyObject *args) {
  PyObject *file;
  const char *encoding;
  if (!D.PyArg_ParseTuple(args, "Os", &file, &encoding)) return nullptr;
  // Python 3 files carry their encoding themselves: nothing to set there.
  if (D.PyFile_SetEncoding && D.PyFile_SetEncoding(file, encoding) == 0) return nullptr;
  RETURN_NONE;
}

static PyObject *m_PyFile_WriteObject(PyObject *, PyObject *args) {
  PyObject *obj, *file;
  int flags;
  if (!D.PyArg_ParseTuple(args, "OOi", &obj, &file, &flags)) return nullptr;
  if (D.PyFile_WriteObject(obj, file, flags) != 0) return nullptr;
  RETURN_NONE;
}

static FILE *(*gPyFile_AsFile)(PyObject *) = nullptr;

static PyObject *m_GetFileBufferCount(PyObject *, PyObject *args) {
  PyObject *file;
  if (!D.PyArg_ParseTuple(args, "O", &file)) return nullptr;
  if (gDPrintfFile) do_dprintf(kLogCore, "Entering WrapGetFileBufferCount\n");
  if (!xpy_is_py2()) {
    D.PyErr_Clear();
    return new_int(-1);
  }
  if (!gPyFile_AsFile)
    gPyFile_AsFile = reinterpret_cast<FILE *(*)(PyObject *)>(XPy_LookupPythonFunction("PyFile_AsFile"));
  if (!gPyFile_AsFile) return new_int(-1);
  FILE *stream = gPyFile_AsFile(file);
  if (!stream) {
    D.PyErr_Clear();
    return new_int(-1);
  }
  int count = GetFileBufferCount(stream);
  if (gDPrintfFile) do_dprintf(kLogCore, "Current file buffer count = %d\n", count);
  return new_int(count);
}

// Buffers are taken through the buffer interface ("w*" and "s*"), which
// every supported interpreter accepts; the old "#" forms are refused by the
// newer argument parsers.
struct XPyBufferView {
  void *buf;
  PyObject *obj;
  Py_ssize_t len;
  char rest[232];  // the remaining fields differ between versions
};

static PyObject *m_CopyIntoBuffer(PyObject *, PyObject *args) {
  static void (*release)(XPyBufferView *) = nullptr;
  if (!release) release = reinterpret_cast<void (*)(XPyBufferView *)>(lookup_python_function("PyBuffer_Release"));
  if (!release) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "buffer interface not available");
    return nullptr;
  }
  XPyBufferView target = {}, data = {};
  int offset;
  if (!D.PyArg_ParseTuple(args, "w*is*", &target, &offset, &data)) return nullptr;
  long long count = 0;
  if (offset >= 0 && offset <= target.len) {
    count = data.len;
    if (count > target.len - offset) count = target.len - offset;
    if (count > 0) memcpy(static_cast<char *>(target.buf) + offset, data.buf, (size_t)count);
    else count = 0;
  }
  release(&target);
  release(&data);
  return new_int(count);
}

// ---- method table --------------------------------------------------------------------------

static PyMethodDef gMethods[] = {
    {"getpid", m_getpid, METH_VARARGS, "Process id."},
    {"add_to_tstate_tracing", m_add_to_tstate_tracing, METH_VARARGS, "Add to the thread state's tracing counter."},
    {"get_tstate_tracing", m_get_tstate_tracing, METH_VARARGS, "The thread state's tracing counter."},
    {"set_tstate_use_tracing", m_set_tstate_use_tracing, METH_VARARGS, "Set the thread state's use_tracing."},
    {"get_tstate_use_tracing", m_get_tstate_use_tracing, METH_VARARGS, "The thread state's use_tracing."},
    {"PyFrame_LocalsToFast", m_PyFrame_LocalsToFast, METH_VARARGS, "Copy a frame's locals back to its fast slots."},
    {"lookup_canonical_pathname", m_lookup_canonical_pathname, METH_VARARGS, "Canonical pathname or None."},
    {"register_canonical_pathname", m_register_canonical_pathname, METH_VARARGS,
     "Register a pathname: (canonical pathname, is-new)."},
    {"set_use_canonical_pathnames", m_set_use_canonical_pathnames, METH_VARARGS, "Switch canonical pathnames."},
    {"get_use_canonical_pathnames", m_get_use_canonical_pathnames, METH_VARARGS, "Canonical pathnames switch."},
    {"set_dprintf_file", m_set_dprintf_file, METH_VARARGS, "Set the debug output file."},
    {"set_dprintf_mask", m_set_dprintf_mask, METH_VARARGS, "Set the debug output mask."},
    {"get_dprintf_mask", m_get_dprintf_mask, METH_VARARGS, "The debug output mask."},
    {"PyFile_SetEncoding", m_PyFile_SetEncoding, METH_VARARGS, "Set a file's encoding (Python 2)."},
    {"PyFile_WriteObject", m_PyFile_WriteObject, METH_VARARGS, "Write an object to a file."},
    {"GetFileBufferCount", m_GetFileBufferCount, METH_VARARGS, "Bytes waiting in a file's read buffer."},
    {"CopyIntoBuffer", m_CopyIntoBuffer, METH_VARARGS, "Copy bytes into a writable buffer."},
    {nullptr, nullptr, 0, nullptr}};

// ---- module creation -------------------------------------------------------------------------

static PyObject *create_module() {
  PyObject *m = XPy_InitModule("stepwatch", gMethods);
  if (!m) return nullptr;
  gModule = m;
  if (gDPrintfFile) do_dprintf(kLogCore, "Initialize watchcore module started\n");
  gTupleType = D.PyTuple_Type;
  gFrameType = D.PyFrame_Type;
  gListType = D.PyList_Type;
  if (D.version_major == 2 && D.version_minor <= 5) {
    D.PyErr_SetString(D.PyExc_RuntimeError, "Python 2.5 and before are not supported");
    return nullptr;
  }
  if (D.PyObject_SetAttrString(m, "kUsesSysMonitoring", D._Py_FalseStruct) != 0) return nullptr;
  init_threadops();
  if (init_tracercore() != 0) {
    if (!D.PyErr_Occurred()) D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  if (gDPrintfFile) do_dprintf(kLogCore, "Initialize watchcore module complete\n");
  return m;
}

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_stepwatch(void) { return create_module(); }

extern "C" __attribute__((visibility("default"))) void initstepwatch(void) { (void)create_module(); }
