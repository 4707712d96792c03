// The strong-reference holder the engine's sources share.
#pragma once

#include <Python.h>

#include "tervan/binding/tvref.h"

namespace deducecore {

using tvb::Ref;

inline Ref Own(PyObject *o) { return Ref(o); }
inline Ref Borrow(PyObject *o) { return Ref::Borrow(o); }

// Items 0 and 1 of a pair (any sequence) into `first` and `second`: false
// with an exception set when either cannot be read.
inline bool TakePair(PyObject *pair, Ref &first, Ref &second) {
  first = Own(PySequence_GetItem(pair, 0));
  if (!first) return false;
  second = Own(PySequence_GetItem(pair, 1));
  return static_cast<bool>(second);
}

}  // namespace deducecore
