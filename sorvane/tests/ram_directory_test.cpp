// The in-memory directory: files, streamed writers, the lock protocol and
// watch callbacks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "sorvane/directory/ram_directory.h"

using namespace sorvane;

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string read_text(const Directory& d, std::string_view path) {
  auto slice = d.open_read(path);
  EXPECT_TRUE(slice.has_value()) << path;
  if (!slice) return {};
  return std::string(slice->read_bytes()->as_string_view());
}

TEST(RamDirectory, MissingPaths) {
  RamDirectory d;
  auto r = d.open_read("meta.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "FileDoesNotExist(\"meta.json\")");
  EXPECT_FALSE(*d.exists("meta.json"));
  EXPECT_EQ(d.delete_("meta.json").error().debug(), "FileDoesNotExist(\"meta.json\")");
  EXPECT_EQ(d.atomic_read("meta.json").error().kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_FALSE(d.file_handle("x").has_value());
}

TEST(RamDirectory, WritersPublishOnlyFlushedContent) {
  RamDirectory d;
  auto w = d.open_write("a.idx");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(*d.exists("a.idx"));
  EXPECT_EQ(read_text(d, "a.idx"), "");  // visible, empty, from the start
  ASSERT_TRUE(w->write_all(bytes_of("hello ")));
  EXPECT_EQ(read_text(d, "a.idx"), "");  // buffered
  std::string big(10000, 'x');           // past the writer's buffer
  ASSERT_TRUE(w->write_all(bytes_of(big)));
  EXPECT_EQ(read_text(d, "a.idx"), "");  // written to the file, not flushed
  ASSERT_TRUE(w->terminate());
  EXPECT_EQ(read_text(d, "a.idx"), "hello " + big);

  // A slice handed out earlier keeps the old bytes after a replacement or a delete.
  FileSlice old = *d.open_read("a.idx");
  ASSERT_TRUE(d.atomic_write("a.idx", bytes_of("new")));
  ASSERT_TRUE(d.delete_("a.idx"));
  EXPECT_EQ(old.read_bytes()->len(), 6 + big.size());
  EXPECT_FALSE(*d.exists("a.idx"));

  // Clones share the files; a refused second open_write leaves the content alone.
  auto clone = d.box_clone();
  ASSERT_TRUE(clone->atomic_write("b", bytes_of("keep me")));
  auto again = d.open_write("b");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().debug(), "FileAlreadyExists(\"b\")");
  EXPECT_EQ(read_text(d, "b"), "keep me");
  EXPECT_EQ(*d.atomic_read("b"), std::vector<uint8_t>(bytes_of("keep me").begin(), bytes_of("keep me").end()));
}

TEST(RamDirectory, DroppingAnUnflushedWriterKeepsTheLastFlushAndWarns) {
  RamDirectory d;
  common::log::CaptureSink logs;
  {
    auto w = d.open_write("seg.store");
    ASSERT_TRUE(w->write_all(bytes_of("first")));
    ASSERT_TRUE(w->flush());
    ASSERT_TRUE(w->write_all(bytes_of(" lost")));
  }
  EXPECT_EQ(read_text(d, "seg.store"), "first");
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::log::Level::Warn);
  EXPECT_EQ(events[0].target, "sorvane::directory::ram_directory");
  EXPECT_EQ(events[0].message,
            "You forgot to flush \"seg.store\" before its writer got Drop. Do not rely on drop. This also "
            "occurs when the indexer crashed, so you may want to check the logs for the root cause.");
  logs.clear();
  { auto w = d.open_write("quiet"); }  // never written: nothing to warn about
  EXPECT_TRUE(logs.events().empty());
}

