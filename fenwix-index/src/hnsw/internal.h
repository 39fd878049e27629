// Shared inner machinery of HNSW search, construction and extension.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "fenwix/index/hnsw.h"
#include "fenwix/vec/distance.h"
#include "fenwix/vec/kernels.h"

// The data-parallel pool hands work between threads inside its own
// (uninstrumented) library; these marks tell the thread sanitizer about that
// ordering so that its reports are about our own accesses. No-ops otherwise.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define FX_TSAN_ACQUIRE(p) __tsan_acquire(const_cast<void*>(static_cast<const void*>(p)))
#define FX_TSAN_RELEASE(p) __tsan_release(const_cast<void*>(static_cast<const void*>(p)))
#else
#define FX_TSAN_ACQUIRE(p) ((void)0)
#define FX_TSAN_RELEASE(p) ((void)0)
#endif

namespace fenwix::index::detail {

// Distance order used everywhere: ascending, every NaN after every number
// (so comparators stay strict weak orderings whatever the data holds).
inline bool dist_less(float a, float b) { return a < b || (b != b && a == a); }

inline bool entry_less(const LayerEntry& a, const LayerEntry& b) {
  if (dist_less(a.distance, b.distance)) return true;
  if (dist_less(b.distance, a.distance)) return false;
  return a.node < b.node;
}

// Rounds `n` little-endian f32 values at `src` (any alignment) to half
// precision, bit for bit as hnsw_attach_f16_vectors does.
void round_to_f16(const std::uint8_t* src, std::size_t n, std::uint16_t* out);

// A node's own vector decoded from a half_stored() graph, for as long as it
// lives: the query of construction's distances. Its room is one of the
// calling thread's buffers, taken and given back in stack order (several
// are alive at once: a selection measures from candidates while the
// insertion measures from its node).
class DecodedNode {
 public:
  DecodedNode(const HnswIndex& g, const std::uint64_t* self) {
    if (!self || !g.half_stored()) return;
    Stack& st = stack();
    if (st.bufs.size() <= st.depth) st.bufs.emplace_back();
    std::vector<float>& b = st.bufs[st.depth++];
    if (b.size() < g.dim) b.resize(g.dim);
    vec::f16_to_f32_many(g.half_vecs.data() + *self * g.dim, g.dim, b.data());
    p_ = b.data();
  }
  ~DecodedNode() {
    if (p_) --stack().depth;
  }
  DecodedNode(const DecodedNode&) = delete;
  DecodedNode& operator=(const DecodedNode&) = delete;
  const float* data() const { return p_; }

 private:
  struct Stack {
    std::vector<std::vector<float>> bufs;  // moving one keeps its data in place
    std::size_t depth = 0;
  };
  static Stack& stack() {
    thread_local Stack s;
    return s;
  }
  const float* p_ = nullptr;
};

// Distances from one f32 query to stored nodes, under the graph's metric.
// With `use_f16` on a graph of an f16 column they are the half-precision
// sums: from f16_vecs when the copy is present, else from borrowed vectors
// rounded to half precision as they are read (the same values, so the same
// distances to the bit, without holding the copy). Otherwise f32 sums over
// flat_vecs or the borrowed vectors.
class Scorer {
 public:
  Scorer(const HnswIndex& g, const float* q, bool use_f16) : Scorer(g, q, use_f16, nullptr) {}
  // From node `self`'s own f32 vector (decoded, when the graph holds half
  // precision), as construction measures.
  Scorer(const HnswIndex& g, std::uint64_t self) : Scorer(g, nullptr, false, &self) {}

