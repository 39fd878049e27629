#include "sorvane/indexer/deletes.h"

#include "sorvane/fastfield/alive_bitset.h"

namespace sorvane {

Result<bool> mark_deletes_in_segment(const SegmentReader& reader, DeleteCursor& cursor, BitSet& alive,
                                     uint64_t target_opstamp,
                                     std::optional<std::span<const uint64_t>> doc_opstamps) {
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp >= target_opstamp) break;
    const uint64_t stamp = op->opstamp;
    auto r = op->target->for_each_no_score(reader, [&](std::span<const uint32_t> docs) {
      mark_deleted_batch(doc_opstamps, stamp, alive, changed, docs);
    });
    if (!r) return fail(std::move(r).error());
    cursor.advance();
  }
  return changed;
}

Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const uint64_t> doc_opstamps) {
  if (!cursor.get()) return std::optional<BitSet>();
  auto reader = SegmentReader::open(segment);
  if (!reader) return fail(std::move(reader).error());
  uint64_t max_opstamp = 0;
  for (uint64_t s : doc_opstamps) max_opstamp = std::max(max_opstamp, s);
  BitSet alive = BitSet::with_max_value_and_full(reader->max_doc());
  bool changed = false;
  // Deletes newer than every document cannot touch them; they stay queued
  // for the segment's later commits.
  while (const DeleteOperation* op = cursor.get()) {
    if (op->opstamp > max_opstamp) break;
    const uint64_t stamp = op->opstamp;
    auto r = op->target->for_each_no_score(*reader, [&](std::span<const uint32_t> docs) {
      mark_deleted_batch(doc_opstamps, stamp, alive, changed, docs);
    });
    if (!r) return fail(std::move(r).error());
    cursor.advance();
  }
  if (alive.len() == reader->max_doc()) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

Result<void> write_alive_bitset(const Segment& segment, const BitSet& alive) {
  auto file = segment.open_write(SegmentComponent::Delete);
  if (!file) return fail(SorvaneError(std::move(file).error()));
  if (auto r = alive.serialize(*file); !r) return fail(SorvaneError(std::move(r).error()));
  if (auto r = file->terminate(); !r) return fail(SorvaneError(std::move(r).error()));
  return {};
}

Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, uint64_t target_opstamp) {
  if (auto done = entry.meta().delete_opstamp(); done && *done >= target_opstamp) return {};
  if (!entry.delete_cursor().get()) return {};
  auto reader = SegmentReader::open(segment);
  if (!reader) return fail(std::move(reader).error());
  const uint32_t max_doc = reader->max_doc();
  BitSet alive = entry.alive_bitset() ? *entry.alive_bitset() : BitSet::with_max_value_and_full(max_doc);
  for (uint32_t d = 0; d < max_doc; ++d) {
    if (reader->is_deleted(d)) alive.remove(d);
  }
  auto changed = mark_deletes_in_segment(*reader, entry.delete_cursor(), alive, target_opstamp, std::nullopt);
  if (!changed) return fail(std::move(changed).error());
  if (*changed) {
    Segment updated = Segment(segment).with_delete_meta(max_doc - alive.len(), target_opstamp);
    if (auto r = write_alive_bitset(updated, alive); !r) return r;
    entry.set_meta(updated.meta());
    entry.set_alive_bitset(std::move(alive));
  }
  return {};
}

}  // namespace sorvane
