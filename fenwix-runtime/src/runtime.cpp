#include "fenwix/runtime/runtime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "common/log.h"
#include "common/panic.h"

namespace fenwix::runtime {

namespace {

constexpr const char* kTarget = "fenwix_runtime";

std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  std::string_view s(v);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n == 0) {
    FX_LOG_WARN(kTarget, "fenwix: ignoring {}=\"{}\": not a positive integer", name, s);
    return fallback;
  }
  return n;
}

// Read once: the call walks /sys, and a runtime is made per module call.
std::size_t hardware_threads() {
  static const std::size_t n = [] {
    unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? std::size_t{1} : std::size_t{h};
  }();
  return n;
}

}  // namespace

bool sleep_for(std::stop_token stop, std::chrono::nanoseconds d) {
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // wait_for with a stop token wakes as soon as stop is requested; the
  // predicate is never true otherwise, so spurious wake-ups just wait again.
  bool stopped = cv.wait_for(lk, stop, d, [] { return false; });
  (void)stopped;
  return !stop.stop_requested();
}

std::size_t default_io_threads() {
  return env_count("FENWIX_WORKER_THREADS", std::max<std::size_t>(32, hardware_threads()));
}

std::size_t default_blocking_threads() { return env_count("FENWIX_MAX_BLOCKING_THREADS", 64); }

// ---- background tasks ----

struct TaskHandle::State {
  std::string name;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

void TaskHandle::abort() const {
  if (state_) state_->stop.request_stop();
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->finished; });
}

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

struct Runtime::TaskEntry {
  std::shared_ptr<TaskHandle::State> state;
  std::thread thread;
};

// ---- timers ----

struct TimerHandle::State {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t seq = 0;
  std::move_only_function<void()> fn;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
};

bool TimerHandle::cancel() const {
  if (!state_) return false;
  bool was = state_->cancelled.exchange(true);
  return !was && !state_->started.load();
}

namespace {
struct TimerLater {
  bool operator()(const std::shared_ptr<TimerHandle::State>& a,
                  const std::shared_ptr<TimerHandle::State>& b) const {
    if (a->deadline != b->deadline) return a->deadline > b->deadline;
    return a->seq > b->seq;
  }
};
}  // namespace

// ---- runtime ----

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions o)
    : io_("io", o.io_threads ? o.io_threads : default_io_threads()),
      blocking_("blocking", o.blocking_threads ? o.blocking_threads : default_blocking_threads()) {}

Runtime::~Runtime() { shutdown(); }

