#include "common/thread_pool.h"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/panic.h"

namespace common {

namespace {

// Every place a job runs (a worker, or inline on the posting thread) treats
// an escaping exception alike: logged and swallowed.
void run_job(ThreadPool::Job& job, const std::string& pool) {
  try {
    job();
  } catch (const std::exception& e) {
    FX_LOG_ERROR("fenwix_runtime", "fenwix: job of pool {} failed: {}", pool, e.what());
  } catch (...) {
    FX_LOG_ERROR("fenwix_runtime", "fenwix: job of pool {} failed", pool);
  }
}

// The pool whose worker loop runs on this thread, if any.
thread_local const ThreadPool* current_pool = nullptr;

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads, ThreadSource source)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), source_(source) {}

void ThreadPool::Worker::join() {
  if (own.joinable()) own.join();
  if (parked.joinable()) (void)parked.join();
}

bool ThreadPool::start_worker() {
  Worker w;
  if (source_ == ThreadSource::kParked) {
    std::string name = max_threads_ == 1 ? name_ : fmt::format("{}_{}", name_, threads_.size());
    auto t = NamedThread::spawn({std::move(name), 0}, [this] { worker_loop(); });
    if (!t) {
      FX_LOG_WARN("fenwix_runtime", "fenwix: pool {} could not start a thread: {}", name_, t.error());
      return false;
    }
    w.parked = std::move(*t);
  } else {
    try {
      w.own = std::thread([this] { worker_loop(); });
    } catch (const std::system_error& e) {
      FX_LOG_WARN("fenwix_runtime", "fenwix: pool {} could not start a thread: {}", name_, e.what());
      return false;
    }
  }
  threads_.push_back(std::move(w));
  return true;
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(Job job) {
  std::unique_lock lk(mu_);
  if (shutting_down_) {
    // Nothing may be lost: run it here rather than drop it.
    lk.unlock();
    run_job(job, name_);
    return;
  }
  queue_.push_back(std::move(job));
  // Wake a waiting worker that no earlier post has claimed yet; otherwise
  // start one more, so a burst of jobs is not served by one late riser.
  if (idle_ > wakeups_) {
    ++wakeups_;
    cv_.notify_one();
  } else if (threads_.size() < max_threads_ && !start_worker() && threads_.empty()) {
    // Out of threads: a started worker will get to the job; with none,
    // run it here rather than leave it (and its future) hanging.
    Job j = std::move(queue_.back());
    queue_.pop_back();
    lk.unlock();
    run_job(j, name_);
  }
}

void ThreadPool::worker_loop() {
  current_pool = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (shutting_down_) {
        current_pool = nullptr;
        return;
      }
      ++idle_;
      cv_.wait(lk, [&] { return wakeups_ > 0 || shutting_down_; });
      --idle_;
      if (wakeups_ > 0) --wakeups_;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    run_job(job, name_);
    job = nullptr;  // captured state goes before the lock is taken again
    lk.lock();
  }
}

void ThreadPool::shutdown() {
  FX_ASSERT(current_pool != this, "pool {} shut down from its own worker", name_);
  std::vector<Worker> threads;
  {
    std::lock_guard lk(mu_);
    shutting_down_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t ThreadPool::started_threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace common
