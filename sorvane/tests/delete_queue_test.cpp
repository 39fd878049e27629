// The delete queue: cursors on an empty queue, block sharing, skip_to
// inside a block, cursors made after a flush, and concurrent readers
// seeing every operation once, in order.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sorvane/indexer/delete_queue.h"

namespace sorvane {
namespace {

DeleteOperation op(uint64_t opstamp) { return DeleteOperation{opstamp, nullptr}; }

TEST(DeleteQueue, EmptyQueueCursorsFindNothingAndShareOneBlock) {
  DeleteQueue q;
  DeleteCursor a = q.cursor();
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_FALSE(a.advance());
  a.skip_to(UINT64_MAX);
  EXPECT_EQ(a.get(), nullptr);
  DeleteCursor b = q.cursor();
  EXPECT_TRUE(a.same_block(b));
}

TEST(DeleteQueue, SkipToStopsAtTheFirstOperationAtOrAboveTheTarget) {
  DeleteQueue q;
  DeleteCursor before = q.cursor();
  q.push(op(3));
  q.push(op(7));
  DeleteCursor to8 = before;
  before.skip_to(5);
  ASSERT_NE(before.get(), nullptr);
  EXPECT_EQ(before.get()->opstamp, 7u);
  to8.skip_to(8);
  EXPECT_EQ(to8.get(), nullptr);
  EXPECT_FALSE(to8.advance());
  // Made after the flush: it starts at the end of the newest block.
  DeleteCursor after = q.cursor();
  EXPECT_EQ(after.get(), nullptr);
  q.push(op(9));
  ASSERT_NE(after.get(), nullptr);
  EXPECT_EQ(after.get()->opstamp, 9u);
  ASSERT_TRUE(before.advance());
  EXPECT_EQ(before.get()->opstamp, 9u);
}

TEST(DeleteQueue, ConcurrentReadersSeeEveryOperationOnceInOrder) {
  DeleteQueue q;
  constexpr uint64_t kOps = 2'000;
  std::vector<DeleteCursor> cursors;
  for (int i = 0; i < 4; ++i) cursors.push_back(q.cursor());
  std::vector<std::vector<uint64_t>> seen(cursors.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < cursors.size(); ++i) {
    readers.emplace_back([&, i] {
      while (seen[i].size() < kOps) {
        if (const DeleteOperation* o = cursors[i].get()) {
          seen[i].push_back(o->opstamp);
          cursors[i].advance();
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (uint64_t s = 0; s < kOps; ++s) q.push(op(s));
  for (auto& t : readers) t.join();
  std::vector<uint64_t> want(kOps);
  for (uint64_t s = 0; s < kOps; ++s) want[s] = s;
  for (const auto& s : seen) EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace sorvane