 private:
  Scorer(const HnswIndex& g, const float* q, bool use_f16, const std::uint64_t* self)
      : g_(g),
        own_(g, self),
        q_(!self ? q : own_.data() ? own_.data() : g.vector(*self).data()),
        dim_(g.dim),
        metric_(static_cast<std::uint8_t>(g.metric)),
        f16_(use_f16 && g.f16_vecs.has_value() ? g.f16_vecs->data() : nullptr),
        k_(vec::kernels()),
        base_(g.borrowed_vecs ? g.borrowed_vecs
                              : reinterpret_cast<const std::uint8_t*>(g.flat_vecs.data())),
        // Borrowed vectors need not be aligned. The vector kernels read them
        // with unaligned loads only, in whole groups of four values; a
        // dimension with a remainder, or the portable kernels, read single
        // floats, so such vectors are copied out first.
        copy_(g.borrowed_vecs && reinterpret_cast<std::uintptr_t>(g.borrowed_vecs) % alignof(float) != 0 &&
              (g.dim % 4 != 0 || &k_ == &vec::scalar_kernels())),
        round_(use_f16 && !f16_ && g.borrowed_vecs && g.borrowed_f16),
        half_(!f16_ && g.half_stored() ? g.half_vecs.data() : nullptr) {
    if (metric_ == 0 && !f16_ && !round_ && !copy_ && !g.borrowed_vecs && g.size() > 0 &&
        g.sq_norms.size() == g.size())
      norms_ = g.sq_norms.data();
    if (metric_ == 0) {
      qq_ = self && norms_ ? norms_[*self] : k_.dot(q_, q_, dim_);
      // The f16 cosine sums the query's squares one element at a time.
      if (f16_ || round_) {
        float s = 0.0f;
        for (std::size_t i = 0; i < dim_; ++i) s += q_[i] * q_[i];
        qq_seq_ = s;
      }
    }
  }

 public:
  // The stored vector of a node, where it lies (possibly unaligned when
  // borrowed; the loads of the vector kernels do not mind, see copy_).
  const float* vec(std::uint64_t node) const {
    return reinterpret_cast<const float*>(base_ + node * dim_ * sizeof(float));
  }

  void prefetch(std::uint64_t node) const {
    const std::uint16_t* h = f16_ ? f16_ : half_;
    const char* p = h ? reinterpret_cast<const char*>(h + node * dim_)
                      : reinterpret_cast<const char*>(vec(node));
    // A short vector (up to 1 KiB) is fetched whole: it is scored right
    // after the batch is gathered, before the hardware prefetcher would
    // follow it. Of a long one the first lines, the kernels fetch the rest
    // ahead of use.
    const std::size_t bytes = dim_ * (h ? 2 : 4);
    const std::size_t all = (bytes + 63) / 64;
    const std::size_t lines = all <= 16 ? all : 2;
    for (std::size_t l = 0; l < lines; ++l) _mm_prefetch(p + 64 * l, _MM_HINT_T0);
  }

  float one(std::uint64_t node) const {
    float d;
    many(&node, 1, &d);
    return d;
  }

