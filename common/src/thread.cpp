#include "common/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace common {

struct NamedThread::State {
  std::string name;
  std::function<void()> fn;
  std::string failure;
  bool failed = false;
  std::atomic<bool> done{false};
};

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = utf8::sequence_length(name, i);
    if (n == 0) n = 1;
    if (i + n > kMax) break;
    i += n;
    cut = i;
  }
  return std::string(name.substr(0, cut));
}

namespace {

using State = NamedThread::State;

constexpr std::size_t kMaxParked = 32;
constexpr auto kParkedFor = std::chrono::seconds(10);

// One operating-system thread: runs its job, then parks for the next.
struct Carrier {
  std::size_t stack_size = 0;
  std::shared_ptr<State> job;  // handed over under the cache's lock
  std::condition_variable wake;
};

struct Cache {
  std::mutex mu;
  std::vector<Carrier*> parked;  // the most recently parked last
};

Cache* the_cache = nullptr;

// A forked child has none of the parent's threads: it forgets the parked
// ones (their records leak) and starts its own.
void before_fork() { the_cache->mu.lock(); }
void after_fork_parent() { the_cache->mu.unlock(); }
void after_fork_child() {
  the_cache->parked.clear();
  the_cache->mu.unlock();
}

// Never destroyed: parked threads wait on it until the process ends.
Cache& cache() {
  static Cache* c = [] {
    the_cache = new Cache;
    // Parking never allocates, so never throws, on a thread about to park.
    the_cache->parked.reserve(kMaxParked);
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return the_cache;
  }();
  return *c;
}

void run(State& s) {
  pthread_setname_np(pthread_self(), s.name.c_str());
  try {
    s.fn();
  } catch (const std::exception& e) {
    s.failed = true;
    s.failure = e.what();
  } catch (...) {
    s.failed = true;
    s.failure = "unknown exception";
  }
  // What the function captured goes before anyone learns that it ended.
  try {
    s.fn = nullptr;
  } catch (...) {
  }
  s.done.store(true, std::memory_order_release);
  s.done.notify_all();
}

void* carrier_main(void* arg) {
  const std::unique_ptr<Carrier> self(static_cast<Carrier*>(arg));
  std::shared_ptr<State> job = std::move(self->job);
  Cache& c = cache();
  for (;;) {
    run(*job);
    job.reset();
    pthread_setname_np(pthread_self(), "parked");
    std::unique_lock lk(c.mu);
    if (c.parked.size() >= kMaxParked) return nullptr;
    c.parked.push_back(self.get());
    if (!self->wake.wait_for(lk, kParkedFor, [&] { return self->job != nullptr; })) {
      std::erase(c.parked, self.get());
      return nullptr;
    }
    job = std::move(self->job);
  }
}

std::size_t effective_stack_size(std::size_t requested) {
  if (requested == 0) return 0;
  return std::max(requested, static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

std::expected<void, std::string> start(const ThreadSpec& spec, std::shared_ptr<State> state) {
  const std::size_t stack = effective_stack_size(spec.stack_size);
  Cache& c = cache();
  {
    std::lock_guard lk(c.mu);
    const auto it = std::find_if(c.parked.rbegin(), c.parked.rend(),
                                 [&](const Carrier* k) { return k->stack_size == stack; });
    if (it != c.parked.rend()) {
      Carrier* k = *it;
      c.parked.erase(std::next(it).base());
      k->job = std::move(state);
      k->wake.notify_one();
      return {};
    }
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::strerror(rc));
    }
  }
  auto carrier = std::make_unique<Carrier>();
  carrier->stack_size = stack;
  carrier->job = std::move(state);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, carrier_main, carrier.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  (void)carrier.release();  // the thread owns it now
  return {};
}

}  // namespace

NamedThread::NamedThread(NamedThread&& o) noexcept : state_(std::move(o.state_)) {}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) state_ = std::move(o.state_);
  return *this;
}

NamedThread::~NamedThread() { detach(); }

std::expected<NamedThread, std::string> NamedThread::spawn(const ThreadSpec& spec,
                                                           std::function<void()> fn) {
  auto state = std::make_shared<State>();
  state->name = os_thread_name(spec.name);
  state->fn = std::move(fn);
  if (auto r = start(spec, state); !r) return std::unexpected(std::move(r).error());
  NamedThread t;
  t.state_ = std::move(state);
  return t;
}

std::expected<void, std::string> NamedThread::join() {
  if (!state_) return std::unexpected(std::string("thread is not joinable"));
  auto state = std::move(state_);
  state->done.wait(false, std::memory_order_acquire);
  if (state->failed) return std::unexpected(std::move(state->failure));
  return {};
}

void NamedThread::detach() { state_.reset(); }

std::expected<void, std::string> spawn_detached(const ThreadSpec& spec, std::function<void()> fn) {
  auto t = NamedThread::spawn(spec, std::move(fn));
  if (!t) return std::unexpected(std::move(t).error());
  t->detach();
  return {};
}

std::size_t parked_thread_count() {
  Cache& c = cache();
  std::lock_guard lk(c.mu);
  return c.parked.size();
}

}  // namespace common
