// WorkingMemoryBuffer: a bounded ring of an agent's most recent memories
// (text, embedding, importance), oldest first. Pushing into a full buffer
// drops the oldest entry. Searching is a brute-force cosine scan; draining
// writes every entry into a table through a TableWriter (one data file,
// staged, not committed) and empties the buffer only when that write
// succeeded, so a failed drain can be retried with every entry still there.
//
// Not thread-safe: the owning Python object serialises its calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/query/writer/table_writer.h"
#include "fenwix/runtime/runtime.h"

namespace fenwix::query {

struct MemoryEntry {
  std::string text;
  std::vector<float> embedding;  // any length; not checked here
  float importance = 1.0f;
};

class WorkingMemoryBuffer {
 public:
  explicit WorkingMemoryBuffer(std::size_t max_rows = 1000) : max_rows_(max_rows) {}

  // Appends, first dropping the oldest entry when the buffer is full. A
  // buffer of capacity 0 keeps nothing.
  void push(MemoryEntry entry);

  std::size_t len() const { return entries_.size(); }
  bool is_empty() const { return entries_.empty(); }
  bool is_full() const { return entries_.size() >= max_rows_; }
  std::size_t max_rows() const { return max_rows_; }
  const std::deque<MemoryEntry>& entries() const { return entries_; }

  // Up to top_k (distance, entry) pairs, nearest first. Distance: 1 -
  // dot / (|q| |e|) over the common prefix of the two vectors (each norm over
  // its whole vector), 1.0 when |q| |e| is below 2^-23; single precision.
  // Equal distances keep insertion order; NaN distances come last. The
  // pointers stay valid until the buffer is changed.
  std::vector<std::pair<float, const MemoryEntry*>> search(std::span<const float> query,
                                                           std::size_t top_k) const;

  // Writes every entry, oldest first, as one batch (chunk_text Utf8 and
  // importance_score Float32, both non-null) with the embeddings as the
  // writer's vectors, then empties the buffer. An empty buffer succeeds
  // without calling the writer. On failure the buffer is unchanged.
  Status drain_to_table(runtime::Runtime& rt, TableWriter& writer);

 private:
  std::size_t max_rows_;
  std::deque<MemoryEntry> entries_;
};

}  // namespace fenwix::query
