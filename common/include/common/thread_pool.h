// ThreadPool: a pool of worker threads that start lazily, shared by the
// table layer and the engine. A job is queued;
// when no started worker is idle and fewer than max_threads are running, one
// more thread starts for it. A pool that never gets a job never starts a
// thread, so making one costs a few allocations.
//
// Contract:
// - post() and submit() may be called from any thread, the pool's own workers
//   included. Jobs run in FIFO order of posting, each on some worker.
// - A job must not wait for a later job of the same pool unless the pool has
//   a free worker to spare (a job blocking on its own pool can deadlock a
//   full pool). Callers that fan out and wait (ordered_window) run on a
//   thread of another pool or the caller's own thread.
// - submit() returns a std::future; an exception thrown by the job (a Panic)
//   is stored in it and rethrown by get(). post()'s jobs must not throw: an
//   escaping exception is logged and swallowed so the worker survives.
// - shutdown() (also run by the destructor) lets the queued jobs run to the
//   end, then joins every worker. Jobs posted after shutdown run inline on
//   the posting thread, so no job (and no future) is ever dropped; so does a
//   job that finds no worker and cannot start one (out of threads).
// - With ThreadSource::kParked the workers are named threads taken from the
//   process's parked ones (common/thread.h), named after the pool (with
//   "_{i}" in a pool of several), and park again at shutdown: for pools made
//   and dropped often, whose thread starts would otherwise dominate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/thread.h"

namespace common {

enum class ThreadSource {
  kOwn,     // threads started for the pool, ended at shutdown
  kParked,  // taken from and given back to the parked named threads
};

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;

  // `name` appears in log messages (and, with kParked, thread names);
  // max_threads >= 1.
  ThreadPool(std::string name, std::size_t max_threads, ThreadSource source = ThreadSource::kOwn);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(Job job);

  template <class F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    post([t = std::move(task)]() mutable { t(); });
    return fut;
  }

  void shutdown();

  std::size_t max_threads() const { return max_threads_; }
  // Threads started so far (for tests and benchmarks).
  std::size_t started_threads() const;
  const std::string& name() const { return name_; }

 private:
  void worker_loop();
  // Starts one more worker; false when no thread could be had (logged).
  bool start_worker();

  struct Worker {
    std::thread own;
    NamedThread parked;
    void join();
  };

  std::string name_;
  std::size_t max_threads_;
  ThreadSource source_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<Worker> threads_;
  std::size_t idle_ = 0;     // workers waiting for a job
  std::size_t wakeups_ = 0;  // notifications sent and not yet taken by a worker
  bool shutting_down_ = false;
};

}  // namespace common
