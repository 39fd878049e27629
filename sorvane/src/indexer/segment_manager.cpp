#include "sorvane/indexer/segment_manager.h"

#include <mutex>

#include "common/log.h"
#include "common/panic.h"

namespace sorvane {

namespace {
constexpr const char* kTarget = "sorvane::indexer::segment_manager";
}

std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SegmentRegister::contains_all(const std::vector<SegmentId>& ids) const {
  for (const SegmentId& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

std::vector<SegmentId> SegmentRegister::segment_ids() const {
  std::vector<SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(id);
  return out;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

std::vector<SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<SegmentMeta> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e.meta());
  return out;
}

std::vector<SegmentMeta> SegmentRegister::mergeable_segments(const std::set<SegmentId>& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, e] : entries_) {
    if (!in_merge.contains(id)) out.push_back(e.meta());
  }
  return out;
}

void SegmentRegister::insert(SegmentEntry entry) {
  const SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

SegmentManager SegmentManager::from_segments(const std::vector<SegmentMeta>& metas,
                                             const DeleteCursor& cursor) {
  SegmentManager m;
  for (const SegmentMeta& meta : metas) m.committed_.insert(SegmentEntry(meta, cursor, std::nullopt));
  return m;
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mu_);
  uncommitted_.insert(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mu_);
  std::vector<SegmentEntry> out = uncommitted_.segment_entries();
  std::vector<SegmentEntry> committed = committed_.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()), std::make_move_iterator(committed.end()));
  return out;
}

void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mu_);
  committed_.clear();
  uncommitted_.clear();
  for (SegmentEntry& e : entries) committed_.insert(std::move(e));
}

Result<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mu_);
  const SegmentRegister* reg = nullptr;
  if (uncommitted_.contains_all(ids)) {
    reg = &uncommitted_;
  } else if (committed_.contains_all(ids)) {
    reg = &committed_;
  } else {
    return fail(SorvaneError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed."));
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const SegmentId& id : ids) {
    auto e = reg->get(id);
    FX_ASSERT(e.has_value(), "Segment id not found {{}}. Should never happen because of the contains all if-block.");
    out.push_back(std::move(*e));
  }
  return out;
}

Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                 std::optional<SegmentEntry> result) {
  std::unique_lock lock(mu_);
  SegmentRegister* reg = nullptr;
  SegmentsStatus status;
  if (uncommitted_.contains_all(ids)) {
    reg = &uncommitted_;
    status = SegmentsStatus::Uncommitted;
  } else if (committed_.contains_all(ids)) {
    reg = &committed_;
    status = SegmentsStatus::Committed;
  } else {
    const auto committed = committed_.segment_ids();
    const auto uncommitted = uncommitted_.segment_ids();
    FX_LOG_WARN(kTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_segment_ids(ids),
                debug_segment_ids(committed), debug_segment_ids(uncommitted));
    FX_LOG_WARN(kTarget, "couldn't find segment in SegmentManager");
    return fail(SorvaneError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
        "and can happen after a rollback for instance."));
  }
  for (const SegmentId& id : ids) reg->remove(id);
  if (result) reg->insert(std::move(*result));
  return status;
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(mu_);
    for (const SegmentMeta& meta : committed_.segment_metas()) {
      if (meta.num_docs() == 0) committed_.remove(meta.id());
    }
  }
  std::shared_lock lock(mu_);
  return committed_.segment_metas();
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::mergeable_segments(
    const std::set<SegmentId>& in_merge) const {
  std::shared_lock lock(mu_);
  return {committed_.mergeable_segments(in_merge), uncommitted_.mergeable_segments(in_merge)};
}

}  // namespace sorvane
