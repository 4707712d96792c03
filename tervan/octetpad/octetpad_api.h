// Declarations of module tervan.octetpad, shared by the module and by every
// module that imports it: the growable byte buffer CWritableOctetPad and the
// encoded record reader CEncodedOctetPadReader. Instance layouts and native
// method tables (slot order) are a contract between modules.
//
// The module publishes no native functions, only its two classes. Importers
// bind them in their exec step:
//     if (octetpad::BindOctetpad() < 0) return tvb::FailInit(...);
// and then create instances with NewWritableOctetPad() / NewEncodedOctetPadReader()
// and call the slots: pad->vtab->WriteByte(pad, 0x41, 0).
//
// Slot methods that Python can call carry a trailing int flag (pass 0).
// Object results are new references (None for the writers) or null with an
// exception set.
#pragma once

#include "tervan/binding/tvbind.h"

#include <cstdint>
#include <cstring>

namespace octetpad {

inline constexpr const char kModuleName[] = "tervan.octetpad";

// Size of the storage held inside every CWritableOctetPad.
inline constexpr size_t kStaticBufferSize = 4096;

// Failure result of CEncodedOctetPadReader.ReadInt (always with an exception set).
inline constexpr uint64_t kBadInt = ~static_cast<uint64_t>(0);

// ---------------------------------------------------------------------------
// CWritableOctetPad

struct CWritableOctetPad;

struct CWritableOctetPadVtab {
  // slot 0: appends one byte. None, or null with MemoryError.
  PyObject *(*WriteByte)(CWritableOctetPad *self, uint8_t val, int skip_dispatch);
  // slot 1: appends all bytes of `s` (a bytes object). None, or null.
  PyObject *(*WriteStr)(CWritableOctetPad *self, PyObject *s, int skip_dispatch);
  // slot 2: makes room for a content of `size` bytes (grows when
  // size >= fAllocatedSize, to size + 4096). None, or null with MemoryError
  // "malloc failed" (the buffer is then unchanged).
  PyObject *(*__Grow)(CWritableOctetPad *self, uint64_t size);
  // slot 3: empties the buffer, keeping its storage. None.
  PyObject *(*Reset)(CWritableOctetPad *self, int skip_dispatch);
  // slot 4: a new bytes object with the content. Null on failure.
  PyObject *(*ToString)(CWritableOctetPad *self, int skip_dispatch);
};

struct CWritableOctetPad {
  PyObject_HEAD
  CWritableOctetPadVtab *vtab;
  char *fBuffer;                          // fStaticBuffer, or heap storage after growth
  char fStaticBuffer[kStaticBufferSize];  // the initial storage
  uint64_t fAllocatedSize;                // capacity of fBuffer
  uint64_t fLength;                       // bytes written
};

// ---------------------------------------------------------------------------
// CEncodedOctetPadReader

struct CEncodedOctetPadReader;

struct CEncodedOctetPadReaderVtab {
  // slot 0: sets the bytes to read and reads their token table. None, or null.
  PyObject *(*SetStr)(CEncodedOctetPadReader *self, PyObject *s, int skip_dispatch);
  // slot 1: the next variable-length integer; kBadInt with an exception set
  // on failure (test PyErr_Occurred() when the result is kBadInt).
  uint64_t (*ReadInt)(CEncodedOctetPadReader *self, int skip_dispatch);
  // slot 2: reads a token table and appends it to the token list. None, or null.
  PyObject *(*ReadTokens)(CEncodedOctetPadReader *self, int skip_dispatch);
  // slot 3: a string made of tokens (bytes). Null on failure.
  PyObject *(*ReadTokenizedStr)(CEncodedOctetPadReader *self, int skip_dispatch);
  // slot 4: the next `length` raw bytes. Null on failure.
  PyObject *(*ReadBytes)(CEncodedOctetPadReader *self, uint64_t length, int skip_dispatch);
  // slot 5: reads a string dictionary into `d` (keys made str when
  // str_keys); returns a new reference to d, null on failure.
  PyObject *(*ReadStrDictInto)(CEncodedOctetPadReader *self, PyObject *d, int str_keys,
                               int skip_dispatch);
};

struct CEncodedOctetPadReader {
  PyObject_HEAD
  CEncodedOctetPadReaderVtab *vtab;
  PyObject *_fStr;                     // the bytes being read (reference held)
  const char *_fStartPtr;              // start of _fStr's data
  const char *_fEndPtr;                // one past its last byte
  const char *_fCurrPtr;               // read position
  CWritableOctetPad *_fTempStrBuffer;  // joins strings of several tokens
  PyObject *_fTokenList;               // list of bytes: the token table
};

// ---------------------------------------------------------------------------
// Binding (each extension module has its own copy of `api`).

struct Api {
  PyTypeObject *CWritableOctetPadType;  // references held
  CWritableOctetPadVtab *WritableVtab;
  PyTypeObject *CEncodedOctetPadReaderType;
  CEncodedOctetPadReaderVtab *ReaderVtab;
};
inline Api api{};

// Imports both classes by instance size, with their native method tables.
inline int BindOctetpad() {
  if (!api.CWritableOctetPadType &&
      tvb::ImportTypeAndVtable(kModuleName, "CWritableOctetPad", sizeof(CWritableOctetPad),
                               &api.CWritableOctetPadType, &api.WritableVtab) < 0)
    return -1;
  if (!api.CEncodedOctetPadReaderType &&
      tvb::ImportTypeAndVtable(kModuleName, "CEncodedOctetPadReader", sizeof(CEncodedOctetPadReader),
                               &api.CEncodedOctetPadReaderType, &api.ReaderVtab) < 0)
    return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Inline helpers.

// New, initialised instances (new references; null on failure).
inline CWritableOctetPad *NewWritableOctetPad() {
  return reinterpret_cast<CWritableOctetPad *>(
      PyObject_CallNoArgs(reinterpret_cast<PyObject *>(api.CWritableOctetPadType)));
}
inline CEncodedOctetPadReader *NewEncodedOctetPadReader() {
  return reinterpret_cast<CEncodedOctetPadReader *>(
      PyObject_CallNoArgs(reinterpret_cast<PyObject *>(api.CEncodedOctetPadReaderType)));
}

// Appends one byte / n raw bytes; 0, or -1 with MemoryError. Plain stores
// while the capacity lasts; growth goes through the class's own slot.
inline int PadWriteByte(CWritableOctetPad *pad, uint8_t val) {
  if (pad->fLength + 1 >= pad->fAllocatedSize) {
    PyObject *r = pad->vtab->__Grow(pad, pad->fLength + 1);
    if (!r) return -1;
    Py_DECREF(r);
  }
  pad->fBuffer[pad->fLength++] = static_cast<char>(val);
  return 0;
}

inline int PadWriteBytes(CWritableOctetPad *pad, const char *data, size_t n) {
  if (pad->fLength + n >= pad->fAllocatedSize) {
    PyObject *r = pad->vtab->__Grow(pad, pad->fLength + n);
    if (!r) return -1;
    Py_DECREF(r);
  }
  if (n) memcpy(pad->fBuffer + pad->fLength, data, n);
  pad->fLength += n;
  return 0;
}

}  // namespace octetpad
