#include "fenwix/py/guard.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace fenwix::py {
namespace {

// Guarded entries on this thread that hold the interpreter lock.
thread_local int tl_gil_count = 0;
// This thread is inside block_on.
thread_local bool tl_in_wait = false;

std::mutex g_pending_mu;
std::vector<PyObject*>* g_pending = nullptr;  // never freed: outlives every thread

PyObject* g_panic_type = nullptr;

void drain_pending() {
  std::vector<PyObject*> todo;
  {
    std::lock_guard lock(g_pending_mu);
    if (g_pending == nullptr || g_pending->empty()) return;
    todo.swap(*g_pending);
  }
  for (PyObject* o : todo) Py_DECREF(o);
}

[[noreturn]] void abort_uncaught() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

PyObject* panic_type() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        "_fenwix.InternalPanic",
        "Raised when Fenwix's native code meets a broken internal invariant. It derives from "
        "BaseException, so handlers for Exception do not catch it.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

bool holds_gil() { return tl_gil_count > 0; }

void release_later(PyObject* o) {
  if (o == nullptr) return;
  if (holds_gil()) {
    Py_DECREF(o);
    return;
  }
  std::lock_guard lock(g_pending_mu);
  if (g_pending == nullptr) g_pending = new std::vector<PyObject*>();
  g_pending->push_back(o);
}

GilScope::GilScope() : ensured_(!holds_gil()) {
  if (ensured_) {
    state_ = PyGILState_Ensure();
    ++tl_gil_count;
  }
}

GilScope::~GilScope() {
  if (ensured_) {
    --tl_gil_count;
    PyGILState_Release(state_);
  }
}

namespace detail {

GuardEntry::GuardEntry() {
  ++tl_gil_count;
  drain_pending();
}
GuardEntry::~GuardEntry() { --tl_gil_count; }

void raise_current_exception_as_panic() noexcept {
  try {
    std::string text;
    try {
      throw;
    } catch (const common::Panic& p) {
      text = p.what();
    } catch (const std::bad_alloc&) {
      text = "out of memory";
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text.clear();
    }
    if (text.empty()) text = "Fenwix native code panicked without a message";
    PyObject* type = panic_type();
    if (type == nullptr) abort_uncaught();
    // A pending Python error (from a half-done body) gives way to the panic.
    PyErr_Clear();
    PyErr_SetString(type, text.c_str());
  } catch (...) {
    abort_uncaught();
  }
}

WaitScope::WaitScope() {
  if (tl_in_wait) {
    FX_PANIC("a Fenwix call cannot start while another Fenwix call on this thread is waiting "
             "(was a module function called from a callback?)");
  }
  tl_in_wait = true;
  saved_count_ = tl_gil_count;
  tl_gil_count = 0;
  state_ = PyEval_SaveThread();
}

WaitScope::~WaitScope() {
  PyEval_RestoreThread(state_);
  tl_gil_count = saved_count_;
  tl_in_wait = false;
}

}  // namespace detail
}  // namespace fenwix::py