  void many(const std::uint64_t* nodes, std::size_t count, float* out) const {
    if (f16_) {
      const std::uint16_t* ptrs[64];
      for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t c = std::min<std::size_t>(64, count - base);
        for (std::size_t j = 0; j < c; ++j) ptrs[j] = f16_ + nodes[base + j] * dim_;
        if (count < 3) {
          for (std::size_t j = 0; j < c; ++j) out[base + j] = one_f16(ptrs[j]);
        } else {
          many_f16(ptrs, c, out + base, k_.many_f16);
        }
      }
      return;
    }
    if (half_) {
      const std::uint16_t* ptrs[64];
      for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t c = std::min<std::size_t>(64, count - base);
        for (std::size_t j = 0; j < c; ++j) ptrs[j] = half_ + nodes[base + j] * dim_;
        many_ptrs(ptrs, c, out + base, nodes + base);
      }
      return;
    }
    if (round_) {
      if (count < 3) {
        // Too few for the batched kernel: rounded into a buffer and summed
        // one at a time, as the copy's are.
        std::uint16_t* h = half_buffer(dim_);
        for (std::size_t j = 0; j < count; ++j) {
          round_to_f16(base_ + nodes[j] * dim_ * sizeof(float), dim_, h);
          out[j] = one_f16(h);
        }
        return;
      }
      const std::uint8_t* ptrs[64];
      for (std::size_t base = 0; base < count; base += 64) {
        const std::size_t c = std::min<std::size_t>(64, count - base);
        for (std::size_t j = 0; j < c; ++j) ptrs[j] = base_ + nodes[base + j] * dim_ * sizeof(float);
        many_f16(ptrs, c, out + base, k_.many_f16_rounding);
      }
      return;
    }
    const float* ptrs[64];
    float* copies = copy_ ? copy_buffer(64 * dim_) : nullptr;
    for (std::size_t base = 0; base < count; base += 64) {
      const std::size_t c = std::min<std::size_t>(64, count - base);
      for (std::size_t j = 0; j < c; ++j) {
        if (copies) {
          std::memcpy(copies + j * dim_, base_ + nodes[base + j] * dim_ * sizeof(float),
                      dim_ * sizeof(float));
          ptrs[j] = copies + j * dim_;
        } else {
          ptrs[j] = vec(nodes[base + j]);
        }
      }
      many_ptrs(ptrs, c, out + base, nodes + base);
    }
  }

  // Up to 64 vectors, f32 or half-precision ones (the same four-lane sums);
  // `nodes`, when given, are their node indexes (for the norm table).
  template <class T>
  void many_ptrs(const T* const* ptrs, std::size_t c, float* out,
                 const std::uint64_t* nodes = nullptr) const {
    constexpr bool kHalf = std::is_same_v<T, std::uint16_t>;
    const auto dot_many = [&](float* o) {
      if constexpr (kHalf) k_.dot_many_half(q_, ptrs, c, dim_, o);
      else k_.dot_many(q_, ptrs, c, dim_, o);
    };
    switch (metric_) {
      case 0: {
        float vv[64];
        if (norms_ && nodes) {
          dot_many(out);
          for (std::size_t j = 0; j < c; ++j) vv[j] = norms_[nodes[j]];
        } else if constexpr (kHalf) {
          k_.cos_many_half(q_, ptrs, c, dim_, out, vv);
        } else {
          k_.cos_many(q_, ptrs, c, dim_, out, vv);
        }
        for (std::size_t j = 0; j < c; ++j)
          out[j] = (qq_ == 0.0f || vv[j] == 0.0f)
                       ? 1.0f
                       : 1.0f - out[j] / (std::sqrt(qq_) * std::sqrt(vv[j]));
        break;
      }
      case 1:
        if constexpr (kHalf) k_.l2sq_many_half(q_, ptrs, c, dim_, out);
        else k_.l2sq_many(q_, ptrs, c, dim_, out);
        for (std::size_t j = 0; j < c; ++j) out[j] = std::sqrt(out[j]);
        break;
      case 2:
        dot_many(out);
        for (std::size_t j = 0; j < c; ++j) out[j] = -out[j];
        break;
      default:
        dot_many(out);
        for (std::size_t j = 0; j < c; ++j) out[j] = 1.0f - out[j];
        break;
    }
  }

 private:
  // The calling thread's aligned room for copied vectors.
  static float* copy_buffer(std::size_t floats) {
    thread_local std::vector<float> buf;
    if (buf.size() < floats) buf.resize(floats);
    return buf.data();
  }

  // The half-precision sums of up to 64 stored vectors, by `kernel`
  // (many_f16 or many_f16_rounding, which give the same bits).
  template <class Ptr, class Kernel>
  void many_f16(const Ptr* ptrs, std::size_t c, float* o, Kernel kernel) const {
    float vv[64];
    switch (metric_) {
      case 0:
        if (dim_ == 0) {
          for (std::size_t j = 0; j < c; ++j) o[j] = 1.0f;
          break;
        }
        kernel(2, q_, ptrs, c, dim_, o, vv);
        for (std::size_t j = 0; j < c; ++j) {
          const float d = std::sqrt(qq_seq_ * vv[j]);
          o[j] = d < 1e-8f ? 1.0f : 1.0f - o[j] / d;
        }
        break;
      case 1:
        kernel(1, q_, ptrs, c, dim_, o, nullptr);
        for (std::size_t j = 0; j < c; ++j) o[j] = std::sqrt(o[j]);
        break;
      case 2:
        kernel(0, q_, ptrs, c, dim_, o, nullptr);
        for (std::size_t j = 0; j < c; ++j) o[j] = -o[j];
        break;
      default:
        kernel(0, q_, ptrs, c, dim_, o, nullptr);
        for (std::size_t j = 0; j < c; ++j) o[j] = 1.0f - o[j];
        break;
    }
  }

  static std::uint16_t* half_buffer(std::size_t halves) {
    thread_local std::vector<std::uint16_t> buf;
    if (buf.size() < halves) buf.resize(halves);
    return buf.data();
  }

  float one_f16(const std::uint16_t* v) const {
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
  DecodedNode own_;
  const float* q_;
  std::size_t dim_;
  std::uint8_t metric_;
  const std::uint16_t* f16_;
  const vec::Kernels& k_;
  const std::uint8_t* base_;
  bool copy_;
  bool round_;
  const std::uint16_t* half_;  // the graph's half_vecs, summed in the four-lane order
  float qq_ = 0.0f;
  float qq_seq_ = 0.0f;
  const float* norms_ = nullptr;  // g.sq_norms when it applies
};

