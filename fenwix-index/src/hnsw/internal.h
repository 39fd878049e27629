// Shared inner machinery of HNSW search, construction and extension.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "fenwix/index/hnsw.h"
#include "fenwix/vec/kernels.h"

namespace fenwix::index::detail {

// Distance order used everywhere: ascending, every NaN after every number
// (so comparators stay strict weak orderings whatever the data holds).
inline bool dist_less(float a, float b) { return a < b || (b != b && a == a); }

inline bool entry_less(const LayerEntry& a, const LayerEntry& b) {
  if (dist_less(a.distance, b.distance)) return true;
  if (dist_less(b.distance, a.distance)) return false;
  return a.node < b.node;
}

// Distances from one f32 query to stored nodes, under the graph's metric,
// from f16_vecs when `use_f16` and the copy is present, else flat_vecs.
class Scorer {
 public:
  Scorer(const HnswIndex& g, const float* q, bool use_f16)
      : g_(g),
        q_(q),
        dim_(g.dim),
        metric_(static_cast<std::uint8_t>(g.metric)),
        f16_(use_f16 && g.f16_vecs.has_value() ? g.f16_vecs->data() : nullptr),
        k_(vec::kernels()) {
    if (metric_ == 0) qq_ = k_.dot(q, q, dim_);
  }

  const float* vec(std::uint64_t node) const { return g_.flat_vecs.data() + node * dim_; }

  void prefetch(std::uint64_t node) const {
    const char* p = f16_ ? reinterpret_cast<const char*>(f16_ + node * dim_)
                         : reinterpret_cast<const char*>(vec(node));
    const std::size_t bytes = dim_ * (f16_ ? 2 : 4);
    const std::size_t lines = std::min<std::size_t>((bytes + 63) / 64, 8);
    for (std::size_t l = 0; l < lines; ++l) _mm_prefetch(p + 64 * l, _MM_HINT_T0);
  }

  float one(std::uint64_t node) const {
    float d;
    many(&node, 1, &d);
    return d;
  }

  void many(const std::uint64_t* nodes, std::size_t count, float* out) const {
    if (f16_) {
      for (std::size_t j = 0; j < count; ++j) out[j] = one_f16(nodes[j]);
      return;
    }
    const float* ptrs[64];
    for (std::size_t base = 0; base < count; base += 64) {
      const std::size_t c = std::min<std::size_t>(64, count - base);
      for (std::size_t j = 0; j < c; ++j) ptrs[j] = vec(nodes[base + j]);
      many_ptrs(ptrs, c, out + base);
    }
  }

  void many_ptrs(const float* const* ptrs, std::size_t c, float* out) const {
    switch (metric_) {
      case 0: {
        float vv[64];
        k_.cos_many(q_, ptrs, c, dim_, out, vv);
        for (std::size_t j = 0; j < c; ++j)
          out[j] = (qq_ == 0.0f || vv[j] == 0.0f)
                       ? 1.0f
                       : 1.0f - out[j] / (std::sqrt(qq_) * std::sqrt(vv[j]));
        break;
      }
      case 1:
        k_.l2sq_many(q_, ptrs, c, dim_, out);
        for (std::size_t j = 0; j < c; ++j) out[j] = std::sqrt(out[j]);
        break;
      case 2:
        k_.dot_many(q_, ptrs, c, dim_, out);
        for (std::size_t j = 0; j < c; ++j) out[j] = -out[j];
        break;
      default:
        k_.dot_many(q_, ptrs, c, dim_, out);
        for (std::size_t j = 0; j < c; ++j) out[j] = 1.0f - out[j];
        break;
    }
  }

 private:
  float one_f16(std::uint64_t node) const {
    const std::uint16_t* v = f16_ + node * dim_;
    switch (metric_) {
      case 0: {
        if (dim_ == 0) return 1.0f;
        float s[3];
        k_.cos_sums_f16(q_, v, dim_, s);
        const float d = std::sqrt(s[1] * s[2]);
        return d < 1e-8f ? 1.0f : 1.0f - s[0] / d;
      }
      case 1: return std::sqrt(k_.l2sq_f16(q_, v, dim_));
      case 2: return -k_.dot_f16(q_, v, dim_);
      default: return 1.0f - k_.dot_f16(q_, v, dim_);
    }
  }

