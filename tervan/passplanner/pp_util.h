// Small helpers shared by the sources of tervan.passplanner.
#pragma once

#include "tervan/passplanner/pp_internal.h"

namespace passplanner {

// An owned reference, released when it goes out of scope. reset() installs
// the new reference before releasing the old one (a release may run code).
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject *o) : p_(o) {}
  ~Ref() { Py_XDECREF(p_); }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref &operator=(Ref &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  PyObject *get() const { return p_; }
  PyObject *release() {
    PyObject *r = p_;
    p_ = nullptr;
    return r;
  }
  void reset(PyObject *o = nullptr) {
    PyObject *old = p_;
    p_ = o;
    Py_XDECREF(old);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject *p_ = nullptr;
};

inline PyObject *NewRef(PyObject *o) {
  Py_INCREF(o);
  return o;
}

inline PyObject *RetNone() { Py_RETURN_NONE; }

// A module-level name of tervan.passplanner (new reference); NameError when
// it is missing. The host modules are reached this way at call time.
PyObject *ModuleGlobal(const char *name);

}  // namespace passplanner
