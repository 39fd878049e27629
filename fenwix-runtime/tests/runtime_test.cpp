#include "fenwix/runtime/runtime.h"

#include <gtest/gtest.h>

#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fenwix::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runtime, StartsNoThreadUntilWorkArrives) {
  Runtime rt(RuntimeOptions{4, 4});
  EXPECT_EQ(rt.io().started_threads(), 0u);
  EXPECT_EQ(rt.blocking().started_threads(), 0u);
  EXPECT_EQ(rt.io().submit([] { return 7; }).get(), 7);
  EXPECT_EQ(rt.io().started_threads(), 1u);
  EXPECT_EQ(rt.blocking().started_threads(), 0u);
}

TEST(Runtime, DropWhileBackgroundTaskSleepsStopsItPromptly) {
  std::atomic<bool> slept_fully{true};
  std::atomic<bool> ended{false};
  auto t0 = Clock::now();
  {
    Runtime rt;
    std::atomic<bool> started{false};
    rt.spawn_background("sleeper", [&](std::stop_token st) {
      started = true;
      slept_fully = sleep_for(st, 3600s);
      ended = true;
    });
    while (!started) std::this_thread::yield();
    // A timer that has not fired must not run after shutdown either.
    rt.call_after(3600s, [&] { ADD_FAILURE() << "timer ran after shutdown"; });
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(slept_fully);
  // Generous bound: the point is that the hour-long sleep did not run out.
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST(Runtime, AbortStopsOneTaskAndShutdownRefusesNewOnes) {
  Runtime rt;
  std::atomic<int> stopped{0};
  auto a = rt.spawn_background("a", [&](std::stop_token st) {
    if (!sleep_for(st, 3600s)) ++stopped;
  });
  auto b = rt.spawn_background("b", [&](std::stop_token st) {
    if (!sleep_for(st, 3600s)) ++stopped;
  });
  a.abort();
  a.wait();
  EXPECT_TRUE(a.finished());
  EXPECT_FALSE(b.finished());
  EXPECT_EQ(stopped, 1);
  rt.shutdown();
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(stopped, 2);
  bool ran = false;
  auto c = rt.spawn_background("late", [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(ran);
}

TEST(Runtime, TimersFireInDeadlineOrderAndCancelledOnesDoNot) {
  Runtime rt;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> fired{0};
  auto push = [&](int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
    ++fired;
  };
  rt.call_after(300ms, [&] { push(3); });
  rt.call_after(100ms, [&] { push(1); });
  auto dropped = rt.call_after(200ms, [&] { push(99); });
  rt.call_after(200ms, [&] { push(2); });
  EXPECT_TRUE(dropped.cancel());
  while (fired < 3) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(30ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, SleepReturnsAtOnceWhenStopAlreadyRequested) {
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(sleep_for(src.get_token(), 3600s));
  EXPECT_TRUE(sleep_for(std::stop_token{}, 1ms));
}

TEST(Runtime, PoolSizesFromEnvironment) {
  struct Case {
    const char* value;
    std::size_t want;
  };
  const std::size_t fallback = 64;
  for (Case c : {Case{"3", 3}, Case{"0", fallback}, Case{"-2", fallback}, Case{"4x", fallback},
                 Case{"", fallback}}) {
    ::setenv("FENWIX_MAX_BLOCKING_THREADS", c.value, 1);
    EXPECT_EQ(default_blocking_threads(), c.want) << "value " << c.value;
  }
  ::unsetenv("FENWIX_MAX_BLOCKING_THREADS");
  ::setenv("FENWIX_WORKER_THREADS", "5", 1);
  EXPECT_EQ(default_io_threads(), 5u);
  ::unsetenv("FENWIX_WORKER_THREADS");
  EXPECT_GE(default_io_threads(), 32u);
}

TEST(ThreadPool, ExceptionReachesTheFutureAndPoolKeepsWorking) {
  ThreadPool pool("t", 1);
  auto f = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_EQ(pool.submit([] { return 1; }).get(), 1);
  pool.shutdown();
  // After shutdown jobs run inline: nothing is dropped.
  EXPECT_EQ(pool.submit([] { return 2; }).get(), 2);
}

TEST(ThreadPool, InlineJobsAfterShutdownSwallowWhatTheyThrowLikeAWorker) {
  common::log::CaptureSink logs;
  ThreadPool pool("inline", 1);
  pool.shutdown();
  EXPECT_NO_THROW(pool.post([] { throw std::runtime_error("boom"); }));
  EXPECT_NO_THROW(pool.post([] { throw 42; }));
  EXPECT_TRUE(logs.contains(common::log::Level::Error, "job of pool inline failed: boom"));
  const auto events = logs.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const common::log::Event& e) {
    return e.level == common::log::Level::Error && e.message == "fenwix: job of pool inline failed";
  }));
}

TEST(ThreadPool, BurstOnIdleWorkersRunsConcurrently) {
  // Jobs that can only finish together: each needs a worker of its own at
  // the same time. The burst lands on a pool whose one started worker is
  // idle, so the pool must start more rather than queue behind it.
  constexpr int kJobs = 4;
  ThreadPool pool("t", kJobs);
  pool.submit([] {}).get();
  std::this_thread::sleep_for(20ms);  // the first worker goes idle
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < kJobs; ++i) {
    fs.push_back(pool.submit([&] {
      ++arrived;
      auto until = Clock::now() + 10s;
      while (arrived < kJobs && Clock::now() < until) std::this_thread::sleep_for(100us);
      if (arrived == kJobs) ++met;
    }));
  }
  for (auto& f : fs) f.get();
  EXPECT_EQ(met, kJobs);
  EXPECT_EQ(pool.started_threads(), static_cast<std::size_t>(kJobs));
}

// ---- semaphore ----

TEST(Semaphore, NeverOverGrantsUnderContention) {
  constexpr std::size_t kCap = 8;
  Semaphore sem(kCap);
  std::atomic<std::size_t> in_use{0}, peak{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 1000; ++i) {
        std::size_t n = 1 + rng() % kCap;
        auto p = sem.acquire(n);
        ASSERT_TRUE(p.has_value());
        std::size_t now = in_use.fetch_add(n) + n;
        if (now > kCap) over = true;
        std::size_t pk = peak.load();
        while (now > pk && !peak.compare_exchange_weak(pk, now)) {
        }
        if (rng() % 4 == 0) std::this_thread::yield();
        in_use.fetch_sub(n);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
  EXPECT_LE(peak.load(), kCap);
  EXPECT_EQ(sem.available(), kCap);
}

TEST(Semaphore, FifoHeadIsNotOvertakenAndStoppedWaiterTakesNothing) {
  Semaphore sem(4);
  auto held = sem.acquire(3);  // 1 left
  ASSERT_TRUE(held);

  std::atomic<int> step{0};
  std::stop_source big_stop;
  std::thread big([&] {
    auto p = sem.acquire(4, big_stop.get_token());  // waits: needs all four
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Semaphore::AcquireError::Stopped);
    step = 1;
  });
  // Wait until the big request is queued: then a small one must queue too.
  while (sem.waiting() < 1) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(sem.try_acquire(1)) << "try_acquire overtook the queued big request";
  std::atomic<bool> small_got{false};
  std::thread small([&] {
    auto p = sem.acquire(1);
    EXPECT_TRUE(p.has_value());
    small_got = true;
  });
  // Only once the small request is in line does its not being served say
  // anything: a thread that has not started yet has not been overtaken.
  while (sem.waiting() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(small_got) << "a later small request overtook the queued big one";
  // The big waiter gives up: it must take nothing, and the small one behind
  // it is served from the permit that was free all along.
  big_stop.request_stop();
  big.join();
  small.join();
  EXPECT_TRUE(small_got);
  EXPECT_EQ(sem.available(), 1u);
  held->release();
  EXPECT_EQ(sem.available(), 4u);
}

TEST(Semaphore, CloseWakesWaitersAndRefusesNewRequests) {
  Semaphore sem(1);
  auto held = sem.acquire(1);
  std::thread waiter([&] {
    auto p = sem.acquire(1);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Semaphore::AcquireError::Closed);
  });
  while (sem.waiting() < 1) std::this_thread::sleep_for(1ms);  // close wakes a real waiter
  sem.close();
  waiter.join();
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_FALSE(sem.acquire(1).has_value());
  EXPECT_FALSE(sem.try_acquire(1).has_value());
  held->release();  // held permits still come back
  EXPECT_EQ(sem.available(), 1u);
}

// ---- once-cell ----

TEST(OnceCell, OneInitialiserAtATimeAndFailureLeavesItEmpty) {
  OnceCell<std::string> cell;
  std::atomic<int> calls{0};
  auto failing = [&]() -> std::expected<std::string, int> {
    ++calls;
    return std::unexpected(5);
  };
  auto r = cell.get_or_try_init(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), 5);
  EXPECT_EQ(cell.get(), nullptr);

  // Many threads at once: the first initialiser fails, exactly one later
  // one succeeds, nobody runs an initialiser after the value is in.
  std::atomic<int> attempts{0};
  std::atomic<int> concurrent{0}, max_concurrent{0};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto v = cell.get_or_try_init([&]() -> std::expected<std::string, int> {
        int c = ++concurrent;
        int m = max_concurrent.load();
        while (c > m && !max_concurrent.compare_exchange_weak(m, c)) {
        }
        std::this_thread::sleep_for(5ms);
        int a = attempts++;
        --concurrent;
        if (a == 0) return std::unexpected(1);
        return std::string("value");
      });
      if (v) {
        EXPECT_EQ(v->get(), "value");
        ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_concurrent, 1);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(ok, 7);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "value");
  EXPECT_FALSE(cell.set("other"));
}

