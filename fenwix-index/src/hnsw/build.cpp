// Construction (serial and parallel insertion), extension and the neighbour
// selection heuristic.
#include <sys/random.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/panic.h"
#include "fenwix/vec/parallel.h"
#include "internal.h"

namespace fenwix::index {

namespace {

using detail::DirectLists;
using detail::LockedLists;
using detail::ListLock;
using detail::Scorer;

std::uint64_t os_seed() {
  std::uint64_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
    std::random_device rd;
    s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return s;
}

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng(os_seed());
  return rng;
}

void check_settings(std::uint64_t m, std::uint64_t ef_construction, core::Metric metric) {
  FX_ASSERT(m >= 2, "HNSW m must be at least 2 (got {})", m);
  FX_ASSERT(ef_construction >= 1, "HNSW ef_construction must be at least 1 (got {})",
            ef_construction);
  FX_ASSERT(static_cast<std::uint8_t>(metric) <= 3, "HNSW metric byte {} out of range",
            static_cast<unsigned>(metric));
}

// d(c, k) < d_c for some already kept k: c is shadowed.
bool shadowed(const HnswIndex& g, std::uint64_t c, float d_c, const std::uint32_t* kept,
              std::size_t nkept) {
  if (nkept == 0 || d_c != d_c) return false;
  const Scorer from_c(g, g.vector(c).data(), false);
  const float* ptrs[8];
  float d[8];
  // A first batch of four costs about one distance's latency and catches
  // most shadowed candidates (the nearest kept nodes shadow most often).
  for (std::size_t base = 0, step = 4; base < nkept; base += step, step = 8) {
    const std::size_t cnt = std::min<std::size_t>(step, nkept - base);
    for (std::size_t j = 0; j < cnt; ++j) ptrs[j] = from_c.vec(kept[base + j]);
    from_c.many_ptrs(ptrs, cnt, d);
    for (std::size_t j = 0; j < cnt; ++j)
      if (d[j] < d_c) return true;
  }
  return false;
}

}  // namespace

std::uint64_t level_from_draw(std::uint64_t x, double level_factor) {
  const double u = static_cast<double>(x >> 11) * 0x1p-53;
  const double l = -std::log(std::max(u, 0x1p-52)) * level_factor;
  if (!(l >= 0.0)) return 0;
  if (l >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(l);
}

std::uint64_t random_level(double level_factor) {
  return level_from_draw(thread_rng()(), level_factor);
}

std::vector<std::uint32_t> select_neighbors(const HnswIndex& g,
                                            std::span<const LayerEntry> candidates,
                                            std::size_t limit) {
  std::vector<std::uint32_t> kept;
  if (limit == 0) return kept;
  kept.reserve(std::min(limit, candidates.size()));
  std::vector<std::uint32_t> discarded;
  for (const LayerEntry& c : candidates) {
    if (kept.size() >= limit) break;
    if (shadowed(g, c.node, c.distance, kept.data(), kept.size()))
      discarded.push_back(static_cast<std::uint32_t>(c.node));
    else
      kept.push_back(static_cast<std::uint32_t>(c.node));
  }
  for (std::size_t i = 0; i < discarded.size() && kept.size() < limit; ++i)
    kept.push_back(discarded[i]);
  return kept;
}

void shrink_neighbors(const HnswIndex& g, std::vector<std::uint32_t>& list, std::uint32_t owner,
                      std::size_t limit) {
  if (list.size() <= limit) return;
  const Scorer from_owner(g, g.vector(owner).data(), false);
  std::vector<LayerEntry> pairs(list.size());
  std::vector<std::uint64_t> nodes(list.begin(), list.end());
  std::vector<float> d(list.size());
  from_owner.many(nodes.data(), nodes.size(), d.data());
  for (std::size_t i = 0; i < list.size(); ++i) pairs[i] = {d[i], list[i]};
  std::stable_sort(pairs.begin(), pairs.end(), [](const LayerEntry& a, const LayerEntry& b) {
    return detail::dist_less(a.distance, b.distance);
  });
  list = select_neighbors(g, pairs, limit);
}

namespace {

// Serial insertion of node i, shared by hnsw_build and hnsw_extend.
void insert_serial(HnswIndex& g, std::uint64_t i, VisitedSet& visited) {
  const std::uint64_t level = g.node_levels[i];
  if (!g.entry_point) {
    g.entry_point = i;
    g.max_layer = level;
    return;
  }
  const Scorer scorer(g, g.vector(i).data(), false);
  const DirectLists lists{g.neighbors};
  const std::size_t n = g.size();
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries{*g.entry_point};
  for (std::uint64_t l = g.max_layer; l > level; --l) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
    if (!w.empty()) entries.assign(1, w.front().node);
  }
  std::vector<std::uint32_t> nb;
  for (std::uint64_t l = std::min(level, g.max_layer) + 1; l-- > 0;) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, g.ef_construction, l, visited, w);
    const std::size_t limit = static_cast<std::size_t>(l == 0 ? 2 * g.m : g.m);
    const std::vector<std::uint32_t> sel = select_neighbors(g, w, limit);
    g.neighbors.set_list(i, l, sel);
    for (std::uint32_t e : sel) {
      if (g.node_levels[e] < l) continue;
      const auto cur = g.neighbors.list(e, l);
      nb.assign(cur.begin(), cur.end());
      nb.push_back(static_cast<std::uint32_t>(i));
      shrink_neighbors(g, nb, e, limit);
      g.neighbors.set_list(e, l, nb);
    }
    entries.clear();
    for (const LayerEntry& x : w) entries.push_back(x.node);
  }
  if (level > g.max_layer) {
    g.max_layer = level;
    g.entry_point = i;
  }
}