TEST(RamDirectory, Locks) {
  std::atomic<int> sleeps{0};
  RamDirectory d = RamDirectory::with_lock_sleep([&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause.count(), 100);
    ++sleeps;
  });
  auto held = d.acquire_lock(meta_lock());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(*d.exists(".sorvane-meta.lock"));

  // Non-blocking: busy at once.
  auto writer_lock = d.acquire_lock(index_writer_lock());
  ASSERT_TRUE(writer_lock.has_value());
  auto busy_now = d.acquire_lock(index_writer_lock());
  ASSERT_FALSE(busy_now.has_value());
  EXPECT_EQ(busy_now.error().kind, LockError::Kind::LockBusy);
  EXPECT_EQ(sleeps.load(), 0);

  // Blocking: 101 attempts, 100 pauses, then busy.
  auto busy_later = d.acquire_lock(meta_lock());
  ASSERT_FALSE(busy_later.has_value());
  EXPECT_EQ(busy_later.error().debug(), "LockBusy");
  EXPECT_EQ(sleeps.load(), 100);

  // Released by its holder during the wait: taken at the next attempt.
  sleeps = 0;
  std::optional<DirectoryLock> holder(std::move(*held));
  RamDirectory d2 = RamDirectory::with_lock_sleep([&](std::chrono::milliseconds) {
    if (++sleeps == 3) holder.reset();
  });
  // d2 is another directory: take the lock there the same way.
  auto first = d2.acquire_lock(meta_lock());
  ASSERT_TRUE(first.has_value());
  holder.emplace(std::move(*first));
  auto after_wait = d2.acquire_lock(meta_lock());
  ASSERT_TRUE(after_wait.has_value());
  EXPECT_EQ(sleeps.load(), 3);
  EXPECT_TRUE(*d2.exists(".sorvane-meta.lock"));
  { DirectoryLock release = std::move(*after_wait); }
  EXPECT_FALSE(*d2.exists(".sorvane-meta.lock"));
}

TEST(RamDirectory, ReleasingALockWhoseFileIsGoneLogsAnError) {
  RamDirectory d;
  common::log::CaptureSink logs;
  {
    auto lock = d.acquire_lock(index_writer_lock());
    ASSERT_TRUE(d.delete_(".sorvane-writer.lock"));
  }
  EXPECT_TRUE(logs.contains(common::log::Level::Error,
                            "Failed to remove the lock file. FileDoesNotExist(\".sorvane-writer.lock\")"));
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(RamDirectory, MetaJsonWritesRunWatchCallbacks) {
  RamDirectory d;
  std::promise<std::string> ran;
  std::atomic<int> calls{0};
  auto handle = d.watch([&] {
    if (++calls == 1) ran.set_value(thread_name());
  });
  ASSERT_TRUE(handle.has_value());
  std::atomic<int> dropped_calls{0};
  { auto gone = d.watch([&] { ++dropped_calls; }); }

  ASSERT_TRUE(d.atomic_write("other.json", bytes_of("{}")));
  ASSERT_TRUE(d.atomic_write("meta.json", bytes_of("{}")));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get(), "watch-callbacks");
  // One broadcast only, and never for other.json; the dropped callback never runs.
  WatchEventRouter probe;  // a quiet broadcast answers at once
  EXPECT_TRUE(probe.broadcast().wait().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped_calls.load(), 0);
}

TEST(WatchEventRouter, BroadcastAnswersAndReportsAThrowingCallback) {
  WatchEventRouter router;
  std::atomic<int> a{0};
  auto h1 = router.subscribe([&] { ++a; });
  EXPECT_TRUE(router.broadcast().wait().has_value());
  EXPECT_EQ(a.load(), 1);
  auto h2 = router.subscribe([] { throw std::runtime_error("callback failed"); });
  auto r = router.broadcast().wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "System error.'One of the callback panicked.'");
  h2 = WatchHandle();
  EXPECT_TRUE(router.broadcast().wait().has_value());
  EXPECT_EQ(a.load(), 3);
}

TEST(WatchEventRouter, CallbacksRunInOrderAndStopAtAFailure) {
  WatchEventRouter router;
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard g(mu);
      order.push_back(name);
    };
  };
  auto a = router.subscribe(record("A"));
  auto b = router.subscribe(record("B"));
  auto c = router.subscribe(record("C"));
  ASSERT_TRUE(router.broadcast().wait().has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  b = router.subscribe([] { throw 1; });
  order.clear();
  EXPECT_FALSE(router.broadcast().wait().has_value());
  // B's dead entry is dropped in place: A and C keep their order and the
  // failing callback, registered last, runs after them.
  std::lock_guard g(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C"}));
}

TEST(FutureResult, FailedBeforeStartAndVanishedSender) {
  auto early = FutureResult<int>::failed(SorvaneError::internal_error("no start"));
  EXPECT_EQ(early.wait().error().debug(), "InternalError(\"no start\")");
  auto [promise, future] = FutureResult<int>::create("worker went away");
  { auto gone = std::move(promise); }
  EXPECT_EQ(future.wait().error().to_string(), "System error.'worker went away'");
  auto [p2, f2] = FutureResult<int>::create("x");
  p2.set_value(7);
  EXPECT_EQ(*f2.wait(), 7);
}

}  // namespace
