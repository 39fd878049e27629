#pragma once
// Applying queued delete operations to segments: when a worker finishes a
// segment (apply_deletes, with the documents' opstamps) and when the
// segment updater brings a segment up to a commit or a merge
// (advance_deletes, which writes a new delete file when something changed).
#include <cstdint>
#include <optional>
#include <span>

#include "sorvane/common/bit_set.h"
#include "sorvane/error.h"
#include "sorvane/index/segment.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/indexer/delete_queue.h"
#include "sorvane/indexer/segment_manager.h"

namespace sorvane {

// Clears in `alive` the documents each delete before `target_opstamp`
// selects (skipping, with `doc_opstamps`, documents added after it); the
// cursor moves past the deletes run. True when anything may have changed.
Result<bool> mark_deletes_in_segment(const SegmentReader& reader, DeleteCursor& cursor, BitSet& alive,
                                     uint64_t target_opstamp,
                                     std::optional<std::span<const uint64_t>> doc_opstamps);

// The alive set of a freshly written segment after the deletes queued
// since its documents were added, or nothing when no document was removed.
// The segment is opened only when the cursor finds an operation.
// `doc_opstamps` holds at least one opstamp.
Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const uint64_t> doc_opstamps);

// Brings `entry` up to `target_opstamp`; when documents become deleted,
// writes the segment's new delete file and updates the entry's metadata
// and alive set.
Result<void> advance_deletes(const Segment& segment, SegmentEntry& entry, uint64_t target_opstamp);

// The segment's delete file: u32 LE max value, the u64 LE words, footer.
Result<void> write_alive_bitset(const Segment& segment, const BitSet& alive);

}  // namespace sorvane
