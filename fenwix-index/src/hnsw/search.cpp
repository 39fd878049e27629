// Layer search, query search, the exact scan of graphs without links, and
// the half-precision copy.
#include <immintrin.h>
#include <tbb/parallel_for.h>

#include <cstring>

#include "common/panic.h"
#include "fenwix/vec/distance.h"
#include "fenwix/vec/parallel.h"
#include "internal.h"

namespace fenwix::index {

namespace detail {
SearchScratch& thread_scratch() {
  thread_local SearchScratch s;
  return s;
}
}  // namespace detail

using detail::dist_less;

void VisitedSet::prepare(std::size_t n) {
  if (marks.size() < n) marks.resize(n, 0);
  ++epoch;
  if (epoch == 0) {
    std::fill(marks.begin(), marks.end(), 0);
    epoch = 1;
  }
}

VisitedSet& thread_visited_set() {
  thread_local VisitedSet v;
  return v;
}

std::vector<LayerEntry> search_layer(const HnswIndex& index, std::span<const float> query,
                                     std::span<const std::uint64_t> entries, std::uint64_t ef,
                                     std::uint64_t layer, VisitedSet& visited) {
  FX_ASSERT(query.size() == index.dim, "search_layer: query of {} values, dim is {}", query.size(),
            index.dim);
  const vec::ExactFloatScope exact;
  std::vector<LayerEntry> out;
  if (index.neighbors.empty()) {
    // No lists: only the entries themselves are scored.
    detail::Scorer scorer(index, query.data(), true);
    for (std::uint64_t e : entries) {
      if (visited.visited(e)) continue;
      visited.mark(e);
      out.push_back({scorer.one(e), e});
    }
    std::sort(out.begin(), out.end(), detail::EntryLess{});
    return out;
  }
  detail::Scorer scorer(index, query.data(), true);
  detail::search_layer_into(index, scorer, detail::DirectLists{index.neighbors}, entries, ef,
                            layer, visited, out);
  return out;
}

namespace {

// Keeps the k smallest distances (NaN last), sorted ascending.
void cut_to_k(std::vector<SearchHit>& buf, std::uint64_t k) {
  auto less = [](const SearchHit& a, const SearchHit& b) { return dist_less(a.distance, b.distance); };
  if (k == 0) {
    buf.clear();
    return;
  }
  if (buf.size() > k) {
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end(), less);
    buf.resize(static_cast<std::size_t>(k));
  }
  std::sort(buf.begin(), buf.end(), less);
}

std::vector<SearchHit> scan_nearest(const HnswIndex& g, std::span<const float> q, std::uint64_t k) {
  const std::uint64_t limit = std::max(k > UINT64_MAX / 2 ? UINT64_MAX : 2 * k,
                                       k == UINT64_MAX ? UINT64_MAX : k + 1);
  const std::size_t n = g.size();
  // Pieces of the node range, a few per pool thread; each keeps its own k
  // best, and the caller merges them in piece order.
  const std::size_t pieces = std::min<std::size_t>(n, 4 * vec::data_parallel_thread_count());
  std::vector<std::vector<SearchHit>> bufs(pieces);
  [[maybe_unused]] static char handed, finished;  // sanitizer marks only
  const auto piece = [&](std::size_t p) {
    FX_TSAN_ACQUIRE(&handed);
    const vec::ExactFloatScope exact;  // on whichever pool thread runs the piece
    const std::size_t lo = n * p / pieces, hi = n * (p + 1) / pieces;
    std::vector<SearchHit>& buf = bufs[p];
    detail::Scorer scorer(g, q.data(), false);
    for (std::size_t i = lo; i < hi; ++i) {
      buf.push_back({g.row_ids[i], scorer.one(i)});
      if (buf.size() >= limit) cut_to_k(buf, k);
    }
    cut_to_k(buf, k);
    FX_TSAN_RELEASE(&finished);
  };
  FX_TSAN_RELEASE(&handed);
  tbb::parallel_for(std::size_t{0}, pieces, piece);
  FX_TSAN_ACQUIRE(&finished);
  std::vector<SearchHit> out;
  for (auto& b : bufs) {
    out.insert(out.end(), b.begin(), b.end());
    cut_to_k(out, k);
  }
  return out;
}

// The k nearest as (distance, node), by graph walk; a graph without links
// goes through scan_nearest instead (see callers).
std::vector<LayerEntry> walk_nearest(const HnswIndex& g, std::span<const float> q, std::uint64_t k,
                                     std::uint64_t ef) {
  std::vector<LayerEntry> w;
  if (!g.entry_point || k == 0) return w;
  VisitedSet& visited = thread_visited_set();
  detail::Scorer scorer(g, q.data(), true);
  const detail::DirectLists lists{g.neighbors};
  std::uint64_t entry = *g.entry_point;
  for (std::uint64_t layer = g.max_layer; layer >= 1; --layer) {
    visited.prepare(g.size());
    const std::uint64_t e[1] = {entry};
    detail::search_layer_into(g, scorer, lists, e, 1, layer, visited, w);
    if (!w.empty()) entry = w.front().node;
  }
  visited.prepare(g.size());
  const std::uint64_t e[1] = {entry};
  detail::search_layer_into(g, scorer, lists, e, std::max(ef, k), 0, visited, w);
  if (w.size() > k) w.resize(static_cast<std::size_t>(k));
  return w;
}

std::vector<SearchHit> search_nearest(const HnswIndex& g, std::span<const float> q,
                                      std::uint64_t k, std::uint64_t ef) {
  if (g.neighbors.empty()) {
    if (k == 0) return {};
    return scan_nearest(g, q, k);
  }
  const auto w = walk_nearest(g, q, k, ef);
  std::vector<SearchHit> hits;
  hits.reserve(w.size());
  for (const LayerEntry& e : w) hits.push_back({g.row_ids[e.node], e.distance});
  return hits;
}

}  // namespace

