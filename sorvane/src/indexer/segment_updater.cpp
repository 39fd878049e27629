#include "sorvane/indexer/segment_updater.h"

#include <algorithm>

#include "common/log.h"
#include "common/panic.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/deletes.h"
#include "sorvane/indexer/merger.h"
#include "sorvane/indexer/segment_serializer.h"

namespace sorvane {

namespace {

constexpr const char* kTarget = "sorvane::indexer::segment_updater";
constexpr const char* kTaskFailure = "A segment_updater future did not succeed. This should never happen.";

}  // namespace

SegmentUpdater::SegmentUpdater(Index index, SegmentManager manager, OpstampCounter stamper, IndexMeta active)
    : index_(std::move(index)),
      manager_(std::move(manager)),
      stamper_(std::move(stamper)),
      active_meta_(std::make_shared<const IndexMeta>(std::move(active))),
      merge_policy_(std::make_shared<const LogMergePolicy>()) {}

Result<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(Index index, OpstampCounter stamper,
                                                               DeleteCursor delete_cursor) {
  auto metas = load_metas(index.directory(), index.inventory());
  if (!metas) return fail(std::move(metas).error());
  SegmentManager manager = SegmentManager::from_segments(metas->segments, delete_cursor);
  auto active = load_metas(index.directory(), index.inventory());
  if (!active) return fail(std::move(active).error());
  std::shared_ptr<SegmentUpdater> updater(
      new SegmentUpdater(std::move(index), std::move(manager), std::move(stamper), std::move(*active)));
  // The updater's thread starts now, while the first segment is indexed: a
  // worker waiting on a thread that its own task starts waited about as long
  // as a busy machine takes to start a thread (milliseconds), and waking a
  // started one is quick. The merge pool starts its threads with its first
  // merge.
  updater->updater_pool_.post([] {});
  return updater;
}

SegmentUpdater::~SegmentUpdater() {
  kill();
  // Merges first: their end-merge tasks find the updater killed and answer
  // at once, so none waits on a stopped updater thread.
  merge_pool_.shutdown();
  updater_pool_.shutdown();
}

template <class T, class F>
FutureResult<T> SegmentUpdater::schedule_task(F task) {
  if (!is_alive()) return FutureResult<T>::failed(SorvaneError::system_error("Segment updater killed"));
  auto [promise, future] = FutureResult<T>::create(kTaskFailure);
  updater_pool_.post([task = std::move(task), promise = std::move(promise)]() mutable {
    // A task that throws drops the promise unanswered: the waiter gets the
    // future's failure text.
    Result<T> r = task();
    promise.set_value(std::move(r));
  });
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  return schedule_task<void>([this, entry = std::move(entry)]() mutable { return add_segment_task(std::move(entry)); });
}

FutureResult<uint64_t> SegmentUpdater::schedule_commit(uint64_t opstamp, std::optional<std::string> payload) {
  return schedule_task<uint64_t>(
      [this, opstamp, payload = std::move(payload)] { return commit_task(opstamp, payload); });
}

Result<void> SegmentUpdater::add_segment_task(SegmentEntry entry) {
  manager_.add_segment(std::move(entry));
  evaluate_merges();
  return {};
}

Result<uint64_t> SegmentUpdater::commit_task(uint64_t opstamp, const std::optional<std::string>& payload) {
  std::vector<SegmentEntry> entries = manager_.segment_entries();
  for (SegmentEntry& e : entries) {
    if (auto r = advance_deletes(Segment(index_, e.meta()), e, opstamp); !r) return fail(std::move(r).error());
  }
  manager_.commit(std::move(entries));
  if (auto r = save_metas(opstamp, payload); !r) return fail(std::move(r).error());
  garbage_collect_files();
  evaluate_merges();
  return opstamp;
}

Result<void> SegmentUpdater::save_metas(uint64_t opstamp, std::optional<std::string> payload) {
  if (!is_alive()) return {};
  std::vector<SegmentMeta> metas = manager_.committed_segment_metas();
  // Largest first; equal sizes by id, so meta.json does not depend on the
  // register's hash order.
  std::sort(metas.begin(), metas.end(), [](const SegmentMeta& a, const SegmentMeta& b) {
    if (a.max_doc() != b.max_doc()) return a.max_doc() > b.max_doc();
    return a.id() < b.id();
  });
  IndexMeta meta{index_.settings(), std::move(metas), index_.schema(), opstamp, std::move(payload)};
  auto dir = index_.directory().box_clone();
  if (auto r = sorvane::save_metas(meta, *dir); !r) return fail(std::move(r).error());
  store_meta(std::move(meta));
  return {};
}

void SegmentUpdater::garbage_collect_files() {
  FX_LOG_INFO(kTarget, "Running garbage collection");
  const SegmentMetaInventory inventory = index_.inventory();
  auto r = index_.directory().garbage_collect([&inventory] {
    std::set<std::string> living{std::string(kMetaFilepath)};
    for (const SegmentMeta& m : inventory.all()) living.merge(m.list_files());
    return living;
  });
  (void)r;  // a failed collection leaves files for the next one
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_meta() const {
  std::shared_lock lock(meta_mu_);
  return active_meta_;
}

void SegmentUpdater::store_meta(IndexMeta meta) {
  auto shared = std::make_shared<const IndexMeta>(std::move(meta));
  std::unique_lock lock(meta_mu_);
  active_meta_ = std::move(shared);
}

std::shared_ptr<const MergePolicy> SegmentUpdater::get_merge_policy() const {
  std::shared_lock lock(policy_mu_);
  return merge_policy_;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  std::unique_lock lock(policy_mu_);
  merge_policy_ = std::move(policy);
}

MergeOperation SegmentUpdater::new_merge_operation(uint64_t target_opstamp, std::vector<SegmentId> ids) {
  auto op = std::make_shared<const MergeOperationInner>(MergeOperationInner{target_opstamp, std::move(ids)});
  std::lock_guard lock(ops_mu_);
  std::erase_if(merge_ops_, [](const auto& w) { return w.expired(); });
  merge_ops_.push_back(op);
  return op;
}

std::set<SegmentId> SegmentUpdater::segments_in_merge() const {
  std::set<SegmentId> ids;
  std::lock_guard lock(ops_mu_);
  for (const auto& w : merge_ops_) {
    if (auto op = w.lock()) ids.insert(op->segment_ids.begin(), op->segment_ids.end());
  }
  return ids;
}

void SegmentUpdater::evaluate_merges() {
  const std::set<SegmentId> in_merge = segments_in_merge();
  auto [committed, uncommitted] = manager_.mergeable_segments(in_merge);
  const std::shared_ptr<const MergePolicy> policy = get_merge_policy();
  const uint64_t stamp = stamper_.stamp();
  std::vector<MergeOperation> ops;
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted)) {
    ops.push_back(new_merge_operation(stamp, std::move(c.segment_ids)));
  }
  const uint64_t committed_opstamp = load_meta()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed)) {
    ops.push_back(new_merge_operation(committed_opstamp, std::move(c.segment_ids)));
  }
  for (MergeOperation& op : ops) (void)start_merge(std::move(op));
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::start_merge(MergeOperation op) {
  FX_ASSERT(!op->segment_ids.empty(), "Segment_ids cannot be empty.");
  auto entries = manager_.start_merge(op->segment_ids);
  if (!entries) {
    FX_LOG_WARN(kTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
                entries.error().to_string());
    return FutureResult<std::optional<SegmentMeta>>::failed(std::move(entries).error());
  }
  FX_LOG_INFO(kTarget, "Starting merge  - {}", debug_segment_ids(op->segment_ids));
  auto [promise, future] = FutureResult<std::optional<SegmentMeta>>::create("Merge operation failed.");
  merge_pool_.post([this, entries = std::move(*entries), op = std::move(op), promise = std::move(promise)]() mutable {
    Result<std::optional<SegmentMeta>> r = merge_task(std::move(entries), op);
    if (!r) {
      FX_LOG_WARN(kTarget, "Merge of {} was cancelled: {}", debug_segment_ids(op->segment_ids), r.error().debug());
    }
    // The operation is released only after its end-merge task ran.
    op.reset();
    promise.set_value(std::move(r));
  });
  return std::move(future);
}

