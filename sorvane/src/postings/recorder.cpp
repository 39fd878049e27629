#include "sorvane/postings/recorder.h"

#include <algorithm>

#include "sorvane/common/vint.h"

namespace sorvane {

namespace {

constexpr uint32_t kNoDeltas = UINT32_MAX;

// Sends the gathered documents in increasing new id.
void emit_sorted(RecorderBuffers& buf, FieldPostingsSink& sink) {
  std::sort(buf.docs.begin(), buf.docs.end(),
            [](const RecorderBuffers::Doc& a, const RecorderBuffers::Doc& b) { return a.doc < b.doc; });
  for (const auto& d : buf.docs) {
    const auto deltas = d.deltas_start == kNoDeltas
                            ? std::span<const uint32_t>()
                            : std::span<const uint32_t>(buf.deltas).subspan(d.deltas_start, d.tf);
    sink.write_doc(d.doc, d.tf, deltas);
  }
}

// A VInt of at most 5 bytes from [p, end), as vint_read_u32 reads it;
// false (p unchanged) where that gives an error.
inline bool next_vint(const uint8_t*& p, const uint8_t* end, uint32_t& v) {
  if (p != end && (*p & 0x80)) {
    v = *p++ & 0x7f;
    return true;
  }
  uint64_t acc = 0;
  for (size_t i = 0; i < 5 && p + i != end; ++i) {
    acc |= uint64_t{p[i] & 0x7fu} << (7 * i);
    if (p[i] & 0x80) {
      p += i + 1;
      v = static_cast<uint32_t>(acc);
      return true;
    }
  }
  return false;
}

// The error vint_read_u32 gives for the bytes at p.
Result<void> vint_error(const uint8_t* p, const uint8_t* end) {
  std::span<const uint8_t> rest(p, end);
  auto v = vint_read_u32(rest);
  return fail(v ? SorvaneError(IoError(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32"))
                : SorvaneError(std::move(v).error()));
}

// The stream's documents: for each one `on_doc(doc, p, end)` reads that
// document's payload from p and emits it. Most terms' streams fit their
// first block and are read where they lie.
template <class OnDoc>
Result<void> replay(const stacker::ArenaBlockList& stack, const stacker::MemoryArena& arena,
                    RecorderBuffers& buf, OnDoc&& on_doc) {
  std::span<const uint8_t> bytes;
  if (!stack.single_block(arena, bytes)) {
    buf.stream.clear();
    stack.read_to_end(arena, buf.stream);
    bytes = buf.stream;
  }
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  uint32_t doc = 0;
  while (p != end) {
    uint32_t delta;
    if (!next_vint(p, end, delta)) return vint_error(p, end);
    doc += delta;
    if (auto r = on_doc(doc, p, end); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> BasicRecorder::serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                                      FieldPostingsSink& sink, RecorderBuffers& buf) const {
  buf.docs.clear();
  auto r = replay(stack, arena, buf, [&](uint32_t doc, const uint8_t*&, const uint8_t*) -> Result<void> {
    if (mapping)
      buf.docs.push_back({mapping->get_new_doc_id(doc), 0, kNoDeltas});
    else
      sink.write_doc(doc, 0, {});
    return {};
  });
  if (!r) return r;
  if (mapping) emit_sorted(buf, sink);
  return {};
}

Result<void> FreqRecorder::serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                                     FieldPostingsSink& sink, RecorderBuffers& buf) const {
  buf.docs.clear();
  auto r = replay(stack, arena, buf, [&](uint32_t doc, const uint8_t*& p, const uint8_t* end) -> Result<void> {
    uint32_t tf = current_tf;  // the last document's is still pending
    if (p != end && !next_vint(p, end, tf)) return vint_error(p, end);
    if (mapping)
      buf.docs.push_back({mapping->get_new_doc_id(doc), tf, kNoDeltas});
    else
      sink.write_doc(doc, tf, {});
    return {};
  });
  if (!r) return r;
  if (mapping) emit_sorted(buf, sink);
  return {};
}

Result<void> PositionRecorder::serialize(const stacker::MemoryArena& arena,
                                         const DocIdMapping* mapping, FieldPostingsSink& sink,
                                         RecorderBuffers& buf) const {
  buf.docs.clear();
  buf.deltas.clear();
  auto r = replay(stack, arena, buf, [&](uint32_t doc, const uint8_t*& p, const uint8_t* end) -> Result<void> {
    const auto start = static_cast<uint32_t>(buf.deltas.size());
    uint32_t prev = 0;
    // Up to the end marker, or the end of the stream for the last document.
    while (p != end) {
      uint32_t v;
      if (!next_vint(p, end, v)) return vint_error(p, end);
      if (v == 0) break;
      const uint32_t pos = v - 1;
      buf.deltas.push_back(pos - prev);
      prev = pos;
    }
    const auto tf = static_cast<uint32_t>(buf.deltas.size() - start);
    if (mapping) {
      buf.docs.push_back({mapping->get_new_doc_id(doc), tf, start});
    } else {
      sink.write_doc(doc, tf, std::span<const uint32_t>(buf.deltas).subspan(start));
      buf.deltas.clear();
    }
    return {};
  });
  if (!r) return r;
  if (mapping) emit_sorted(buf, sink);
  return {};
}

}  // namespace sorvane
