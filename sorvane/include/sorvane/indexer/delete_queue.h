#pragma once
// The delete queue: delete operations from the index writer to every place
// that applies them (indexing workers, the segment updater, a finished
// segment's delete step). Operations are frozen into immutable blocks
// linked one after the other; every reader walks the chain through its own
// DeleteCursor, so each sees every operation frozen after its cursor was
// made, in queue order, without copying.
//
// Locks: a block's `next` lock, then the queue's lock (flush); never the
// other way round. Reading inside a block with operations left takes no
// lock. A cursor is used by one thread at a time; copies are independent.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sorvane/error.h"

namespace sorvane {

class SegmentReader;

// What a delete selects in one segment: `on_docs` gets the matching doc
// ids in increasing batches.
class DeleteTarget {
 public:
  virtual ~DeleteTarget() = default;
  virtual Result<void> for_each_no_score(
      const SegmentReader& reader, const std::function<void(std::span<const uint32_t>)>& on_docs) const = 0;
};

struct DeleteOperation {
  uint64_t opstamp = 0;
  std::shared_ptr<const DeleteTarget> target;
};

class DeleteCursor;

// A shared handle; copies refer to the same queue.
class DeleteQueue {
 public:
  DeleteQueue();

  // Appends a pending operation (frozen when a cursor next reaches the end
  // of the chain).
  void push(DeleteOperation op) const;
  // A cursor at the end of the newest block: it sees only operations
  // frozen after this point.
  DeleteCursor cursor() const;

  struct Inner;
  struct Block;

 private:
  std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
 public:
  // The current operation, or null at the end of the chain.
  const DeleteOperation* get();
  // Moves past the current operation; false when there is none.
  bool advance();
  // Moves past every operation whose opstamp is below `target`.
  void skip_to(uint64_t target);

  // Two cursors on one block (tests).
  bool same_block(const DeleteCursor& o) const { return block_ == o.block_; }

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<const DeleteQueue::Block> block, size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  bool load_next_block();

  std::shared_ptr<const DeleteQueue::Block> block_;
  size_t pos_ = 0;
};

}  // namespace sorvane
