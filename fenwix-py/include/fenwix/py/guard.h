// The call guard, the panic exception and the blocking wait.
//
// Every entry from Python (module functions, methods, constructors, slots,
// getters and setters, the execution slot, deallocation) runs its body
// through guarded(): the entry is counted in the thread's interpreter-lock
// record, references queued by threads without the lock are released, and
// any C++ exception that unwinds out of the body (a common::Panic from a
// broken invariant, std::bad_alloc, anything) becomes the module's panic
// exception. If turning it into the exception fails in turn, the process
// prints "uncaught panic at ffi boundary" and aborts.
//
// The panic exception derives from BaseException, so handlers written for
// Exception do not catch it. It is created once per process.
//
// block_on(op) runs a core operation (store, catalog, writer or search work:
// code that touches no Python object) with the interpreter lock released, so
// other Python threads run meanwhile; the lock is taken back before it
// returns or rethrows. While the lock is released the thread's record says
// it does not hold it, so a callback into Python made from inside the
// operation must take the lock itself (holds_gil()). A second block_on on a
// thread already inside one (a module function called from a callback)
// panics: one call's wait cannot nest another's.
#pragma once

#include "fenwix/py/ref.h"

#include <exception>
#include <string>
#include <utility>

#include "common/panic.h"

namespace fenwix::py {

// The panic exception type (created on first use; nullptr with an error set
// only if the interpreter cannot create it).
PyObject* panic_type();

// True when this thread is inside a guarded entry and holds the lock.
bool holds_gil();

// Releases `o` now when this thread holds the lock, else queues it for the
// next guarded entry on any thread.
void release_later(PyObject* o);

// Holds the interpreter lock for a call into Python (a callback) from code
// that may run inside block_on: takes it with PyGILState_Ensure only when
// this thread's record says it is not held, and gives it back when dropped.
class GilScope {
 public:
  GilScope();
  ~GilScope();
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  bool ensured_;
  PyGILState_STATE state_{};
};

namespace detail {
struct GuardEntry {
  GuardEntry();
  ~GuardEntry();
};
// Sets the panic exception for the in-flight exception; aborts when even
// that fails.
void raise_current_exception_as_panic() noexcept;

struct WaitScope {
  WaitScope();
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  PyThreadState* state_;
  int saved_count_;
};
}  // namespace detail

// Runs `body` (returning R; the error value is `fail` with a Python error
// set) under the guard.
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
  detail::GuardEntry entry;
  try {
    return std::forward<F>(body)();
  } catch (...) {
    detail::raise_current_exception_as_panic();
    return fail;
  }
}

template <class F>
PyObject* guarded_object(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, std::forward<F>(body));
}

// Runs `op()` with the interpreter lock released (see the file comment).
template <class F>
decltype(auto) block_on(F&& op) {
  detail::WaitScope scope;
  return std::forward<F>(op)();
}

}  // namespace fenwix::py
