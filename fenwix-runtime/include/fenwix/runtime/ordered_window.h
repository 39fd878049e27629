// ordered_window: runs work(0), work(1), ..., work(count - 1) on a pool with
// at most `limit` of them in flight, and hands their results to consume() on
// the calling thread strictly in index order (a later item that finishes
// early waits for the earlier ones). This is the shape of every fan-out over
// files: search visits files 32 at a time and merges in file order.
//
// Contract:
// - work(i, stop) returns std::expected<T, E>; consume(i, T&&) returns
//   std::expected<void, E>. The result is the first error in index order
//   (from work or consume) or success once all items were consumed.
// - "In flight" counts started items whose result has not been consumed yet,
//   so at most `limit` results are held at a time (limit 0 counts as 1).
//   Item i + limit starts only after item i was consumed.
// - After an error at index e no item after e is started; running items
//   after e have their stop token requested at once; items before e keep
//   running (one of them may fail first and its error then wins). Work that
//   takes semaphore permits should pass its stop token to acquire(), so that
//   cancelled items give up before they take permits.
// - `outer` (the runtime's or a task's stop token) is forwarded to every
//   item's token; stopping it does not skip items, it asks them to end early
//   (they return their own error).
// - Before returning, every started item has finished: work may reference
//   the caller's locals. An exception thrown by work or consume is rethrown
//   here after the started items finished.
// - Call it from a thread that is not a worker of `pool` (see ThreadPool).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenwix/runtime/thread_pool.h"

namespace fenwix::runtime {

template <class Work, class Consume>
auto ordered_window(ThreadPool& pool, std::size_t limit, std::size_t count, Work&& work,
                    Consume&& consume, std::stop_token outer = {})
    -> std::expected<void, typename std::invoke_result_t<Work&, std::size_t,
                                                         std::stop_token>::error_type> {
  using R = std::invoke_result_t<Work&, std::size_t, std::stop_token>;
  using E = typename R::error_type;
  if (limit == 0) limit = 1;

  struct Slot {
    std::stop_source stop;
    std::optional<R> result;
    std::exception_ptr exc;
    bool done = false;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;  // started and not yet finished
  } sh;
  std::vector<Slot> slots(count);
  std::size_t next_start = 0;
  std::size_t first_failed = count;  // lowest index known to have failed

  // Cancels items after index e (under sh.mu).
  auto cancel_after = [&](std::size_t e) {
    for (std::size_t j = e + 1; j < next_start; ++j) slots[j].stop.request_stop();
  };
  std::stop_callback on_outer(outer, [&] {
    std::lock_guard lk(sh.mu);
    for (std::size_t j = 0; j < next_start; ++j) slots[j].stop.request_stop();
  });

  // Marks item i started (under sh.mu); launch() posts it with the lock
  // released, since a pool that is shutting down runs the job inline.
  auto prepare = [&](std::size_t i) {
    if (outer.stop_requested() || i > first_failed) slots[i].stop.request_stop();
    ++sh.running;
  };
  auto launch = [&](std::size_t i) {
    pool.post([&, i] {
      Slot& slot = slots[i];
      std::optional<R> r;
      std::exception_ptr ex;
      try {
        r.emplace(work(i, slot.stop.get_token()));
      } catch (...) {
        ex = std::current_exception();
      }
      std::lock_guard lk(sh.mu);
      slot.result = std::move(r);
      slot.exc = ex;
      slot.done = true;
      if ((ex || !*slot.result) && i < first_failed) {
        first_failed = i;
        cancel_after(i);
      }
      --sh.running;
      sh.cv.notify_all();
    });
  };

  auto finish = [&](std::unique_lock<std::mutex>& lk) {
    for (std::size_t j = 0; j < next_start; ++j) slots[j].stop.request_stop();
    sh.cv.wait(lk, [&] { return sh.running == 0; });
  };

  std::unique_lock lk(sh.mu);
  while (next_start < count && next_start < limit) {
    std::size_t i = next_start++;
    prepare(i);
    lk.unlock();
    launch(i);
    lk.lock();
  }
  for (std::size_t i = 0; i < count; ++i) {
    sh.cv.wait(lk, [&] { return slots[i].done; });
    if (slots[i].exc) {
      auto ex = slots[i].exc;
      finish(lk);
      std::rethrow_exception(ex);
    }
    R r = std::move(*slots[i].result);
    slots[i].result.reset();
    if (!r) {
      finish(lk);
      return std::unexpected<E>(std::move(r).error());
    }
    lk.unlock();
    std::expected<void, E> c;
    try {
      c = consume(i, std::move(*r));
    } catch (...) {
      lk.lock();
      finish(lk);
      throw;
    }
    lk.lock();
    if (!c) {
      first_failed = i;
      finish(lk);
      return std::unexpected<E>(std::move(c).error());
    }
    if (next_start < count && first_failed == count) {
      std::size_t j = next_start++;
      prepare(j);
      lk.unlock();
      launch(j);
      lk.lock();
    }
  }
  return {};
}

}  // namespace fenwix::runtime
