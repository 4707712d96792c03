// What the source files of tervan.octetpad share among themselves.
#pragma once

#include "tervan/octetpad/octetpad_api.h"

namespace octetpad {

extern PyTypeObject CWritableOctetPadType;
extern CWritableOctetPadVtab gWritableVtab;
extern PyTypeObject CEncodedOctetPadReaderType;
extern CEncodedOctetPadReaderVtab gReaderVtab;

template <auto F>
inline PyCFunction Fast() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace octetpad
