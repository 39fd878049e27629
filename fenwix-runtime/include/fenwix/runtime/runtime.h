// Runtime: the executors of one module call, one TableWriter or one
// WorkingMemoryBuffer. Store and catalog operations are blocking functions;
// the runtime decides where they run and stops what runs in the background.
//
// A Runtime owns:
// - io(): a pool for per-file work (file searches, concurrent reads); its
//   size bounds how much such work overlaps. Size: FENWIX_WORKER_THREADS when
//   it is a positive integer, else max(32, hardware threads).
// - blocking(): a pool for CPU-heavy steps (writing a data file with its
//   index, IVF-PQ training). Size: FENWIX_MAX_BLOCKING_THREADS when it is a
//   positive integer, else 64.
// - one timer thread for call_after();
// - a stop source, and a registry of background tasks (spawn_background),
//   each on a thread of its own.
// Threads start when work is first given to them, never in the constructor,
// so a runtime per call costs a few allocations when it runs nothing.
// The process-wide data-parallel pool (oneTBB) is separate.
//
// Shutdown (shutdown() or the destructor, which must not run on one of the
// runtime's own threads): requests stop on the runtime and on every
// background task, drops timers that have not fired, joins the background
// tasks, then lets the pools finish their queued jobs and joins them. A
// background task therefore stops at its next suspension point: every such
// point (each storage or catalog call, each sleep) checks its stop token, and
// sleep_for() wakes at once when stop is requested. Everything a task holds
// must be owned by the task (shared_ptr), not borrowed from a caller's frame;
// the runtime itself may be used from its tasks (its pools outlive them).
//
// Threads of a runtime never call into Python.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fenwix/runtime/once_cell.h"
#include "fenwix/runtime/ordered_window.h"
#include "fenwix/runtime/semaphore.h"
#include "fenwix/runtime/thread_pool.h"

namespace fenwix::runtime {

// Sleeps for `d` unless `stop` is requested first. true: the whole time
// passed; false: stop was requested (returns promptly, also when it already
// was at the call).
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds d);

// Pool sizes from the environment (see Runtime).
std::size_t default_io_threads();
std::size_t default_blocking_threads();

// Handle of a background task. Copies refer to the same task; dropping every
// handle does not stop the task (the runtime does, at the latest).
class TaskHandle {
 public:
  TaskHandle() = default;
  // Requests stop on this task only.
  void abort() const;
  // Whether the task's function has returned (or never started).
  bool finished() const;
  // Waits until finished() (not interruptible).
  void wait() const;
  const std::string& name() const;

 private:
  friend class Runtime;
  struct State;
  std::shared_ptr<State> state_;
};

// Handle of a callback scheduled with call_after.
class TimerHandle {
 public:
  TimerHandle() = default;
  // Drops the callback if it has not started; true when it was dropped.
  bool cancel() const;

  struct State;  // opaque

 private:
  friend class Runtime;
  std::shared_ptr<State> state_;
};

struct RuntimeOptions {
  std::size_t io_threads = 0;        // 0: default_io_threads()
  std::size_t blocking_threads = 0;  // 0: default_blocking_threads()
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  ThreadPool& io() { return io_; }
  ThreadPool& blocking() { return blocking_; }

  // Runs `fn(stop_token)` on a thread of its own, registered with this
  // runtime; the token is requested by handle.abort() and by shutdown. A
  // task spawned after shutdown began never runs (its handle is finished).
  // An exception escaping fn is logged at error level and ends the task.
  TaskHandle spawn_background(std::string name, std::move_only_function<void(std::stop_token)> fn);

  // Runs `fn` on the timer thread once `delay` has passed, unless cancelled
  // or the runtime shuts down first. Callbacks must be short (hand longer
  // work to a pool); they run one at a time.
  TimerHandle call_after(std::chrono::nanoseconds delay, std::move_only_function<void()> fn);

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stop_requested() const { return stop_.stop_requested(); }
  // Requests stop on the runtime and every background task; joins nothing.
  void request_stop();
  // sleep_for(stop_token(), d).
  bool sleep_for(std::chrono::nanoseconds d) const;

  // Stops and joins everything (idempotent; see the file comment).
  void shutdown();

  // Background tasks whose function has not returned yet.
  std::size_t running_background_tasks() const;

 private:
  void timer_loop();

  std::stop_source stop_;
  ThreadPool io_;
  ThreadPool blocking_;

  mutable std::mutex tasks_mu_;
  struct TaskEntry;
  std::vector<std::unique_ptr<TaskEntry>> tasks_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::vector<std::shared_ptr<TimerHandle::State>> timers_;  // min-heap on deadline
  std::thread timer_thread_;
  bool timer_stop_ = false;
  std::uint64_t timer_seq_ = 0;

  std::atomic<bool> shut_down_{false};
};

}  // namespace fenwix::runtime