TaskHandle Runtime::spawn_background(std::string name,
                                     std::move_only_function<void(std::stop_token)> fn) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>();
  h.state_->name = std::move(name);
  std::lock_guard lk(tasks_mu_);
  // Reap tasks that already ended so a long-lived runtime does not gather
  // dead threads.
  std::erase_if(tasks_, [](std::unique_ptr<TaskEntry>& e) {
    std::lock_guard g(e->state->mu);
    if (!e->state->finished) return false;
    if (e->thread.joinable()) e->thread.join();
    return true;
  });
  if (shut_down_.load() || stop_.stop_requested()) {
    h.state_->stop.request_stop();
    h.state_->finished = true;
    return h;
  }
  auto entry = std::make_unique<TaskEntry>();
  entry->state = h.state_;
  try {
    entry->thread = std::thread([st = h.state_, fn = std::move(fn)]() mutable {
      try {
        fn(st->stop.get_token());
      } catch (const std::exception& e) {
        FX_LOG_ERROR(kTarget, "fenwix: background task {} failed: {}", st->name, e.what());
      } catch (...) {
        FX_LOG_ERROR(kTarget, "fenwix: background task {} failed", st->name);
      }
      fn = nullptr;  // release what the task owned before reporting the end
      std::lock_guard g(st->mu);
      st->finished = true;
      st->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // Like a task stopped by shutdown before it ran: its work stays undone
    // (and recoverable), the caller is not handed an exception.
    FX_LOG_ERROR(kTarget, "fenwix: background task {} could not start: {}", h.state_->name,
                 e.what());
    h.state_->stop.request_stop();
    h.state_->finished = true;
    return h;
  }
  tasks_.push_back(std::move(entry));
  return h;
}

std::size_t Runtime::running_background_tasks() const {
  std::lock_guard lk(tasks_mu_);
  std::size_t n = 0;
  for (auto& e : tasks_) {
    std::lock_guard g(e->state->mu);
    if (!e->state->finished) ++n;
  }
  return n;
}

TimerHandle Runtime::call_after(std::chrono::nanoseconds delay,
                                std::move_only_function<void()> fn) {
  TimerHandle h;
  h.state_ = std::make_shared<TimerHandle::State>();
  h.state_->deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  h.state_->fn = std::move(fn);
  std::lock_guard lk(timer_mu_);
  if (timer_stop_ || shut_down_.load()) {
    h.state_->cancelled = true;
    return h;
  }
  h.state_->seq = timer_seq_++;
  timers_.push_back(h.state_);
  std::push_heap(timers_.begin(), timers_.end(), TimerLater{});
  if (!timer_thread_.joinable()) {
    try {
      timer_thread_ = std::thread([this] { timer_loop(); });
    } catch (const std::system_error& e) {
      FX_LOG_ERROR(kTarget, "fenwix: timer thread could not start: {}", e.what());
      timers_.clear();  // without the thread no pending timer could ever run
      h.state_->cancelled = true;
    }
  } else {
    timer_cv_.notify_all();
  }
  return h;
}

void Runtime::timer_loop() {
  std::unique_lock lk(timer_mu_);
  while (!timer_stop_) {
    if (timers_.empty()) {
      timer_cv_.wait(lk);
      continue;
    }
    auto next = timers_.front();
    if (next->cancelled.load()) {
      std::pop_heap(timers_.begin(), timers_.end(), TimerLater{});
      timers_.pop_back();
      continue;
    }
    if (std::chrono::steady_clock::now() < next->deadline) {
      timer_cv_.wait_until(lk, next->deadline);
      continue;
    }
    std::pop_heap(timers_.begin(), timers_.end(), TimerLater{});
    timers_.pop_back();
    next->started = true;
    if (next->cancelled.load()) continue;
    lk.unlock();
    try {
      next->fn();
    } catch (const std::exception& e) {
      FX_LOG_ERROR(kTarget, "fenwix: timer callback failed: {}", e.what());
    } catch (...) {
      FX_LOG_ERROR(kTarget, "fenwix: timer callback failed");
    }
    next->fn = nullptr;
    lk.lock();
  }
}

void Runtime::request_stop() {
  stop_.request_stop();
  std::lock_guard lk(tasks_mu_);
  for (auto& e : tasks_) e->state->stop.request_stop();
}

bool Runtime::sleep_for(std::chrono::nanoseconds d) const {
  return runtime::sleep_for(stop_.get_token(), d);
}

void Runtime::shutdown() {
  if (shut_down_.exchange(true)) return;
  request_stop();
  {
    std::lock_guard lk(timer_mu_);
    timer_stop_ = true;
    timers_.clear();
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) {
    FX_ASSERT(timer_thread_.get_id() != std::this_thread::get_id(),
              "runtime shut down from its timer thread");
    timer_thread_.join();
  }
  std::vector<std::unique_ptr<TaskEntry>> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& e : tasks) {
    if (!e->thread.joinable()) continue;
    FX_ASSERT(e->thread.get_id() != std::this_thread::get_id(),
              "runtime shut down from its own background task {}", e->state->name);
    e->thread.join();
  }
  // Background tasks may have used the pools until they ended.
  io_.shutdown();
  blocking_.shutdown();
}

}  // namespace fenwix::runtime
