#include <algorithm>
#include <cstring>

#include "common/panic.h"
#include "fenwix/index/hnsw.h"

namespace fenwix::index {

HnswLinks HnswLinks::with_levels(std::span<const std::uint64_t> levels, std::size_t cap0,
                                 std::size_t cap_upper) {
  HnswLinks l;
  l.cap0_ = cap0;
  l.capu_ = cap_upper;
  l.levels_.reserve(levels.size());
  l.upper_off_.reserve(levels.size());
  std::size_t upper_blocks = 0;
  for (std::uint64_t lv : levels) {
    FX_ASSERT(lv < 0xFFFFFFFFull, "HNSW node level {} out of range", lv);
    l.levels_.push_back(static_cast<std::uint32_t>(lv));
    l.upper_off_.push_back(upper_blocks * (cap_upper + 1));
    upper_blocks += lv;
  }
  l.l0_.assign(levels.size() * (cap0 + 1), 0);
  l.upper_.assign(upper_blocks * (cap_upper + 1), 0);
  return l;
}

void HnswLinks::add_node(std::uint64_t level) {
  FX_ASSERT(level < 0xFFFFFFFFull, "HNSW node level {} out of range", level);
  levels_.push_back(static_cast<std::uint32_t>(level));
  upper_off_.push_back(upper_.size());
  l0_.resize(l0_.size() + cap0_ + 1, 0);
  upper_.resize(upper_.size() + level * (capu_ + 1), 0);
}

void HnswLinks::relayout(std::size_t cap0, std::size_t cap_upper) {
  HnswLinks next;
  next.cap0_ = cap0;
  next.capu_ = cap_upper;
  next.levels_ = levels_;
  next.upper_off_.reserve(levels_.size());
  std::size_t upper_blocks = 0;
  for (std::uint32_t lv : levels_) {
    next.upper_off_.push_back(upper_blocks * (cap_upper + 1));
    upper_blocks += lv;
  }
  next.l0_.assign(levels_.size() * (cap0 + 1), 0);
  next.upper_.assign(upper_blocks * (cap_upper + 1), 0);
  for (std::size_t node = 0; node < levels_.size(); ++node)
    for (std::size_t layer = 0; layer <= levels_[node]; ++layer) {
      const auto src = list(node, layer);
      std::uint32_t* dst = next.block(node, layer);
      dst[0] = static_cast<std::uint32_t>(src.size());
      std::copy(src.begin(), src.end(), dst + 1);
    }
  *this = std::move(next);
}

void HnswLinks::set_list(std::size_t node, std::size_t layer, std::span<const std::uint32_t> ids) {
  const std::size_t cap = layer == 0 ? cap0_ : capu_;
  if (ids.size() > cap) {
    const std::size_t grown = std::max(ids.size(), cap * 2);
    relayout(layer == 0 ? grown : cap0_, layer == 0 ? capu_ : grown);
  }
  std::uint32_t* b = block(node, layer);
  b[0] = static_cast<std::uint32_t>(ids.size());
  if (!ids.empty()) std::memmove(b + 1, ids.data(), ids.size() * sizeof(std::uint32_t));
}

std::size_t HnswLinks::memory_bytes() const {
  return (levels_.capacity() + l0_.capacity() + upper_.capacity()) * sizeof(std::uint32_t) +
         upper_off_.capacity() * sizeof(std::size_t);
}

std::vector<std::vector<std::vector<std::uint64_t>>> HnswLinks::to_nested() const {
  std::vector<std::vector<std::vector<std::uint64_t>>> out(levels_.size());
  for (std::size_t node = 0; node < levels_.size(); ++node) {
    out[node].resize(layer_count(node));
    for (std::size_t layer = 0; layer < out[node].size(); ++layer) {
      const auto l = list(node, layer);
      out[node][layer].assign(l.begin(), l.end());
    }
  }
  return out;
}

std::size_t HnswIndex::memory_bytes() const {
  std::size_t b = row_ids.capacity() * 8 + flat_vecs.capacity() * 4 + node_levels.capacity() * 8 +
                  neighbors.memory_bytes();
  b += half_vecs.capacity() * 2;
  if (f16_vecs) b += f16_vecs->capacity() * 2;
  return b;
}

}  // namespace fenwix::index
