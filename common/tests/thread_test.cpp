#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>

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

}  // namespace
