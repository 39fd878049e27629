#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(Channel, DrainsInOrderThenReportsDisconnected) {
  auto [tx, rx] = common::bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto tx2 = tx;  // a second producer keeps the channel open
  tx.reset();
  EXPECT_EQ(rx.recv(), 0);
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, FullChannelBlocksTheFourthSendUntilOneIsTaken) {
  auto [tx, rx] = common::bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(3).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent.load());  // still blocked: nothing was taken
  EXPECT_EQ(rx.recv(), 0);
  producer.join();
  EXPECT_TRUE(sent.load());
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rx.recv(), i);
}

TEST(Channel, RecvManyTakesUpToMaxInOrderAndFreesRoomForBlockedSenders) {
  auto [tx, rx] = common::bounded_channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::thread producer([tx = tx]() mutable {
    for (int i = 3; i < 5; ++i) EXPECT_TRUE(tx.send(i).has_value());  // blocks until room is made
  });
  std::vector<int> got;
  EXPECT_EQ(rx.recv_many(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  producer.join();  // both later sends found room
  tx.reset();
  EXPECT_EQ(rx.recv_many(got, 10), 3u);  // fewer than asked: what is queued
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.recv_many(got, 10), 0u);  // drained and disconnected
  EXPECT_EQ(got.size(), 5u);
}

TEST(Channel, LastReceiverGoneWakesBlockedSenderAndHandsMessageBack) {
  auto [tx, rx] = common::bounded_channel<std::vector<int>>(1);
  ASSERT_TRUE(tx.send({1}).has_value());
  std::expected<void, std::vector<int>> result;
  std::thread producer([&] { result = tx.send({2, 3}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.reset();
  producer.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (std::vector<int>{2, 3}));
  EXPECT_FALSE(tx.send({4}).has_value());
}

TEST(Channel, UnboundedNeverBlocksAndManyProducersLoseNothing) {
  auto [tx, rx] = common::unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(p * 1000 + i).has_value());
    });
  }
  tx.reset();
  for (auto& t : producers) t.join();
  std::vector<int> last(4, -1);
  int n = 0;
  while (auto v = rx.recv()) {
    int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[static_cast<size_t>(p)]);  // per-producer order kept
    last[static_cast<size_t>(p)] = *v % 1000;
    ++n;
  }
  EXPECT_EQ(n, 4000);
}

}  // namespace
