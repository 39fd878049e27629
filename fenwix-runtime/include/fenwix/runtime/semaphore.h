// Semaphore: a weighted counting semaphore with FIFO fairness. A request for
// n permits takes all n at once or waits; waiters are served strictly in
// arrival order, so a large request at the head is not starved by smaller
// ones behind it (they wait too). Permits come back when the Permit guard is
// destroyed or released.
//
// Contract:
// - acquire(n) with 0 < n <= capacity blocks until the n permits are granted,
//   the semaphore is closed (AcquireError::Closed) or `stop` is requested
//   (AcquireError::Stopped); a waiter that gives up takes nothing. n == 0
//   succeeds at once with an empty permit. n > capacity is a caller bug
//   (it could never be granted) and panics.
// - try_acquire(n) never waits; it fails while others are queued (FIFO).
// - close() wakes every waiter with Closed and refuses later requests;
//   permits already held stay valid and are returned normally.
// - The semaphore must outlive every Permit taken from it. All members are
//   thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

namespace fenwix::runtime {

class Semaphore {
 public:
  enum class AcquireError { Closed, Stopped };

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(o.sem_), n_(o.n_) { o.sem_ = nullptr; o.n_ = 0; }
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const { return n_; }
    // Returns the permits now (idempotent).
    void release();

   private:
    friend class Semaphore;
    Permit(Semaphore* s, std::size_t n) : sem_(s), n_(n) {}
    Semaphore* sem_ = nullptr;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::expected<Permit, AcquireError> acquire(std::size_t n, std::stop_token stop = {});
  std::optional<Permit> try_acquire(std::size_t n);
  void close();

  bool is_closed() const;
  std::size_t available() const;
  // Requests queued right now (tests wait on it to know a waiter is in line).
  std::size_t waiting() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Waiter {
    std::size_t n;
    bool granted = false;
    std::condition_variable_any cv;  // each waiter is woken alone
  };
  void give_back(std::size_t n);
  void grant_locked();  // serves the queue head while permits suffice

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace fenwix::runtime
