#pragma once
// Recorders: the in-memory postings of one term while a segment is built,
// a VInt stream in a block list of the postings arena plus a few counters.
// They are fixed-size records stored inline after the term's key in the
// segment's term map (copied in and out by value).
//
//   BasicRecorder     doc deltas
//   FreqRecorder      doc delta, term frequency, ...; the last document's
//                     frequency is still in current_tf
//   PositionRecorder  doc delta, position + 1 ..., 0, ...; the last
//                     document's positions run to the end without the 0
//
// Doc deltas count from the previous recorded document (the first from 0).
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"
#include "sorvane/common/vint.h"
#include "sorvane/error.h"
#include "sorvane/indexer/doc_id_mapping.h"
#include "sorvane/stacker/block_list.h"
#include "sorvane/stacker/memory_arena.h"

namespace sorvane {

// Where a field's postings go when the segment is serialized: one term at a
// time, documents in increasing id. The postings serializer implements it.
class FieldPostingsSink {
 public:
  virtual ~FieldPostingsSink() = default;
  // `term_doc_freq` documents follow; `record_term_freq` says whether they
  // carry frequencies.
  virtual Result<void> new_term(std::span<const uint8_t> term_key, uint32_t term_doc_freq,
                                bool record_term_freq) = 0;
  // `term_freq` is 0 without frequencies; `position_deltas` are the
  // positions as differences, the first from 0 (empty without positions).
  virtual void write_doc(uint32_t doc, uint32_t term_freq,
                         std::span<const uint32_t> position_deltas) = 0;
  virtual Result<void> close_term() = 0;
};

// Scratch space reused across the terms of a serialization.
struct RecorderBuffers {
  std::vector<uint8_t> stream;
  std::vector<uint32_t> deltas;
  struct Doc {
    uint32_t doc;
    uint32_t tf;
    uint32_t deltas_start;
  };
  std::vector<Doc> docs;
};

namespace detail {
// Inline, encoding straight into the tail block while it has room for any
// VInt: a libc copy call per one-to-five-byte append dominated indexing.
inline IoResult<void> append_vint(stacker::ArenaBlockList& list, stacker::MemoryArena& arena, uint64_t v) {
  constexpr uint16_t kMaxVIntLen = 10;
  if (list.remaining_cap >= kMaxVIntLen) {
    const size_t n = vint_serialize_into(v, arena.ptr(list.tail));
    list.tail += static_cast<uint32_t>(n);
    list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
    return {};
  }
  uint8_t buf[kMaxVIntLen];
  const size_t n = vint_serialize_into(v, buf);
  // A short list's block has room for most VInts too (they are one byte):
  // the same bytes where extend_from_slice would put them.
  if (n <= list.remaining_cap) {
    std::memcpy(arena.ptr(list.tail), buf, n);
    list.tail += static_cast<uint32_t>(n);
    list.remaining_cap = static_cast<uint16_t>(list.remaining_cap - n);
    return {};
  }
  return list.extend_from_slice(arena, std::span<const uint8_t>(buf, n));
}
// Appends the delta from the current document and makes doc current.
inline IoResult<void> start_doc(stacker::ArenaBlockList& list, uint32_t& current_doc, uint32_t doc,
                                stacker::MemoryArena& arena) {
  const uint32_t delta = doc - current_doc;
  current_doc = doc;
  return append_vint(list, arena, delta);
}
}  // namespace detail

struct BasicRecorder {
  stacker::ArenaBlockList stack;
  uint32_t current_doc = 0;

  IoResult<void> new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    return detail::start_doc(stack, current_doc, doc, arena);
  }
  IoResult<void> record_position(uint32_t, stacker::MemoryArena&) { return {}; }
  IoResult<void> close_doc(stacker::MemoryArena&) { return {}; }
  std::optional<uint32_t> term_doc_freq() const { return std::nullopt; }
  // Replays the stream into the sink (remapped and re-sorted through the
  // mapping when given); a damaged stream is InvalidData.
  Result<void> serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                         FieldPostingsSink& sink, RecorderBuffers& buf) const;
};

struct FreqRecorder {
  stacker::ArenaBlockList stack;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t term_doc_freq_ = 0;

  IoResult<void> new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    return detail::start_doc(stack, current_doc, doc, arena);
  }
  IoResult<void> record_position(uint32_t, stacker::MemoryArena&) {
    ++current_tf;
    return {};
  }
  IoResult<void> close_doc(stacker::MemoryArena& arena) {
    const uint32_t tf = current_tf;
    current_tf = 0;
    return detail::append_vint(stack, arena, tf);
  }
  std::optional<uint32_t> term_doc_freq() const { return term_doc_freq_; }
  Result<void> serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                         FieldPostingsSink& sink, RecorderBuffers& buf) const;
};

struct PositionRecorder {
  stacker::ArenaBlockList stack;
  uint32_t current_doc = 0;
  uint32_t term_doc_freq_ = 0;

  IoResult<void> new_doc(uint32_t doc, stacker::MemoryArena& arena) {
    ++term_doc_freq_;
    return detail::start_doc(stack, current_doc, doc, arena);
  }
  IoResult<void> record_position(uint32_t pos, stacker::MemoryArena& arena) {
    return detail::append_vint(stack, arena, uint64_t{pos} + 1);
  }
  IoResult<void> close_doc(stacker::MemoryArena& arena) { return detail::append_vint(stack, arena, 0); }
  std::optional<uint32_t> term_doc_freq() const { return term_doc_freq_; }
  Result<void> serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                         FieldPostingsSink& sink, RecorderBuffers& buf) const;
};

static_assert(sizeof(BasicRecorder) == 16);
static_assert(sizeof(FreqRecorder) == 24);
static_assert(sizeof(PositionRecorder) == 20);

// One occurrence of a term at (doc, position): a new term (cur empty)
// starts its first document; a known one starts a new document when doc
// differs from the last, then records the position.
template <class R>
IoResult<R> update_recorder(std::optional<R> cur, uint32_t doc, uint32_t pos,
                            stacker::MemoryArena& arena) {
  R r = cur.value_or(R{});
  if (!cur) {
    if (auto e = r.new_doc(doc, arena); !e) return std::unexpected(e.error());
  } else if (doc != r.current_doc) {
    if (auto e = r.close_doc(arena); !e) return std::unexpected(e.error());
    if (auto e = r.new_doc(doc, arena); !e) return std::unexpected(e.error());
  }
  if (auto e = r.record_position(pos, arena); !e) return std::unexpected(e.error());
  return r;
}

}  // namespace sorvane
