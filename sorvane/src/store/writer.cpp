#include <variant>

#include "common/channel.h"
#include "common/panic.h"
#include "common/thread.h"
#include "sorvane/store/store_writer.h"

namespace sorvane {

namespace {

struct CompressMsg {
  std::vector<uint8_t> block;
  uint32_t num_docs;
};
struct StackMsg {
  StoreReader reader;
};
using Msg = std::variant<CompressMsg, StackMsg>;

constexpr size_t kChannelCapacity = 3;
constexpr size_t kThreadStackSize = 2 << 20;

// What the compressor thread owns; only the thread holds it.
struct ThreadBody {
  common::Receiver<Msg> rx;
  std::unique_ptr<StoreCompressor> compressor;
  std::shared_ptr<std::optional<IoResult<void>>> result;

  void run() {
    IoResult<void> r;
    while (auto msg = rx.recv()) {
      if (auto* c = std::get_if<CompressMsg>(&*msg)) {
        r = compressor->compress_block(c->block, c->num_docs);
      } else {
        r = compressor->stack_block(std::get<StackMsg>(*msg).reader);
      }
      if (!r) break;
    }
    // The first failure ends the thread without a footer; otherwise every
    // sender is gone and the queue is drained.
    if (r) r = compressor->close();
    rx.reset();
    compressor.reset();
    *result = std::move(r);
  }
};

IoResult<void> other_error(const char* text) { return io_error(IoErrorKind::Other, text); }

}  // namespace

struct StoreWriter::Thread {
  common::Sender<Msg> tx;
  std::optional<common::NamedThread> handle;  // absent once joined
  std::shared_ptr<std::optional<IoResult<void>>> result;

  IoResult<void> join() {
    if (!handle) return other_error("Thread already joined.");
    auto joined = handle->join();
    handle.reset();
    if (!joined || !result->has_value()) return other_error("Compressing thread panicked.");
    return **result;
  }
  // A send that finds the thread gone reports why it ended.
  IoResult<void> send(Msg msg) {
    if (tx.send(std::move(msg))) return {};
    auto r = join();
    if (r) return other_error("Unidentified error.");
    return r;
  }
};

IoResult<StoreWriter> StoreWriter::create(std::unique_ptr<TerminatingWrite> out,
                                          Compressor compressor, uint64_t block_size,
                                          bool dedicated_thread) {
  StoreWriter w(block_size);
  auto comp = std::make_unique<StoreCompressor>(std::move(out), compressor);
  if (!dedicated_thread) {
    w.same_thread_ = std::move(comp);
    return w;
  }
  auto [tx, rx] = common::bounded_channel<Msg>(kChannelCapacity);
  auto result = std::make_shared<std::optional<IoResult<void>>>();
  auto body = std::make_shared<ThreadBody>(ThreadBody{std::move(rx), std::move(comp), result});
  auto handle = common::NamedThread::spawn({"docstore-compressor-thread", kThreadStackSize},
                                           [body = std::move(body)]() mutable {
                                             auto b = std::move(body);
                                             b->run();
                                           });
  if (!handle) return io_error(IoErrorKind::Other, std::move(handle).error());
  w.thread_ = std::make_unique<Thread>(Thread{std::move(tx), std::move(*handle), result});
  return w;
}

StoreWriter::StoreWriter(uint64_t block_size) : block_size_(block_size) {}
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;

StoreWriter::~StoreWriter() {
  // Join on every path: the thread drains at most the 3 queued messages and
  // finishes the store before the output's owner goes.
  if (thread_ && thread_->handle) {
    thread_->tx.reset();
    (void)thread_->join();
  }
}

IoResult<void> StoreWriter::store_bytes(std::span<const uint8_t> doc) {
  begin_document().insert(current_block_.end(), doc.begin(), doc.end());
  return end_document();
}

std::vector<uint8_t>& StoreWriter::begin_document() {
  FX_ASSERT(current_block_.size() <= UINT32_MAX, "doc store block past 4 GiB");
  doc_pos_.push_back(static_cast<uint32_t>(current_block_.size()));
  return current_block_;
}

IoResult<void> StoreWriter::end_document() {
  ++num_docs_in_current_block_;
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) return hand_over_block();
  return {};
}

IoResult<void> StoreWriter::hand_over_block() {
  if (current_block_.empty()) return {};
  size_t doc_bytes = current_block_.size();
  for (uint32_t p : doc_pos_) append_u32_le(current_block_, p);
  append_u32_le(current_block_, static_cast<uint32_t>(doc_pos_.size()));
  IoResult<void> r;
  if (same_thread_) {
    r = same_thread_->compress_block(current_block_, num_docs_in_current_block_);
  } else {
    r = thread_->send(CompressMsg{current_block_, num_docs_in_current_block_});
  }
  if (!r) {
    current_block_.resize(doc_bytes);  // nothing handed over: the block stays as it was
    return r;
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

IoResult<void> StoreWriter::stack(const StoreReader& other) {
  if (auto r = hand_over_block(); !r) return r;
  if (same_thread_) return same_thread_->stack_block(other);
  return thread_->send(StackMsg{other});
}

IoResult<void> StoreWriter::close() {
  FX_ASSERT(!closed_, "StoreWriter closed twice");
  closed_ = true;
  IoResult<void> handed = hand_over_block();
  if (same_thread_) {
    if (!handed) return handed;
    return same_thread_->close();
  }
  thread_->tx.reset();
  if (!handed) {
    // Still joined, so the thread is gone when close returns.
    if (thread_->handle) (void)thread_->join();
    return handed;
  }
  return thread_->join();
}

}  // namespace sorvane
