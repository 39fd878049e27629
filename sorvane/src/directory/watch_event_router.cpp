#include <exception>

#include "common/log.h"
#include "common/thread.h"
#include "sorvane/directory/directory.h"

namespace sorvane {

WatchHandle WatchEventRouter::subscribe(WatchCallback cb) {
  auto holder = std::make_shared<const WatchCallback>(std::move(cb));
  std::unique_lock lock(mu_);
  callbacks_.push_back(holder);
  return WatchHandle(std::move(holder));
}

FutureResult<void> WatchEventRouter::broadcast() {
  std::vector<std::shared_ptr<const WatchCallback>> live;
  {
    std::unique_lock lock(mu_);
    // Dead registrations are dropped in place, so the live ones keep
    // running in registration order.
    std::erase_if(callbacks_, [&](const std::weak_ptr<const WatchCallback>& w) {
      auto cb = w.lock();
      if (!cb) return true;
      live.push_back(std::move(cb));
      return false;
    });
  }
  auto [promise_end, future] = FutureResult<void>::create("One of the callback panicked.");
  if (live.empty()) {
    promise_end.set_value({});
    return std::move(future);
  }
  // Shared so the thread's function stays copyable; dropping the last
  // reference unanswered is what the waiter sees as a failure.
  auto promise = std::make_shared<std::promise<Result<void>>>(std::move(promise_end));
  auto spawned = common::spawn_detached(
      {"watch-callbacks", 0},
      [live = std::move(live), promise = std::move(promise)]() mutable {
        bool all_ran = true;
        try {
          for (const auto& cb : live) (*cb)();
        } catch (...) {
          all_ran = false;
        }
        // The callbacks are let go before the waiter learns the outcome, so
        // a handle dropped after wait() is never called by this broadcast.
        live.clear();
        if (all_ran) promise->set_value({});
        promise.reset();  // unanswered: the waiter sees the failure message
      });
  if (!spawned) {
    FX_LOG_ERROR("sorvane::directory::watch_event_router",
                 "Failed to spawn thread to call watch callbacks. Cause: {}", spawned.error());
  }
  return std::move(future);
}

}  // namespace sorvane
