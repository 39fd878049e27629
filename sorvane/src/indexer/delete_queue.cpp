#include "sorvane/indexer/delete_queue.h"

namespace sorvane {

struct DeleteQueue::Inner {
  std::shared_mutex mu;
  std::vector<DeleteOperation> writer;
  std::weak_ptr<const Block> last_block;
};

struct DeleteQueue::Block {
  std::shared_ptr<const std::vector<DeleteOperation>> operations;
  // Writer state: `queue` set, `next` empty. Closed: `next` set, for good.
  mutable std::shared_mutex next_mu;
  mutable std::shared_ptr<Inner> queue;
  mutable std::shared_ptr<const Block> next;
};

namespace {

std::shared_ptr<const DeleteQueue::Block> new_block(std::vector<DeleteOperation> ops,
                                                    std::shared_ptr<DeleteQueue::Inner> queue) {
  auto b = std::make_shared<DeleteQueue::Block>();
  b->operations = std::make_shared<const std::vector<DeleteOperation>>(std::move(ops));
  b->queue = std::move(queue);
  return b;
}

// Freezes the pending operations into a new block; null when none wait.
std::shared_ptr<const DeleteQueue::Block> flush(const std::shared_ptr<DeleteQueue::Inner>& q) {
  std::unique_lock lock(q->mu);
  if (q->writer.empty()) return nullptr;
  auto block = new_block(std::exchange(q->writer, {}), q);
  q->last_block = block;
  return block;
}

}  // namespace

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation op) const {
  std::unique_lock lock(inner_->mu);
  inner_->writer.push_back(std::move(op));
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<const Block> block;
  {
    std::shared_lock lock(inner_->mu);
    block = inner_->last_block.lock();
  }
  if (!block) {
    std::unique_lock lock(inner_->mu);
    // Another thread may have made it in between.
    block = inner_->last_block.lock();
    if (!block) {
      block = new_block({}, inner_);
      inner_->last_block = block;
    }
  }
  const size_t pos = block->operations->size();
  return DeleteCursor(std::move(block), pos);
}

bool DeleteCursor::load_next_block() {
  if (pos_ < block_->operations->size()) return true;
  std::shared_ptr<const DeleteQueue::Block> next;
  {
    std::shared_lock lock(block_->next_mu);
    next = block_->next;
  }
  if (!next) {
    std::unique_lock lock(block_->next_mu);
    next = block_->next;
    if (!next) {
      next = flush(block_->queue);
      if (!next) return false;
      block_->next = next;
      block_->queue.reset();
    }
  }
  block_ = std::move(next);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_next_block()) return nullptr;
  return &(*block_->operations)[pos_];
}

bool DeleteCursor::advance() {
  if (!load_next_block()) return false;
  ++pos_;
  return true;
}

void DeleteCursor::skip_to(uint64_t target) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target) return;
    advance();
  }
}

}  // namespace sorvane
