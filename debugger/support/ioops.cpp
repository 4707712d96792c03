// Native I/O helpers.
#include <stdlib.h>

#include "fileops.h"
#include "pyaccess.h"

// Measures unread stdio buffer data and turns a Python list of file-like objects into a malloc'd
// array of descriptors, which the caller releases with free.
static XPy_C_API_Data &D = global_XPy_C_API_Data;

int GetFileBufferCount(FILE *stream) {
  if (!stream) return -1;
  // Counts bytes already read from the descriptor but not yet consumed; 0 means an empty buffer,
  // -1 no stream.
  return (int)(stream->_IO_read_end - stream->_IO_read_ptr);
}

int *CreateFDArray(PyObject *list) {
  if (!xpy_type_check_exact(list, D.PyList_Type)) {
    D._PyErr_BadInternalCall("ioops", 59);
    return nullptr;
  }
  Py_ssize_t n = D.PyList_Size(list);
  int *fds = static_cast<int *>(malloc(sizeof(int) * (size_t)(n > 0 ? n : 1)));
  if (!fds) {
    D.PyErr_SetString(D.PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  // An empty list still yields one slot holding -1, as the array carries no length.
  fds[0] = -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = D.PyList_GetItem(list, i);
    PyObject *r = item ? D.PyObject_CallMethod(item, "fileno", nullptr) : nullptr;
    if (!r) {
      free(fds);
      return nullptr;
    }
    Py_ssize_t v = xpy_is_py2() ? D.PyInt_AsSsize_t(r) : D.PyLong_AsSsize_t(r);
    xpy_decref(r);
    if (v == -1 && D.PyErr_Occurred()) {
      free(fds);
      return nullptr;
    }
    fds[i] = (int)v;
  }
  return fds;
}
