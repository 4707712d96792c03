// tervan.octetpad: the growable byte buffer and the encoded record reader.
// It publishes no functions, only its two classes with their method tables,
// and compiles in the inline helpers of tervan.textkit (with their
// Python-visible forms).
#include "tervan/octetpad/octetpad_internal.h"
#include "tervan/textkit/textkit_api.h"

namespace octetpad {
namespace {

constexpr const char kName[] = "tervan.octetpad";

int Exec(PyObject *m) {
  if (tvb::CheckRuntimeVersion(kName) < 0) return tvb::FailInit(kName);
  if (tvb::EnterSysModules(m, kName) < 0) return tvb::FailInit(kName);
  // Ready both classes with their method tables before importing anything:
  // tervan.textkit imports them in turn.
  if (tvb::ReadyType(m, &CWritableOctetPadType, &gWritableVtab) < 0 ||
      tvb::ReadyType(m, &CEncodedOctetPadReaderType, &gReaderVtab) < 0)
    return tvb::FailInit(kName);
  api.CWritableOctetPadType = &CWritableOctetPadType;
  api.WritableVtab = &gWritableVtab;
  api.CEncodedOctetPadReaderType = &CEncodedOctetPadReaderType;
  api.ReaderVtab = &gReaderVtab;
  if (textkit::BindTextkit() < 0) return tvb::FailInit(kName);
  if (textkit::AddHelperFunctions(m) < 0) return tvb::FailInit(kName);
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void *>(Exec)}, {0, nullptr}};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, kName, nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace octetpad

PyMODINIT_FUNC PyInit_octetpad() { return PyModuleDef_Init(&octetpad::kDef); }