std::vector<float> detail::normalized_copy(std::span<const float> v) {
  float s = -0.0f;
  for (float x : v) s += x * x;
  std::vector<float> out(v.begin(), v.end());
  if (s < 1e-12f) return out;
  const float inv = 1.0f / std::sqrt(s);
  for (float& x : out) x *= inv;
  return out;
}

std::vector<SearchHit> hnsw_search(const HnswIndex& index, std::span<const float> query,
                                   std::uint64_t k, std::uint64_t ef) {
  // Callers check the query's dimension first; a mismatch would read past it.
  FX_ASSERT(query.size() == index.dim, "hnsw_search: query of {} values, dim is {}", query.size(),
            index.dim);
  const vec::ExactFloatScope exact;
  const auto metric = static_cast<std::uint8_t>(index.metric);
  if (metric <= 2) return search_nearest(index, query, k, ef);
  const std::vector<float> q = detail::normalized_copy(query);
  const bool half = index.f16_vecs || (index.borrowed_vecs && index.borrowed_f16);
  if (!half) return search_nearest(index, q, k, ef);
  // Walk the half-precision values, then re-score exactly in f32.
  const std::uint64_t c = std::max(std::max(k * 10, ef), k);
  std::vector<SearchHit> cands;
  if (index.neighbors.empty()) {
    if (c == 0) return {};
    // The scan already scores 1 - q.v in f32 from the stored vectors.
    cands = scan_nearest(index, q, c);
  } else {
    // Re-score by node index (equal to the row id in every accepted graph).
    std::vector<float> v(index.dim);
    for (const LayerEntry& e : walk_nearest(index, q, c, ef)) {
      if (index.borrowed_vecs) {
        std::memcpy(v.data(), index.borrowed_vecs + e.node * index.dim * sizeof(float),
                    index.dim * sizeof(float));
      } else {
        index.vector_into(e.node, v.data());
      }
      cands.push_back({index.row_ids[e.node], 1.0f - vec::dot_product(q, v)});
    }
  }
  cut_to_k(cands, k);
  return cands;
}

namespace detail {

__attribute__((target("avx,f16c"))) static void round_to_f16_hardware(const std::uint8_t* src,
                                                                       std::size_t n,
                                                                       std::uint16_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 x;
    std::memcpy(&x, src + i * sizeof(float), sizeof(x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  }
  for (; i < n; ++i) {
    float x;
    std::memcpy(&x, src + i * sizeof(float), sizeof(x));
    out[i] = vec::f32_to_f16_hardware(x);
  }
}

void round_to_f16(const std::uint8_t* src, std::size_t n, std::uint16_t* out) {
  if (vec::cpu_has_f16c()) return round_to_f16_hardware(src, n, out);
  for (std::size_t i = 0; i < n; ++i) {
    float x;
    std::memcpy(&x, src + i * sizeof(float), sizeof(x));
    out[i] = vec::f32_to_f16_software(x);
  }
}

}  // namespace detail

void hnsw_attach_f16_vectors(HnswIndex& index, bool copy_borrowed) {
  if (index.borrowed_vecs) {
    index.borrowed_f16 = true;  // rounded as they are read unless a copy is made
    if (!copy_borrowed) return;
    std::vector<std::uint16_t> h(index.size() * index.dim);
    const vec::ExactFloatScope exact;
    detail::round_to_f16(index.borrowed_vecs, h.size(), h.data());
    index.f16_vecs = std::move(h);
    return;
  }
  const vec::ExactFloatScope exact;  // so the hardware conversion never flushes
  const bool hw = vec::cpu_has_f16c();
  if (index.half_stored()) {
    // The rounding of the decoded values, as for the graph holding them.
    std::vector<std::uint16_t> h(index.half_vecs.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
      const std::uint16_t x = index.half_vecs[i];
      h[i] = hw ? vec::f32_to_f16_hardware(vec::f16_to_f32_hardware(x))
                : vec::f32_to_f16_software(vec::f16_to_f32_software(x));
    }
    index.f16_vecs = std::move(h);
    return;
  }
  std::vector<std::uint16_t> h(index.flat_vecs.size());
  for (std::size_t i = 0; i < h.size(); ++i)
    h[i] = hw ? vec::f32_to_f16_hardware(index.flat_vecs[i])
              : vec::f32_to_f16_software(index.flat_vecs[i]);
  index.f16_vecs = std::move(h);
}

void HnswIndex::vector_into(std::size_t node, float* out) const {
  if (half_stored()) {
    vec::f16_to_f32_many(half_vecs.data() + node * dim, dim, out);
  } else {
    std::copy_n(flat_vecs.data() + node * dim, dim, out);
  }
}

}  // namespace fenwix::index
