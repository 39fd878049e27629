#pragma once
// SegmentManager: the in-memory registry of the segments an index writer
// knows: those of the last committed meta.json (committed) and those
// flushed since (uncommitted). Every change of the list (a flushed segment,
// a commit, a merge's start and end) is one step under one reader-writer
// lock, held only for that step and never together with another lock.
// Owned by the segment updater; shared by its thread and the merge threads.
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sorvane/common/bit_set.h"
#include "sorvane/error.h"
#include "sorvane/index/segment_meta.h"
#include "sorvane/indexer/delete_queue.h"

namespace sorvane {

// One segment at one instant. `alive_bitset` holds deletes applied in
// memory and not yet in the metadata; deletes before `delete_cursor` are
// reflected in the entry.
class SegmentEntry {
 public:
  SegmentEntry(SegmentMeta meta, DeleteCursor cursor, std::optional<BitSet> alive)
      : meta_(std::move(meta)), alive_bitset_(std::move(alive)), delete_cursor_(std::move(cursor)) {}

  SegmentId segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  const std::optional<BitSet>& alive_bitset() const { return alive_bitset_; }
  void set_alive_bitset(std::optional<BitSet> alive) { alive_bitset_ = std::move(alive); }
  DeleteCursor& delete_cursor() { return delete_cursor_; }

 private:
  SegmentMeta meta_;
  std::optional<BitSet> alive_bitset_;
  DeleteCursor delete_cursor_;
};

enum class SegmentsStatus { Committed, Uncommitted };

// One register: at most one entry per id; iteration order unspecified.
class SegmentRegister {
 public:
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  bool contains_all(const std::vector<SegmentId>& ids) const;
  std::vector<SegmentId> segment_ids() const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<SegmentMeta> segment_metas() const;
  std::vector<SegmentMeta> mergeable_segments(const std::set<SegmentId>& in_merge) const;
  void insert(SegmentEntry entry);
  void remove(const SegmentId& id) { entries_.erase(id); }
  void clear() { entries_.clear(); }

 private:
  std::unordered_map<SegmentId, SegmentEntry> entries_;
};

class SegmentManager {
 public:
  SegmentManager() = default;
  // Moving is for construction only, before the manager is shared.
  SegmentManager(SegmentManager&& o) noexcept
      : uncommitted_(std::move(o.uncommitted_)), committed_(std::move(o.committed_)) {}

  // Every meta committed (no alive set, a copy of the cursor each).
  static SegmentManager from_segments(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);

  // Into the uncommitted register, replacing an entry of the same id.
  void add_segment(SegmentEntry entry);
  // Uncommitted entries first, then committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // Both registers emptied, then every entry committed.
  void commit(std::vector<SegmentEntry> entries);
  // The entries of `ids`, in that order, all from one register;
  // InvalidArgument when they are not.
  Result<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
  // Replaces the merged segments by the result in their register.
  Result<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids, std::optional<SegmentEntry> result);
  // Drops committed segments without live documents, then lists the rest.
  std::vector<SegmentMeta> committed_segment_metas();
  // Committed metas, then uncommitted ones, without those in a merge.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> mergeable_segments(
      const std::set<SegmentId>& in_merge) const;

 private:
  mutable std::shared_mutex mu_;
  SegmentRegister uncommitted_;
  SegmentRegister committed_;
};

}  // namespace sorvane
