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

// The stream's documents: for each one `on_doc(doc, rest)` reads that
// document's payload from the cursor and emits it.
template <class OnDoc>
Result<void> replay(const stacker::ArenaBlockList& stack, const stacker::MemoryArena& arena,
                    RecorderBuffers& buf, OnDoc&& on_doc) {
  buf.stream.clear();
  stack.read_to_end(arena, buf.stream);
  std::span<const uint8_t> cursor(buf.stream);
  uint32_t doc = 0;
  while (!cursor.empty()) {
    auto delta = vint_read_u32(cursor);
    if (!delta) return fail(SorvaneError(std::move(delta).error()));
    doc += *delta;
    if (auto r = on_doc(doc, cursor); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> BasicRecorder::serialize(const stacker::MemoryArena& arena, const DocIdMapping* mapping,
                                      FieldPostingsSink& sink, RecorderBuffers& buf) const {
  buf.docs.clear();
  auto r = replay(stack, arena, buf, [&](uint32_t doc, std::span<const uint8_t>&) -> Result<void> {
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
  auto r = replay(stack, arena, buf, [&](uint32_t doc, std::span<const uint8_t>& cursor) -> Result<void> {
    uint32_t tf = current_tf;  // the last document's is still pending
    if (!cursor.empty()) {
      auto v = vint_read_u32(cursor);
      if (!v) return fail(SorvaneError(std::move(v).error()));
      tf = *v;
    }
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
  auto r = replay(stack, arena, buf, [&](uint32_t doc, std::span<const uint8_t>& cursor) -> Result<void> {
    const auto start = static_cast<uint32_t>(buf.deltas.size());
    uint32_t prev = 0;
    // Up to the end marker, or the end of the stream for the last document.
    while (!cursor.empty()) {
      auto v = vint_read_u32(cursor);
      if (!v) return fail(SorvaneError(std::move(v).error()));
      if (*v == 0) break;
      const uint32_t pos = *v - 1;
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
