#pragma once
// The document store writer. Documents (opaque bytes, in doc id order) are
// gathered into a block until its length plus 8 bytes per document exceeds
// the block size; the document that crosses it ends the block. Each block
// goes to the StoreCompressor, which writes it and records its checkpoint;
// close() writes the skip index and the footer and terminates the output.
//
// With a dedicated thread ("docstore-compressor-thread"), blocks travel as
// owned copies through a bounded channel of 3 messages to a thread that owns
// the compressor; the writer only fills blocks. The thread's error reaches
// the writer at its next hand-over (the send fails, the thread is joined)
// or at close. The thread is joined on every path, a destroyed writer
// included, so nothing writes into the output after its owner is gone.
//
// A StoreWriter belongs to one thread. After an error, drop it: the file
// has no footer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/directory/directory.h"
#include "sorvane/store/skip_index.h"
#include "sorvane/store/store_reader.h"

namespace sorvane {

// Writes blocks and their checkpoints to the output; closes the store.
class StoreCompressor {
 public:
  StoreCompressor(std::unique_ptr<TerminatingWrite> out, Compressor compressor);

  // Writes one uncompressed block of `num_docs` documents (at least 1).
  IoResult<void> compress_block(std::span<const uint8_t> block, uint32_t num_docs);
  // Appends another store's blocks unchanged, shifting its checkpoints
  // after ours. Its checkpoints must cover its blocks region contiguously
  // from doc 0 and byte 0 (InvalidData otherwise).
  IoResult<void> stack_block(const StoreReader& other);
  // Skip index, footer, flush and terminate.
  IoResult<void> close();

 private:
  IoResult<void> write(std::span<const uint8_t> bytes);
  void register_checkpoint(const Checkpoint& cp);

  std::unique_ptr<TerminatingWrite> out_;
  Compressor compressor_;
  SkipIndexBuilder skip_index_;
  std::vector<uint8_t> intermediary_;
  uint64_t written_ = 0;
  uint32_t first_doc_in_block_ = 0;
};

class StoreWriter {
 public:
  // Errors: the platform's reason when the compressor thread cannot start.
  static IoResult<StoreWriter> create(std::unique_ptr<TerminatingWrite> out, Compressor compressor,
                                      uint64_t block_size, bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) = delete;
  ~StoreWriter();

  // Appends one document.
  IoResult<void> store_bytes(std::span<const uint8_t> doc);
  // The same in two steps, for callers that serialise straight into the
  // block: begin_document() returns the block to append the document to,
  // end_document() counts it (and hands the block over when full).
  std::vector<uint8_t>& begin_document();
  IoResult<void> end_document();
  // Hands the pending block over, then appends `other`'s blocks unchanged.
  IoResult<void> stack(const StoreReader& other);
  // Hands the pending block over and finishes the store. The writer is
  // spent afterwards (a second close is a broken invariant).
  IoResult<void> close();

  // Hands the current block over (nothing when it is empty).
  IoResult<void> hand_over_block();

  // What the pending block holds on to: its buffer's capacity and 4 bytes
  // per slot of its offset list.
  uint64_t mem_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

 private:
  struct Thread;
  explicit StoreWriter(uint64_t block_size);
  IoResult<void> send_compress(std::vector<uint8_t> block, uint32_t num_docs);
  IoResult<void> send_stack(const StoreReader& other);

  std::vector<uint8_t> current_block_;
  std::vector<uint32_t> doc_pos_;
  uint64_t block_size_;
  uint32_t num_docs_in_current_block_ = 0;
  std::unique_ptr<StoreCompressor> same_thread_;
  std::unique_ptr<Thread> thread_;
  bool closed_ = false;
};

}  // namespace sorvane
