// OnceCell<T>: a cell filled at most once, by one initialiser at a time,
// never emptied once full. A caller that finds it empty runs its initialiser
// while later callers wait; if the initialiser fails (returns an error or
// throws) the cell stays empty and the next waiter (or caller) runs its own
// initialiser. Used for values shared by concurrent jobs that the first of
// them computes (a trained codebook, a loaded configuration).
//
// Contract: init() runs on the calling thread without the cell's lock held,
// so it may block for long; it must not call back into the same cell.
// References returned stay valid as long as the cell lives. Waiting is not
// interruptible: an initialiser that honours its stop token ends the wait.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace fenwix::runtime {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while empty. Never waits.
  const T* get() const {
    std::lock_guard lk(mu_);
    return state_ == State::Full ? &*value_ : nullptr;
  }

  // Fills the cell if it is empty and nobody is initialising; false otherwise.
  bool set(T value) {
    std::lock_guard lk(mu_);
    if (state_ != State::Empty) return false;
    value_.emplace(std::move(value));
    state_ = State::Full;
    cv_.notify_all();
    return true;
  }

  // `init` is a callable returning std::expected<T, E>. Returns the cell's
  // value (filled by this call or an earlier one) or this call's own error.
  template <class F>
  auto get_or_try_init(F&& init)
      -> std::expected<std::reference_wrapper<const T>,
                       typename std::invoke_result_t<F&>::error_type> {
    using E = typename std::invoke_result_t<F&>::error_type;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != State::Initialising; });
    if (state_ == State::Full) return std::cref(*value_);
    state_ = State::Initialising;
    lk.unlock();
    struct Reset {  // an initialiser that throws leaves the cell empty
      OnceCell* c;
      ~Reset() {
        if (!c) return;
        std::lock_guard g(c->mu_);
        c->state_ = State::Empty;
        c->cv_.notify_all();
      }
    } reset{this};
    auto r = init();
    lk.lock();
    reset.c = nullptr;
    if (!r) {
      state_ = State::Empty;
      cv_.notify_all();
      return std::unexpected<E>(std::move(r).error());
    }
    value_.emplace(std::move(*r));
    state_ = State::Full;
    cv_.notify_all();
    return std::cref(*value_);
  }

 private:
  enum class State { Empty, Initialising, Full };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Empty;
  std::optional<T> value_;
};

}  // namespace fenwix::runtime
