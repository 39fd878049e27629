// Small handles over CPython objects for the binding layer.
//
// Ref owns one strong reference and releases it when dropped; it must be
// dropped on a thread that holds the interpreter lock (the binding layer's
// own code always does; see release_later in guard.h for other threads).
// Raised is the error half of every binding-layer Result: it says "a Python
// exception is set on this thread", nothing more.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace fenwix::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (nullptr allowed).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

struct Raised {};

template <class T>
using PyResult = std::expected<T, Raised>;

inline std::unexpected<Raised> raised() { return std::unexpected(Raised{}); }

// Sets `type` with the message and returns the error value.
std::unexpected<Raised> raise(PyObject* type, std::string_view message);

// The short name of an object's type ("int", "TableWriter").
std::string type_name(PyObject* o);

// Interpreter calls that cannot fail short of a broken interpreter (making a
// str, int, float, list or dict): a null result reports the pending error as
// unraisable and panics with "PyObject pointer is null".
PyObject* checked(PyObject* o);
Ref new_str(std::string_view s);
Ref new_int(long long v);
Ref new_uint(unsigned long long v);
Ref new_float(double v);

}  // namespace fenwix::py
