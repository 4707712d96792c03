// What the source files of tervan.octetpad share among themselves.
#pragma once

#include "tervan/octetpad/octetpad_api.h"

namespace octetpad {

extern PyTypeObject CWritableOctetPadType;
extern CWritableOctetPadVtab gWritableVtab;
extern PyTypeObject CEncodedOctetPadReaderType;
extern CEncodedOctetPadReaderVtab gReaderVtab;

using tvb::Fast;

}  // namespace octetpad
