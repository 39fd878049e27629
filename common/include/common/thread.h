// Named operating-system threads with a chosen stack size, shared by the
// table layer and the engine. A thread that cannot be started is an error
// value (the system's reason), never an exception, so callers can log it
// and go on.
//
// Linux keeps at most 15 bytes of a thread name: longer names are cut (at a
// UTF-8 character boundary), never refused.
//
// Threads are taken from a process-wide set of parked ones when one of the
// same stack size waits there, and park again when their function ends (a
// few dozen at most, each for a few seconds): starting a thread cost a
// busy machine milliseconds, and the engine starts several for every small
// index it builds. A taken thread is renamed before it runs; a parked one
// is named "parked". Thread-local objects outlive one function on a thread
// that parks. join() returns once the function has returned and its
// captured state is destroyed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace common {

struct ThreadSpec {
  std::string name;
  std::size_t stack_size = 0;  // 0: the platform's default
};

// The name the operating system will show for `name`.
std::string os_thread_name(std::string_view name);

// A joinable named thread. Dropping it without join() or detach() detaches it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread();

  // Starts `fn` on a new thread. An exception escaping `fn` ends the thread
  // and is reported by join() with its message.
  static std::expected<NamedThread, std::string> spawn(const ThreadSpec& spec,
                                                       std::function<void()> fn);

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread: success when `fn` returned, else the message of
  // what it threw.
  std::expected<void, std::string> join();
  void detach();

  struct State;  // opaque: shared with the running thread

 private:
  std::shared_ptr<State> state_;
};

// Starts `fn` on a detached named thread.
std::expected<void, std::string> spawn_detached(const ThreadSpec& spec, std::function<void()> fn);

// Threads parked now, waiting to be taken (for tests).
std::size_t parked_thread_count();

}  // namespace common
