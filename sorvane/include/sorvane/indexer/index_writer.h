#pragma once
// IndexWriter: turns a stream of documents into segments of one index.
// Documents travel in batches over one bounded channel (10,000 batches) to
// a fixed set of worker threads ("thrd-sorvane-index{n}", 2 MiB stacks),
// each filling one segment writer within its share of the memory budget;
// finished segments go to the segment updater, which also runs commits.
//
// One caller thread owns the writer and is the only one to call
// add_document and commit. The writer holds the directory's writer lock
// for its whole life. Dropping it kills the updater (segments still being
// produced are discarded), joins the workers, waits for merges in flight
// and then releases the lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/error.h"
#include "sorvane/index/index.h"
#include "sorvane/indexer/delete_queue.h"
#include "sorvane/indexer/operation.h"
#include "sorvane/indexer/segment_updater.h"
#include "sorvane/schema/document/owned_value.h"

namespace sorvane {

inline constexpr uint64_t kMemoryBudgetNumBytesMin = 15'000'000;
// 2^32 - 1 - 1,000,000: the largest accepted per-thread budget is one less.
inline constexpr uint64_t kMemoryBudgetNumBytesMax = 4'293'967'295;
inline constexpr size_t kMaxNumThreads = 8;
inline constexpr size_t kPipelineMaxSizeInDocs = 10'000;
// The flush threshold is the per-thread budget minus this margin.
inline constexpr uint64_t kMarginInBytes = 1'000'000;
inline constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

struct WriterThreads {
  size_t num_threads = 1;
  uint64_t per_thread_budget = 0;
  bool operator==(const WriterThreads&) const = default;
};
// At most 8 threads, fewer when each would get below 15,000,000 bytes (at
// least 1); the budget split evenly (the remainder unused).
WriterThreads compute_num_threads(size_t num_cpus, uint64_t overall_budget);
// The CPUs this process may use: the container's CPU quota, else the
// affinity mask, else the online processors; at least 1, read once.
size_t available_cpus();

using AddBatch = std::vector<AddOperation>;

class PreparedCommit;

class IndexWriter {
 public:
  // LockFailure when another writer holds the lock; InvalidArgument for a
  // per-thread budget outside [15,000,000, 4,293,967,295).
  static Result<IndexWriter> create(const Index& index, uint64_t overall_budget);
  // The same with the CPU count given (tests, and callers that pin).
  static Result<IndexWriter> create_with_cpus(const Index& index, uint64_t overall_budget, size_t num_cpus);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  ~IndexWriter();

  // The document's opstamp. Blocks only while the channel is full. After a
  // worker failed: ErrorInThread (the opstamp is still consumed).
  Result<uint64_t> add_document(Document doc);
  // Drains and restarts every worker (every document added so far is then
  // in a registered segment) and takes the commit opstamp.
  Result<PreparedCommit> prepare_commit();
  // prepare_commit, then PreparedCommit::commit.
  Result<uint64_t> commit();

  size_t num_threads() const;
  uint64_t per_thread_budget() const;
  const std::shared_ptr<SegmentUpdater>& segment_updater() const;
  const DeleteQueue& delete_queue() const;

  struct State;

 private:
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class PreparedCommit {
 public:
  uint64_t opstamp() const { return opstamp_; }
  // Asks the updater to commit at the prepared opstamp and waits.
  Result<uint64_t> commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& w, uint64_t opstamp) : writer_(&w), opstamp_(opstamp) {}
  IndexWriter* writer_;
  uint64_t opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace sorvane