Result<std::optional<SegmentMeta>> SegmentUpdater::merge_task(std::vector<SegmentEntry> entries,
                                                              const MergeOperation& op) {
  uint64_t num_docs = 0;
  for (const SegmentEntry& e : entries) num_docs += e.meta().num_docs();
  std::optional<SegmentEntry> merged;
  if (num_docs > 0) {
    Segment segment = index_.new_segment();
    std::vector<Segment> inputs;
    for (SegmentEntry& e : entries) {
      if (auto r = advance_deletes(Segment(index_, e.meta()), e, op->target_opstamp); !r) {
        return fail(std::move(r).error());
      }
      inputs.emplace_back(index_, e.meta());
    }
    auto merger = IndexMerger::open(index_.schema(), index_.settings(), inputs, {});
    if (!merger) return fail(std::move(merger).error());
    auto serializer = SegmentSerializer::create(segment, true);
    if (!serializer) return fail(std::move(serializer).error());
    auto written = merger->write(std::move(*serializer));
    if (!written) return fail(std::move(written).error());
    SegmentMeta meta = SegmentMeta(segment.meta()).with_max_doc(*written);
    meta.untrack_temp_docstore();
    merged.emplace(std::move(meta), entries.front().delete_cursor(), std::nullopt);
  }
  std::optional<SegmentMeta> merged_meta;
  if (merged) merged_meta = merged->meta();
  auto end = schedule_task<void>([this, ids = op->segment_ids, merged = std::move(merged)]() mutable {
    return end_merge_task(ids, std::move(merged));
  }).wait();
  if (!end) return fail(std::move(end).error());
  return merged_meta;
}

Result<void> SegmentUpdater::end_merge_task(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> merged) {
  FX_LOG_INFO(kTarget, "End merge {}", merged ? merged->meta().id().debug() : std::string("None"));
  const std::shared_ptr<const IndexMeta> active = load_meta();
  if (merged) {
    const DeleteOperation* pending = merged->delete_cursor().get();
    if (pending && pending->opstamp < active->opstamp) {
      if (auto r = advance_deletes(Segment(index_, merged->meta()), *merged, active->opstamp); !r) {
        FX_LOG_ERROR(kTarget, "Merge of {} was cancelled (advancing deletes failed): {}", debug_segment_ids(ids),
                     r.error().debug());
        return r;
      }
    }
  }
  auto status = manager_.end_merge(ids, std::move(merged));
  if (!status) return fail(std::move(status).error());
  if (*status == SegmentsStatus::Committed) {
    if (auto r = save_metas(active->opstamp, active->payload); !r) return r;
  }
  evaluate_merges();
  garbage_collect_files();
  return {};
}

}  // namespace sorvane
