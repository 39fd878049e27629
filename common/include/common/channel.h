// Multi-producer multi-consumer channels shared by the table layer and the
// engine: first in, first out, bounded (a send blocks while `capacity`
// messages wait) or unbounded.
//
// Senders and receivers are counted handles (copy one to add a producer or
// consumer). Once every Sender is gone, receivers drain what is queued and
// then get "disconnected" (nullopt). Once every Receiver is gone, a send
// fails at once, blocked senders included, and hands the message back.
// Messages still queued when the last handle goes are destroyed with the
// shared state.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace common {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { add(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `msg`, waiting while the channel is full. Fails (giving `msg`
  // back) when no receiver is left, also while waiting.
  std::expected<void, T> send(T msg) {
    if (!state_) return std::unexpected(std::move(msg));
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] {
      return state_->receivers == 0 || state_->capacity == 0 ||
             state_->queue.size() < state_->capacity;
    });
    if (state_->receivers == 0) return std::unexpected(std::move(msg));
    state_->queue.push_back(std::move(msg));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // Drops this handle (the last one disconnects the receivers).
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->senders;
    }
    state_->not_empty.notify_all();
    state_.reset();
  }
  bool valid() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : state_(o.state_) { add(); }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // The next message, waiting while the channel is empty; nullopt once it
  // is empty and every sender is gone.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) return std::nullopt;
    T msg = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return msg;
  }

  // Up to `max` (> 0) messages appended to `out` in order, waiting while the
  // channel is empty; how many were taken, 0 once it is empty and every
  // sender is gone. One lock and at most one wake-up of blocked senders for
  // them all: a consumer slower than its producer otherwise woke it for
  // every message.
  std::size_t recv_many(std::vector<T>& out, std::size_t max) {
    if (!state_ || max == 0) return 0;
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    const std::size_t n = std::min(max, state_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    lock.unlock();
    if (n > 0) state_->not_full.notify_all();
    return n;
  }

  // Drops this handle (the last one makes every send fail and wakes
  // blocked senders).
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      --state_->receivers;
    }
    state_->not_full.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void add() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` waiting messages; 0 makes it
// unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity;
  s->senders = 1;
  s->receivers = 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace common
