#include "fenwix/runtime/semaphore.h"

#include "common/panic.h"

namespace fenwix::runtime {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    n_ = o.n_;
    o.sem_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (sem_ && n_ > 0) sem_->give_back(n_);
  sem_ = nullptr;
  n_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : capacity_(permits), available_(permits) {}

void Semaphore::grant_locked() {
  while (!queue_.empty() && queue_.front()->n <= available_) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    available_ -= w->n;
    w->granted = true;
    w->cv.notify_one();
  }
}

void Semaphore::give_back(std::size_t n) {
  std::lock_guard lk(mu_);
  available_ += n;
  FX_ASSERT(available_ <= capacity_, "semaphore over-released: {} > {}", available_, capacity_);
  grant_locked();
}

std::expected<Semaphore::Permit, Semaphore::AcquireError> Semaphore::acquire(std::size_t n,
                                                                             std::stop_token stop) {
  FX_ASSERT(n <= capacity_, "semaphore request of {} permits exceeds its capacity {}", n,
            capacity_);
  std::unique_lock lk(mu_);
  if (closed_) return std::unexpected(AcquireError::Closed);
  if (n == 0) return Permit(this, 0);
  if (queue_.empty() && available_ >= n) {
    available_ -= n;
    return Permit(this, n);
  }
  if (stop.stop_requested()) return std::unexpected(AcquireError::Stopped);
  Waiter w{n};
  auto it = queue_.insert(queue_.end(), &w);
  w.cv.wait(lk, stop, [&] { return w.granted || closed_; });
  if (w.granted) {
    // Granted and stopped at once: the grant wins, the caller checks its
    // token itself; no permits are leaked either way.
    return Permit(this, n);
  }
  queue_.erase(it);
  // Leaving may unblock smaller requests that queued behind this one.
  grant_locked();
  return std::unexpected(closed_ ? AcquireError::Closed : AcquireError::Stopped);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(mu_);
  if (closed_ || n > capacity_) return std::nullopt;
  if (n == 0) return Permit(this, 0);
  if (!queue_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return Permit(this, n);
}

void Semaphore::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (Waiter* w : queue_) w->cv.notify_one();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

}  // namespace fenwix::runtime