struct ParallelState {
  HnswIndex& g;
  std::unique_ptr<ListLock[]> list_locks;
  std::shared_mutex entry_lock;
  std::uint64_t entry = 0;  // guarded by entry_lock
  std::atomic<std::uint64_t> top{0};
};

void insert_parallel(ParallelState& st, std::uint64_t i) {
  HnswIndex& g = st.g;
  const std::uint64_t level = g.node_levels[i];
  st.entry_lock.lock_shared();
  const std::uint64_t ep = st.entry;
  st.entry_lock.unlock_shared();
  const std::uint64_t top = st.top.load(std::memory_order_relaxed);

  VisitedSet& visited = thread_visited_set();
  const Scorer scorer(g, g.vector(i).data(), false);
  const LockedLists lists{g.neighbors, st.list_locks.get()};
  const std::size_t n = g.size();
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries{ep};
  for (std::uint64_t l = top; l > level; --l) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
    if (!w.empty()) entries.assign(1, w.front().node);
  }
  std::vector<std::uint32_t> nb;
  for (std::uint64_t l = std::min(level, top) + 1; l-- > 0;) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, g.ef_construction, l, visited, w);
    const std::size_t limit = static_cast<std::size_t>(l == 0 ? 2 * g.m : g.m);
    const std::vector<std::uint32_t> sel = select_neighbors(g, w, limit);
    {
      ListLock& lk = st.list_locks[g.neighbors.list_slot(i, l)];
      lk.lock();
      ListLock::write(g.neighbors.block(i, l), sel);
      lk.unlock();
    }
    for (std::uint32_t e : sel) {
      if (g.node_levels[e] < l) continue;
      ListLock& lk = st.list_locks[g.neighbors.list_slot(e, l)];
      lk.lock();
      nb.resize(limit + 1);
      nb.resize(ListLock::read_locked(g.neighbors.block(e, l), nb.data()));
      nb.push_back(static_cast<std::uint32_t>(i));
      shrink_neighbors(g, nb, e, limit);
      ListLock::write(g.neighbors.block(e, l), nb);
      lk.unlock();
    }
    entries.clear();
    for (const LayerEntry& x : w) entries.push_back(x.node);
  }
  if (level > st.top.load(std::memory_order_relaxed)) {
    st.entry_lock.lock();
    if (level > st.top.load(std::memory_order_relaxed)) {
      st.top.store(level, std::memory_order_release);
      st.entry = i;
    }
    st.entry_lock.unlock();
  }
}

}  // namespace

