#include "common/thread.h"

#include <pthread.h>

#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "common/utf8.h"

namespace common {

struct NamedThread::State {
  std::string name;
  std::function<void()> fn;
  std::string failure;
  bool failed = false;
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

void* trampoline(void* arg) {
  // Holds the state until the thread ends, whether or not anyone joins.
  auto state = std::move(*static_cast<std::shared_ptr<NamedThread::State>*>(arg));
  delete static_cast<std::shared_ptr<NamedThread::State>*>(arg);
  pthread_setname_np(pthread_self(), state->name.c_str());
  try {
    state->fn();
  } catch (const std::exception& e) {
    state->failed = true;
    state->failure = e.what();
  } catch (...) {
    state->failed = true;
    state->failure = "unknown exception";
  }
  state->fn = nullptr;
  return nullptr;
}

std::expected<pthread_t, std::string> start(const ThreadSpec& spec,
                                            const std::shared_ptr<NamedThread::State>& state) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
  if (spec.stack_size != 0) {
    const auto min = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t size = spec.stack_size < min ? min : spec.stack_size;
    if (int rc = pthread_attr_setstacksize(&attr, size); rc != 0) {
      pthread_attr_destroy(&attr);
      return std::unexpected(std::strerror(rc));
    }
  }
  auto* arg = new std::shared_ptr<NamedThread::State>(state);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return tid;
}

}  // namespace

NamedThread::NamedThread(NamedThread&& o) noexcept
    : state_(std::move(o.state_)), handle_(std::exchange(o.handle_, 0)) {}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) {
    detach();
    state_ = std::move(o.state_);
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

NamedThread::~NamedThread() { detach(); }

std::expected<NamedThread, std::string> NamedThread::spawn(const ThreadSpec& spec,
                                                           std::function<void()> fn) {
  auto state = std::make_shared<State>();
  state->name = os_thread_name(spec.name);
  state->fn = std::move(fn);
  auto tid = start(spec, state);
  if (!tid) return std::unexpected(std::move(tid).error());
  NamedThread t;
  t.state_ = std::move(state);
  t.handle_ = static_cast<unsigned long>(*tid);
  return t;
}

std::expected<void, std::string> NamedThread::join() {
  if (!state_) return std::unexpected(std::string("thread is not joinable"));
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  auto state = std::move(state_);
  handle_ = 0;
  if (state->failed) return std::unexpected(std::move(state->failure));
  return {};
}

void NamedThread::detach() {
  if (!state_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  state_.reset();
  handle_ = 0;
}

std::expected<void, std::string> spawn_detached(const ThreadSpec& spec, std::function<void()> fn) {
  auto t = NamedThread::spawn(spec, std::move(fn));
  if (!t) return std::unexpected(std::move(t).error());
  t->detach();
  return {};
}

}  // namespace common
