#pragma once
// SegmentUpdater: the one place the segment list of an open index changes.
// Every change (a flushed segment, a commit, a merge's end) is a task on a
// pool of one thread ("segment_updater"), so changes apply one at a time in
// submission order. After each change it asks the merge policy for
// candidates and runs them on a pool of four threads ("merge_thread"); a
// merge thread may wait for the updater thread, never the reverse.
//
// Lifetime: the handle is shared (the index writer and its workers). Pool
// jobs refer to the updater without owning it; its destructor kills it,
// waits for the merges in flight (their results are discarded), then for
// the updater's queued tasks, and only then stops the pools, so a pool is
// never destroyed from one of its own threads and no engine thread writes
// into the directory once the updater is gone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "sorvane/error.h"
#include "sorvane/future_result.h"
#include "sorvane/index/index.h"
#include "sorvane/indexer/delete_queue.h"
#include "sorvane/indexer/merge_policy.h"
#include "sorvane/indexer/segment_manager.h"

namespace sorvane {

// The sequence of operations, shared by the index writer and the updater.
class OpstampCounter {
 public:
  explicit OpstampCounter(uint64_t start) : value_(std::make_shared<std::atomic<uint64_t>>(start)) {}
  // The value before adding 1.
  uint64_t stamp() const { return value_->fetch_add(1); }

 private:
  std::shared_ptr<std::atomic<uint64_t>> value_;
};

// A proposed merge: deletes up to `target_opstamp` are applied first. While
// any reference to it lives, its segments count as being in a merge.
struct MergeOperationInner {
  uint64_t target_opstamp = 0;
  std::vector<SegmentId> segment_ids;
};
using MergeOperation = std::shared_ptr<const MergeOperationInner>;

class SegmentUpdater {
 public:
  static Result<std::shared_ptr<SegmentUpdater>> create(Index index, OpstampCounter stamper,
                                                        DeleteCursor delete_cursor);
  ~SegmentUpdater();
  SegmentUpdater(const SegmentUpdater&) = delete;
  SegmentUpdater& operator=(const SegmentUpdater&) = delete;

  void kill() { killed_.store(true); }
  bool is_alive() const { return !killed_.load(); }

  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  FutureResult<uint64_t> schedule_commit(uint64_t opstamp, std::optional<std::string> payload);
  // The merged segment's meta, or nothing when the merged segments held no
  // live document.
  FutureResult<std::optional<SegmentMeta>> start_merge(MergeOperation op);

  // Run by the tasks on the updater thread.
  Result<void> save_metas(uint64_t opstamp, std::optional<std::string> payload);
  void evaluate_merges();
  std::shared_ptr<const IndexMeta> load_meta() const;
  void store_meta(IndexMeta meta);
  std::shared_ptr<const MergePolicy> get_merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);

  // A new registered merge operation.
  MergeOperation new_merge_operation(uint64_t target_opstamp, std::vector<SegmentId> ids);
  // Every segment of a live merge operation.
  std::set<SegmentId> segments_in_merge() const;

  SegmentManager& segment_manager() { return manager_; }
  const Index& index() const { return index_; }

 private:
  SegmentUpdater(Index index, SegmentManager manager, OpstampCounter stamper, IndexMeta active);

  template <class T, class F>
  FutureResult<T> schedule_task(F task);
  Result<void> add_segment_task(SegmentEntry entry);
  Result<uint64_t> commit_task(uint64_t opstamp, const std::optional<std::string>& payload);
  Result<std::optional<SegmentMeta>> merge_task(std::vector<SegmentEntry> entries, const MergeOperation& op);
  Result<void> end_merge_task(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged);
  void garbage_collect_files();

  Index index_;
  SegmentManager manager_;
  OpstampCounter stamper_;
  std::atomic<bool> killed_{false};
  mutable std::shared_mutex meta_mu_;
  std::shared_ptr<const IndexMeta> active_meta_;
  mutable std::shared_mutex policy_mu_;
  std::shared_ptr<const MergePolicy> merge_policy_;
  mutable std::mutex ops_mu_;
  std::vector<std::weak_ptr<const MergeOperationInner>> merge_ops_;
  // Declared last: destroyed (after the destructor drained them) first.
  common::ThreadPool updater_pool_{"segment_updater", 1, common::ThreadSource::kParked};
  common::ThreadPool merge_pool_{"merge_thread", 4, common::ThreadSource::kParked};
};

}  // namespace sorvane