// Reads a list without locks (a graph nobody writes concurrently).
struct DirectLists {
  const HnswLinks& links;
  std::span<const std::uint32_t> get(std::uint64_t node, std::uint64_t layer, std::uint32_t*) const {
    return links.list(node, layer);
  }
  void prefetch(std::uint64_t node) const {
    _mm_prefetch(reinterpret_cast<const char*>(links.block(node, 0)), _MM_HINT_T0);
  }
};

// The lock of one neighbour list during parallel insertion: writers exclude
// each other and readers; readers never write the lock's memory (a sequence
// lock), so the many concurrent reads of popular lists do not bounce its
// cache line between cores. A reader retries until it copied the list
// without a writer in between: a consistent snapshot, as under a shared lock.
// The list words are read and written as relaxed atomics inside the
// critical sections, so concurrent copying is well defined.
//
// Waiters spin briefly (a list is held for a few distances), then give their
// core away: on a machine with more runnable threads than cores the holder
// may have been preempted, and spinning would only keep it off the core.
class ListLock {
 public:
  void lock() {
    for (unsigned spins = 0;; ++spins) {
      std::uint32_t v = seq_.load(std::memory_order_relaxed);
      if (!(v & 1u) &&
          seq_.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_release);
        return;
      }
      wait(spins);
    }
  }
  void unlock() { seq_.fetch_add(1, std::memory_order_release); }

  // Copies block (count, ids...) into `buf`; returns the count.
  std::size_t read(const std::uint32_t* block, std::uint32_t* buf) const {
    for (unsigned spins = 0;; ++spins) {
      const std::uint32_t v1 = seq_.load(std::memory_order_acquire);
      if (v1 & 1u) {
        wait(spins);
        continue;
      }
      auto* b = const_cast<std::uint32_t*>(block);
      const std::size_t c = std::atomic_ref<std::uint32_t>(b[0]).load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < c; ++i)
        buf[i] = std::atomic_ref<std::uint32_t>(b[1 + i]).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == v1) return c;
    }
  }

  // Replaces block's list (caller holds the lock; ids fit the capacity).
  static void write(std::uint32_t* block, std::span<const std::uint32_t> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i)
      std::atomic_ref<std::uint32_t>(block[1 + i]).store(ids[i], std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(block[0]).store(static_cast<std::uint32_t>(ids.size()),
                                                   std::memory_order_relaxed);
  }
  static std::size_t read_locked(const std::uint32_t* block, std::uint32_t* buf) {
    auto* b = const_cast<std::uint32_t*>(block);
    const std::size_t c = std::atomic_ref<std::uint32_t>(b[0]).load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < c; ++i)
      buf[i] = std::atomic_ref<std::uint32_t>(b[1 + i]).load(std::memory_order_relaxed);
    return c;
  }

 private:
  static void wait(unsigned spins) {
    if (spins < 256) _mm_pause();
    else std::this_thread::yield();
  }

  std::atomic<std::uint32_t> seq_{0};
};

// Reads a list under its lock, copying it out first.
struct LockedLists {
  const HnswLinks& links;
  const ListLock* locks;
  std::span<const std::uint32_t> get(std::uint64_t node, std::uint64_t layer,
                                     std::uint32_t* buf) const {
    const std::size_t c = locks[links.list_slot(node, layer)].read(links.block(node, layer), buf);
    return {buf, c};
  }
  // A layer-0 list and its lock, ahead of get().
  void prefetch(std::uint64_t node) const {
    _mm_prefetch(reinterpret_cast<const char*>(links.block(node, 0)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(&locks[links.list_slot(node, 0)]), _MM_HINT_T0);
  }
};

// Links every layer-0 node that a walk from the entry point cannot reach
// (see reachability.cpp); returns how many links it added. Needs exclusive
// access to the graph.
std::size_t link_unreachable(HnswIndex& g);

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
  std::vector<std::uint64_t> entry_ids;
  std::vector<float> entry_d;
};
SearchScratch& thread_scratch();

