// The strong-reference holder the engine's sources share.
#pragma once

#include <Python.h>

namespace deducecore {

// A strong reference released at the end of its scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject *o) : o_(o) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : o_(other.o_) { other.o_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    if (this != &other) {
      PyObject *old = o_;
      o_ = other.o_;
      other.o_ = nullptr;
      Py_XDECREF(old);
    }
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
  explicit operator bool() const { return o_ != nullptr; }
  bool IsNone() const { return o_ == Py_None; }

 private:
  PyObject *o_ = nullptr;
};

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
