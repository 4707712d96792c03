// A strong reference released at the end of its scope, shared by the
// modules' sources.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tvb {

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject *o) : o_(o) {}  // takes over the reference
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : o_(other.o_) { other.o_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  // Holds `o` (a new reference, or null) in place of the one held before.
  Ref &operator=(PyObject *o) {
    reset(o);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  // A new holder of a borrowed reference (null stays null).
  static Ref Borrow(PyObject *o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  PyObject *get() const { return o_; }
  PyObject *release() {
    PyObject *o = o_;
    o_ = nullptr;
    return o;
  }
  // The reference held before is dropped after the new one is in place.
  void reset(PyObject *o = nullptr) {
    PyObject *old = o_;
    o_ = o;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return o_ != nullptr; }
  bool IsNone() const { return o_ == Py_None; }

 private:
  PyObject *o_ = nullptr;
};

}  // namespace tvb