// The heap and sort orders as function objects, so the standard algorithms
// inline them (a function pointer is called for every comparison).
// Candidate heap: top is the nearest (NaN last), ties to the smaller node.
struct CandLower {
  bool operator()(const LayerEntry& x, const LayerEntry& y) const {
    if (dist_less(y.distance, x.distance)) return true;
    if (dist_less(x.distance, y.distance)) return false;
    return x.node > y.node;
  }
};
// Result heap: top is the farthest (NaN first out), ties to the smaller node.
struct ResLower {
  bool operator()(const LayerEntry& x, const LayerEntry& y) const {
    if (dist_less(x.distance, y.distance)) return true;
    if (dist_less(y.distance, x.distance)) return false;
    return x.node > y.node;
  }
};
struct EntryLess {
  bool operator()(const LayerEntry& a, const LayerEntry& b) const { return entry_less(a, b); }
};

// The layer search over any list access; results into `out`, ascending.
// With `seen`, the distance of every node it scores is also stored at the
// node's index (valid while its visited mark is).
template <class Lists>
void search_layer_into(const HnswIndex& g, const Scorer& scorer, const Lists& lists,
                       std::span<const std::uint64_t> entries, std::uint64_t ef,
                       std::uint64_t layer, VisitedSet& visited, std::vector<LayerEntry>& out,
                       float* seen = nullptr) {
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

  // The entries scored in one batch (the bits of scoring them one by one,
  // and a merge starts a node from its whole old list), then taken in order.
  auto& ent = s.entry_ids;
  ent.clear();
  for (std::uint64_t e : entries) {
    if (visited.visited(e)) continue;
    visited.mark(e);
    scorer.prefetch(e);
    ent.push_back(e);
  }
  s.entry_d.resize(ent.size());
  if (!ent.empty()) scorer.many(ent.data(), ent.size(), s.entry_d.data());
  for (std::size_t j = 0; j < ent.size(); ++j) {
    const std::uint64_t e = ent[j];
    const float d = s.entry_d[j];
    if (seen) seen[e] = d;
    cand.push_back({d, e});
    std::push_heap(cand.begin(), cand.end(), CandLower{});
    res.push_back({d, e});
    std::push_heap(res.begin(), res.end(), ResLower{});
  }
  const float inf = std::numeric_limits<float>::infinity();
  const auto& levels = g.node_levels;
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), CandLower{});
    const LayerEntry c = cand.back();
    cand.pop_back();
    const float worst = res.empty() ? inf : res.front().distance;
    if (c.distance == c.distance && dist_less(worst, c.distance)) break;
    // Every node has a layer-0 list (a graph with links has one level per
    // node), so only upper layers need the level test.
    if (layer == 0) {
      if (c.node >= levels.size()) continue;
      // The next candidate's list, while this one is expanded.
      if (!cand.empty() && cand.front().node < levels.size()) lists.prefetch(cand.front().node);
    } else if (c.node >= levels.size() || levels[c.node] < layer) {
      continue;
    }
    const auto list = lists.get(c.node, layer, s.list_buf.data());
    // The marks of a large graph miss the cache: ask for all of them before
    // the first is needed.
    for (std::uint32_t e : list) _mm_prefetch(reinterpret_cast<const char*>(&visited.marks[e]), _MM_HINT_T0);
    std::size_t nb = 0;
    for (std::uint32_t e : list) {
      if (visited.visited(e)) continue;
      visited.mark(e);
      scorer.prefetch(e);
      s.batch[nb++] = e;
    }
    if (nb == 0) continue;
    scorer.many(s.batch.data(), nb, s.batch_d.data());
    if (seen)
      for (std::size_t j = 0; j < nb; ++j) seen[s.batch[j]] = s.batch_d[j];
    for (std::size_t j = 0; j < nb; ++j) {
      const float d = s.batch_d[j];
      const float w = res.empty() ? inf : res.front().distance;
      if (res.size() < ef || dist_less(d, w)) {
        cand.push_back({d, s.batch[j]});
        std::push_heap(cand.begin(), cand.end(), CandLower{});
        res.push_back({d, s.batch[j]});
        std::push_heap(res.begin(), res.end(), ResLower{});
        if (res.size() > ef) {
          std::pop_heap(res.begin(), res.end(), ResLower{});
          res.pop_back();
        }
      }
    }
    // The candidate to expand next, now that this one's neighbours are in.
    if (layer == 0 && !cand.empty() && cand.front().node < levels.size())
      lists.prefetch(cand.front().node);
  }
  out.assign(res.begin(), res.end());
  std::sort(out.begin(), out.end(), EntryLess{});
}

}  // namespace fenwix::index::detail