HnswIndex hnsw_build(HnswBuildInput input) {
  check_settings(input.m, input.ef_construction, input.metric);
  const vec::ExactFloatScope exact;
  const std::size_t n = input.items.size();
  FX_ASSERT(n < 0xFFFFFFFFull, "HNSW build of {} items exceeds 2^32 - 1 nodes", n);
  HnswIndex g;
  g.m = input.m;
  g.ef_construction = input.ef_construction;
  g.capacity_hint = input.capacity_hint;
  g.metric = input.metric;
  g.dim = input.dim;
  g.row_ids.reserve(n);
  g.flat_vecs.reserve(n * input.dim);
  for (auto& [row, v] : input.items) {
    FX_ASSERT(v.size() == input.dim, "HNSW build: vector of {} values, dim is {}", v.size(),
              input.dim);
    g.row_ids.push_back(row);
    g.flat_vecs.insert(g.flat_vecs.end(), v.begin(), v.end());
    std::vector<float>().swap(v);
  }
  input.items = {};
  const double factor = 1.0 / std::log(static_cast<double>(g.m));
  g.node_levels.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.node_levels[i] = random_level(factor);
  if (n == 0) return g;
  g.neighbors = HnswLinks::with_levels(g.node_levels, static_cast<std::size_t>(2 * g.m),
                                       static_cast<std::size_t>(g.m));

  if (n >= 500 && vec::data_parallel_thread_count() >= 2) {
    ParallelState st{g, std::make_unique<ListLock[]>(g.neighbors.slot_count()), {}, 0, {}};
    st.top.store(g.node_levels[0], std::memory_order_relaxed);
    [[maybe_unused]] static char handed, finished;  // sanitizer marks only (reachable without the closure)
    const auto insert_range = [&](const tbb::blocked_range<std::size_t>& r) {
      FX_TSAN_ACQUIRE(&handed);
      const vec::ExactFloatScope exact;  // on whichever pool thread runs the range
      for (std::size_t i = r.begin(); i != r.end(); ++i) insert_parallel(st, i);
      FX_TSAN_RELEASE(&finished);
    };
    FX_TSAN_RELEASE(&handed);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n), insert_range);
    FX_TSAN_ACQUIRE(&finished);
    g.entry_point = st.entry;
    g.max_layer = st.top.load(std::memory_order_acquire);
  } else {
    VisitedSet visited;
    visited.marks.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) insert_serial(g, i, visited);
  }
  return g;
}

void hnsw_extend(HnswIndex& index, std::uint64_t row_id, std::vector<float> vector) {
  check_settings(index.m, index.ef_construction, index.metric);
  const vec::ExactFloatScope exact;
  FX_ASSERT(vector.size() == index.dim, "hnsw_extend: vector of {} values, dim is {}",
            vector.size(), index.dim);
  FX_ASSERT(index.size() == 0 || !index.neighbors.empty(),
            "hnsw_extend: graph of {} nodes has no neighbour lists", index.size());
  FX_ASSERT(index.size() < 0xFFFFFFFEull, "hnsw_extend: graph is full");
  index.f16_vecs.reset();
  if (static_cast<std::uint8_t>(index.metric) >= 3) vector = detail::normalized_copy(vector);
  const std::uint64_t i = index.size();
  index.flat_vecs.insert(index.flat_vecs.end(), vector.begin(), vector.end());
  index.row_ids.push_back(row_id);
  const std::uint64_t level = random_level(1.0 / std::log(static_cast<double>(index.m)));
  index.node_levels.push_back(level);
  if (index.neighbors.empty() && i == 0)
    index.neighbors = HnswLinks::with_levels({}, static_cast<std::size_t>(2 * index.m),
                                             static_cast<std::size_t>(index.m));
  index.neighbors.add_node(level);
  // The marks persist on this thread across calls: extending a graph row by
  // row costs no per-call O(n) clearing.
  insert_serial(index, i, thread_visited_set());
}

}  // namespace fenwix::index
