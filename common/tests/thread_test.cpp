#include "common/thread.h"
#include "common/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string current_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(NamedThread, NamesAreCutToFifteenBytes) {
  EXPECT_EQ(common::os_thread_name("watch-callbacks"), "watch-callbacks");
  EXPECT_EQ(common::os_thread_name("docstore-compressor-thread"), "docstore-compre");
  // Cut before a character that would not fit whole.
  EXPECT_EQ(common::os_thread_name("abcdefghijklmn\xc3\xa9"), "abcdefghijklmn");
}

TEST(NamedThread, RunsWithItsNameAndStackSizeAndReportsFailures) {
  std::string seen;
  auto t = common::NamedThread::spawn({"thrd-sorvane-index0", 2 << 20}, [&] { seen = current_name(); });
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->join().has_value());
  EXPECT_EQ(seen, "thrd-sorvane-in");

  auto bad = common::NamedThread::spawn({"x", 0}, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->join().error(), "boom");

  std::promise<std::string> p;
  auto f = p.get_future();
  ASSERT_TRUE(common::spawn_detached({"watch-callbacks", 0}, [&p] { p.set_value(current_name()); }));
  EXPECT_EQ(f.get(), "watch-callbacks");
}

// A thread whose function ended parks and is taken again by the next spawn
// of its stack size, under the new name; join() waits until the function's
// captures are gone; other stack sizes get threads of their own.
TEST(NamedThread, ParkedThreadsAreTakenAgainUnderTheirNewName) {
  constexpr std::size_t kStack = 3 << 20;  // a size no other test uses
  pthread_t first_id{};
  auto first = common::NamedThread::spawn({"first", kStack}, [&] { first_id = pthread_self(); });
  ASSERT_TRUE(first && first->join());
  // Parking follows join() by a moment (well within the 10 s a thread stays parked).
  for (int i = 0; i < 5000 && common::parked_thread_count() == 0; ++i) usleep(1000);
  ASSERT_GE(common::parked_thread_count(), 1u);

  pthread_t second_id{};
  std::string name;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  auto second = common::NamedThread::spawn({"second-taker", kStack}, [&, held = std::move(held)] {
    second_id = pthread_self();
    name = current_name();
  });
  ASSERT_TRUE(second && second->join());
  EXPECT_TRUE(pthread_equal(first_id, second_id));
  EXPECT_EQ(name, "second-taker");
  EXPECT_TRUE(watch.expired());

  pthread_t other_id{};
  auto other = common::NamedThread::spawn({"other", (3 << 20) + 4096}, [&] { other_id = pthread_self(); });
  ASSERT_TRUE(other && other->join());
  EXPECT_FALSE(pthread_equal(first_id, other_id));
}

// A pool of parked threads names them after itself and gives them back at
// shutdown; its jobs all run.
TEST(ThreadPool, ParkedWorkersCarryThePoolsNames) {
  std::mutex mu;
  std::set<std::string> names;
  int ran = 0;
  {
    common::ThreadPool pool("merge_thread", 2, common::ThreadSource::kParked);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 8; ++i)
      done.push_back(pool.submit([&] {
        std::lock_guard lk(mu);
        names.insert(current_name());
        ++ran;
      }));
    for (auto& f : done) f.get();
  }
  EXPECT_EQ(ran, 8);
  for (const auto& n : names) EXPECT_TRUE(n == "merge_thread_0" || n == "merge_thread_1") << n;
  common::ThreadPool one("segment_updater", 1, common::ThreadSource::kParked);
  std::string seen = one.submit([] { return current_name(); }).get();
  EXPECT_EQ(seen, "segment_updater");
}

// A forked child has none of the parent's parked threads: its spawns start
// threads of its own rather than wait for ones that are not there.
TEST(NamedThread, AForkedChildStartsItsOwnThreads) {
  auto t = common::NamedThread::spawn({"before-fork", 2 << 20}, [] {});
  ASSERT_TRUE(t && t->join());
  for (int i = 0; i < 1000 && common::parked_thread_count() == 0; ++i) usleep(1000);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);  // a child waiting on a thread it does not have fails, not hangs
    bool ran = false;
    auto c = common::NamedThread::spawn({"in-child", 2 << 20}, [&] { ran = true; });
    _exit(c && c->join() && ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