TEST(OnceCell, ThrowingInitialiserLeavesItEmpty) {
  OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_try_init([]() -> std::expected<int, int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto v = cell.get_or_try_init([]() -> std::expected<int, int> { return 3; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get(), 3);
}

// ---- ordered window ----

using IntResult = std::expected<int, std::string>;

TEST(OrderedWindow, ConsumesInOrderWithBoundedInFlight) {
  ThreadPool pool("w", 16);
  constexpr std::size_t kN = 40, kLimit = 4;
  std::atomic<int> running{0}, peak{0};
  std::vector<std::size_t> seen;
  auto r = ordered_window(
      pool, kLimit, kN,
      [&](std::size_t i, std::stop_token) -> IntResult {
        int c = ++running;
        int p = peak.load();
        while (c > p && !peak.compare_exchange_weak(p, c)) {
        }
        // Earlier items take longer, so later ones finish first.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (kLimit - i % kLimit)));
        --running;
        return static_cast<int>(i * 10);
      },
      [&](std::size_t i, int v) -> std::expected<void, std::string> {
        EXPECT_EQ(v, static_cast<int>(i * 10));
        seen.push_back(i);
        return {};
      });
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), kN);
  for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_LE(peak.load(), static_cast<int>(kLimit));
}

TEST(OrderedWindow, FirstErrorInOrderWinsAndNothingStartsAfterIt) {
  ThreadPool pool("w", 8);
  constexpr std::size_t kN = 50;
  std::vector<std::atomic<bool>> started(kN);
  std::atomic<int> cancelled_late{0};
  std::vector<std::size_t> consumed;
  std::atomic<bool> five_failed{false};
  auto r = ordered_window(
      pool, 8, kN,
      [&](std::size_t i, std::stop_token st) -> IntResult {
        started[i] = true;
        if (i == 5) {
          five_failed = true;
          return std::unexpected("five");  // fails at once
        }
        if (i == 3) {
          std::this_thread::sleep_for(30ms);  // fails later, but earlier in order
          return std::unexpected("three");
        }
        // Items before the failure wait until it happened, so nothing is
        // consumed (and nothing new started) before the error is known.
        if (i < 3) {
          while (!five_failed) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(20ms);
        }
        if (i > 5) {
          // Running items after the failure are told to stop.
          if (!sleep_for(st, 10s)) ++cancelled_late;
          return std::unexpected("cancelled");
        }
        return static_cast<int>(i);
      },
      [&](std::size_t i, int) -> std::expected<void, std::string> {
        consumed.push_back(i);
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "three");
  EXPECT_EQ(consumed, (std::vector<std::size_t>{0, 1, 2}));
  for (std::size_t i = 8; i < kN; ++i) EXPECT_FALSE(started[i]) << "item " << i << " started";
  EXPECT_EQ(cancelled_late, 2);  // items 6 and 7 were in flight
}

TEST(OrderedWindow, CancelledItemsGiveUpBeforeTakingPermits) {
  ThreadPool pool("w", 8);
  Semaphore limit(2);
  auto other_search = limit.acquire(2);  // the process-wide limit is busy
  std::atomic<int> waiting{0}, took{0};
  auto r = ordered_window(
      pool, 6, 6,
      [&](std::size_t i, std::stop_token st) -> IntResult {
        if (i == 0) {
          while (waiting < 5) std::this_thread::sleep_for(1ms);
          return std::unexpected("zero");
        }
        ++waiting;
        auto p = limit.acquire(1, st);
        if (!p) return std::unexpected("stopped");
        ++took;
        return 1;
      },
      [&](std::size_t, int) -> std::expected<void, std::string> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zero");
  // The window returned while the permits were still busy: every queued
  // item gave up its wait instead of taking permits later.
  other_search->release();
  EXPECT_EQ(took, 0);
  EXPECT_EQ(limit.available(), 2u);
  auto again = limit.try_acquire(2);
  EXPECT_TRUE(again.has_value()) << "a cancelled waiter stayed queued";
}

TEST(OrderedWindow, ConsumeErrorStopsTheWindow) {
  ThreadPool pool("w", 4);
  std::atomic<int> starts{0};
  auto r = ordered_window(
      pool, 2, 10,
      [&](std::size_t i, std::stop_token) -> IntResult {
        ++starts;
        return static_cast<int>(i);
      },
      [&](std::size_t i, int) -> std::expected<void, std::string> {
        if (i == 1) return std::unexpected("consume");
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "consume");
  EXPECT_LE(starts, 3);  // items 0 and 1, and at most the one started after 0
}

}  // namespace
}  // namespace fenwix::runtime