  const HnswIndex& g_;
  const float* q_;
  std::size_t dim_;
  std::uint8_t metric_;
  const std::uint16_t* f16_;
  const vec::Kernels& k_;
  float qq_ = 0.0f;
};

// Reads a list without locks (a graph nobody writes concurrently).
struct DirectLists {
  const HnswLinks& links;
  std::span<const std::uint32_t> get(std::uint64_t node, std::uint64_t layer, std::uint32_t*) const {
    return links.list(node, layer);
  }
};

// A small reader-writer spin lock (4 bytes per neighbour list). Critical
// sections are a copy, a replacement or an append-and-shrink of one list.
class RwSpin {
 public:
  void lock_shared() {
    for (;;) {
      std::uint32_t v = s_.load(std::memory_order_relaxed);
      if (!(v & kWriter) && s_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
      _mm_pause();
    }
  }
  void unlock_shared() { s_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (;;) {
      std::uint32_t v = 0;
      if (s_.compare_exchange_weak(v, kWriter, std::memory_order_acquire)) return;
      _mm_pause();
    }
  }
  void unlock() { s_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint32_t kWriter = 0x80000000u;
  std::atomic<std::uint32_t> s_{0};
};

// Reads a list under its lock, copying it out first.
struct LockedLists {
  const HnswLinks& links;
  RwSpin* locks;
  std::span<const std::uint32_t> get(std::uint64_t node, std::uint64_t layer,
                                     std::uint32_t* buf) const {
    RwSpin& l = locks[links.list_slot(node, layer)];
    l.lock_shared();
    const auto src = links.list(node, layer);
    std::copy(src.begin(), src.end(), buf);
    const std::size_t c = src.size();
    l.unlock_shared();
    return {buf, c};
  }
};

// The query preparation of NormalizedCosine: scaled to unit length unless its
// sum of squares (f32, element order, from -0) is below 1e-12.
std::vector<float> normalized_copy(std::span<const float> v);

// Scratch of one thread's layer searches (heaps and batches), reused.
struct SearchScratch {
  std::vector<LayerEntry> cand;
  std::vector<LayerEntry> res;
  std::vector<std::uint32_t> list_buf;
  std::vector<std::uint64_t> batch;
  std::vector<float> batch_d;
};
SearchScratch& thread_scratch();

// Candidate heap: top is the nearest (NaN last), ties to the smaller node.
inline bool cand_lower(const LayerEntry& x, const LayerEntry& y) {
  if (dist_less(y.distance, x.distance)) return true;
  if (dist_less(x.distance, y.distance)) return false;
  return x.node > y.node;
}
// Result heap: top is the farthest (NaN first out), ties to the smaller node.
inline bool res_lower(const LayerEntry& x, const LayerEntry& y) {
  if (dist_less(x.distance, y.distance)) return true;
  if (dist_less(y.distance, x.distance)) return false;
  return x.node > y.node;
}

// The layer search over any list access; results into `out`, ascending.
template <class Lists>
void search_layer_into(const HnswIndex& g, const Scorer& scorer, const Lists& lists,
                       std::span<const std::uint64_t> entries, std::uint64_t ef,
                       std::uint64_t layer, VisitedSet& visited, std::vector<LayerEntry>& out) {
  SearchScratch& s = thread_scratch();
  auto& cand = s.cand;
  auto& res = s.res;
  cand.clear();
  res.clear();
  const std::size_t n = g.size();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(ef, n) + 1);
  if (cand.capacity() < 2 * want) cand.reserve(2 * want);
  if (res.capacity() < want) res.reserve(want);
  const std::size_t cap = std::max(g.neighbors.capacity0(), g.neighbors.capacity_upper()) + 1;
  if (s.list_buf.size() < cap) s.list_buf.resize(cap);
  if (s.batch.size() < cap) {
    s.batch.resize(cap);
    s.batch_d.resize(cap);
  }

  for (std::uint64_t e : entries) {
    if (visited.visited(e)) continue;
    visited.mark(e);
    const float d = scorer.one(e);
    cand.push_back({d, e});
    std::push_heap(cand.begin(), cand.end(), cand_lower);
    res.push_back({d, e});
    std::push_heap(res.begin(), res.end(), res_lower);
  }
  const float inf = std::numeric_limits<float>::infinity();
  const auto& levels = g.node_levels;
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), cand_lower);
    const LayerEntry c = cand.back();
    cand.pop_back();
    const float worst = res.empty() ? inf : res.front().distance;
    if (c.distance == c.distance && dist_less(worst, c.distance)) break;
    if (c.node >= levels.size() || levels[c.node] < layer) continue;
    const auto list = lists.get(c.node, layer, s.list_buf.data());
    std::size_t nb = 0;
    for (std::uint32_t e : list) {
      if (visited.visited(e)) continue;
      visited.mark(e);
      scorer.prefetch(e);
      s.batch[nb++] = e;
    }
    if (nb == 0) continue;
    scorer.many(s.batch.data(), nb, s.batch_d.data());
    for (std::size_t j = 0; j < nb; ++j) {
      const float d = s.batch_d[j];
      const float w = res.empty() ? inf : res.front().distance;
      if (res.size() < ef || dist_less(d, w)) {
        cand.push_back({d, s.batch[j]});
        std::push_heap(cand.begin(), cand.end(), cand_lower);
        res.push_back({d, s.batch[j]});
        std::push_heap(res.begin(), res.end(), res_lower);
        if (res.size() > ef) {
          std::pop_heap(res.begin(), res.end(), res_lower);
          res.pop_back();
        }
      }
    }
  }
  out.assign(res.begin(), res.end());
  std::sort(out.begin(), out.end(), entry_less);
}

}  // namespace fenwix::index::detail
