#include "sorvane/store/skip_index.h"

#include <fmt/format.h>

#include "common/panic.h"
#include "sorvane/common/vint.h"

namespace sorvane {

namespace {

std::unexpected<IoError> corrupt(std::string what) {
  return io_error(IoErrorKind::InvalidData, fmt::format("Corrupted doc store skip index: {}", what));
}

}  // namespace

void serialize_checkpoint_block(std::span<const Checkpoint> block, std::vector<uint8_t>& out) {
  vint_append(block.size(), out);
  if (block.empty()) return;
  vint_append(block[0].doc_start, out);
  vint_append(block[0].byte_start, out);
  for (const Checkpoint& cp : block) {
    vint_append(cp.doc_end - cp.doc_start, out);
    vint_append(cp.byte_end - cp.byte_start, out);
  }
}

IoResult<std::vector<Checkpoint>> read_checkpoint_block(std::span<const uint8_t>& cursor) {
  auto n = vint_read_u32(cursor);
  if (!n) return std::unexpected(std::move(n).error());
  std::vector<Checkpoint> block;
  if (*n == 0) return block;
  auto doc = vint_read_u32(cursor);
  if (!doc) return std::unexpected(std::move(doc).error());
  auto byte = vint_read(cursor);
  if (!byte) return std::unexpected(std::move(byte).error());
  // Each checkpoint takes at least two bytes: never reserve more than that.
  if (*n > cursor.size() / 2) return corrupt("checkpoint block longer than its layer");
  block.reserve(*n);
  uint64_t doc_pos = *doc;
  uint64_t byte_pos = *byte;
  for (uint32_t i = 0; i < *n; ++i) {
    auto docs = vint_read_u32(cursor);
    if (!docs) return std::unexpected(std::move(docs).error());
    auto len = vint_read_u32(cursor);
    if (!len) return std::unexpected(std::move(len).error());
    uint64_t doc_end = doc_pos + *docs;
    if (doc_end > UINT32_MAX) return corrupt("doc ids past 2^32");
    if (byte_pos > UINT64_MAX - *len) return corrupt("byte offsets past 2^64");
    block.push_back({static_cast<uint32_t>(doc_pos), static_cast<uint32_t>(doc_end), byte_pos,
                     byte_pos + *len});
    doc_pos = doc_end;
    byte_pos += *len;
  }
  return block;
}

void SkipIndexBuilder::Layer::push(const Checkpoint& cp) {
  FX_ASSERT(block.empty() || cp.follows(block.back()),
            "checkpoints of a skip index layer must be contiguous");
  block.push_back(cp);
}

std::optional<Checkpoint> SkipIndexBuilder::Layer::flush_block() {
  if (block.empty()) return std::nullopt;
  uint64_t start = buffer.size();
  serialize_checkpoint_block(block, buffer);
  Checkpoint cp{block.front().doc_start, block.back().doc_end, start, buffer.size()};
  block.clear();
  return cp;
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  Checkpoint pointer = checkpoint;
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    layers_[layer].push(pointer);
    if (layers_[layer].block.size() < kSkipIndexPeriod) return;
    pointer = *layers_[layer].flush_block();
  }
}

IoResult<void> SkipIndexBuilder::write(ByteWriter& out) {
  std::optional<Checkpoint> pointer;
  for (Layer& layer : layers_) {
    if (pointer) layer.push(*pointer);
    pointer = layer.flush_block();
  }
  // The pointer left over covers the single top block: not stored.
  std::vector<uint8_t> header;
  vint_append(layers_.size(), header);
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->buffer.size();
    vint_append(end, header);
  }
  if (auto r = out.write_all(header); !r) return r;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (auto r = out.write_all(it->buffer); !r) return r;
  }
  return {};
}

IoResult<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  std::span<const uint8_t> cursor = bytes.as_slice();
  auto count = vint_read(cursor);
  if (!count) return std::unexpected(std::move(count).error());
  if (*count > cursor.size()) return corrupt("more layers than bytes");
  std::vector<uint64_t> ends;
  ends.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto e = vint_read(cursor);
    if (!e) return std::unexpected(std::move(e).error());
    if (!ends.empty() && *e < ends.back()) return corrupt("layer ends decrease");
    ends.push_back(*e);
  }
  OwnedBytes rest = bytes.slice_from(bytes.len() - cursor.size());
  if (!ends.empty() && ends.back() > rest.len()) return corrupt("layer ends past the skip index");
  SkipIndex index;
  uint64_t start = 0;
  for (uint64_t e : ends) {
    index.layers_.push_back(rest.slice(start, e));
    start = e;
  }
  return index;
}

IoResult<std::vector<Checkpoint>> SkipIndex::checkpoints() const {
  std::vector<Checkpoint> all;
  if (layers_.empty()) return all;
  std::span<const uint8_t> cursor = layers_.back().as_slice();
  while (!cursor.empty()) {
    auto block = read_checkpoint_block(cursor);
    if (!block) return std::unexpected(std::move(block).error());
    for (const Checkpoint& cp : *block) {
      if (!all.empty() && !cp.follows(all.back())) return corrupt("checkpoints are not contiguous");
      all.push_back(cp);
    }
  }
  return all;
}

IoResult<std::optional<Checkpoint>> SkipIndex::seek(uint32_t doc) const {
  if (layers_.empty()) return std::optional<Checkpoint>();
  Checkpoint current{0, 1, 0, 0};
  for (const OwnedBytes& layer : layers_) {
    if (current.byte_start > layer.len()) return corrupt("checkpoint past the end of its layer");
    std::span<const uint8_t> cursor = layer.as_slice().subspan(current.byte_start);
    std::optional<Checkpoint> found;
    while (!found && !cursor.empty()) {
      auto block = read_checkpoint_block(cursor);
      if (!block) return std::unexpected(std::move(block).error());
      for (const Checkpoint& cp : *block) {
        if (cp.doc_end > doc) {
          found = cp;
          break;
        }
      }
    }
    if (!found) return std::optional<Checkpoint>();
    current = *found;
  }
  return std::optional<Checkpoint>(current);
}

}  // namespace sorvane
