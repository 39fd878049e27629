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
  const Scorer from_c(g, c);
  std::uint64_t ids[8];
  float d[8];
  // A first batch of four costs about one distance's latency and catches
  // most shadowed candidates (the nearest kept nodes shadow most often).
  for (std::size_t base = 0, step = 4; base < nkept; base += step, step = 8) {
    const std::size_t cnt = std::min<std::size_t>(step, nkept - base);
    for (std::size_t j = 0; j < cnt; ++j) ids[j] = kept[base + j];
    from_c.many(ids, cnt, d);
    for (std::size_t j = 0; j < cnt; ++j)
      if (d[j] < d_c) return true;
  }
  return false;
}

// shadowed() for x, using the distances from x already known.
bool shadowed_from(const HnswIndex& g, std::uint32_t x, float dx, const std::uint32_t* kept,
                   std::size_t nkept, KnownDistances known, std::vector<std::uint32_t>& rest) {
  if (!known.visited) return shadowed(g, x, dx, kept, nkept);
  if (nkept == 0 || dx != dx) return false;
  rest.clear();
  for (std::size_t j = 0; j < nkept; ++j) {
    if (!known.has(kept[j])) {
      rest.push_back(kept[j]);
    } else if (known.d[kept[j]] < dx) {
      return true;
    }
  }
  return shadowed(g, x, dx, rest.data(), rest.size());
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

void seed_level_generator(std::uint64_t seed) { thread_rng().seed(seed); }

std::size_t hnsw_link_unreachable(HnswIndex& index) { return detail::link_unreachable(index); }

namespace {

// Per-thread buffers of selection and shrinking, reused across calls.
struct SelectScratch {
  struct Item {
    float d;     // to the list's owner
    float to_x;  // to the new node (memo-kept items after it, once measured)
    std::uint32_t id;
    std::uint8_t mark;  // 0 shadowed, 1 unshadowed, 2 the new node
  };
  std::vector<std::uint32_t> disc_ids, fresh, rest;
  std::vector<float> disc_d;
  std::vector<Item> ord;
  std::vector<LayerEntry> pairs;
  std::vector<std::uint64_t> nodes;
  std::vector<std::size_t> pos;
  std::vector<float> dd;
  Selection own, cur, out;
  std::vector<std::uint32_t> list;
};

SelectScratch& select_scratch() {
  thread_local SelectScratch s;
  return s;
}

// Sorts (distance, node) pairs in list order (stable, ascending) and selects.
void shrink_pairs(const HnswIndex& g, std::vector<LayerEntry>& pairs, std::size_t limit,
                  Selection& out) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const LayerEntry& a, const LayerEntry& b) {
    return detail::dist_less(a.distance, b.distance);
  });
  select_neighbors_into(g, pairs, limit, out);
}

}  // namespace

void select_neighbors_into(const HnswIndex& g, std::span<const LayerEntry> candidates,
                           std::size_t limit, Selection& out) {
  out.ids.clear();
  out.distances.clear();
  out.kept = 0;
  if (limit == 0) return;
  SelectScratch& s = select_scratch();
  s.disc_ids.clear();
  s.disc_d.clear();
  for (const LayerEntry& c : candidates) {
    if (out.ids.size() >= limit) break;
    if (shadowed(g, c.node, c.distance, out.ids.data(), out.ids.size())) {
      s.disc_ids.push_back(static_cast<std::uint32_t>(c.node));
      s.disc_d.push_back(c.distance);
    } else {
      out.ids.push_back(static_cast<std::uint32_t>(c.node));
      out.distances.push_back(c.distance);
    }
  }
  out.kept = out.ids.size();
  for (std::size_t i = 0; i < s.disc_ids.size() && out.ids.size() < limit; ++i) {
    out.ids.push_back(s.disc_ids[i]);
    out.distances.push_back(s.disc_d[i]);
  }
}

std::vector<std::uint32_t> select_neighbors(const HnswIndex& g,
                                            std::span<const LayerEntry> candidates,
                                            std::size_t limit) {
  Selection out;
  select_neighbors_into(g, candidates, limit, out);
  return std::move(out.ids);
}

void shrink_neighbors(const HnswIndex& g, std::vector<std::uint32_t>& list, std::uint32_t owner,
                      std::size_t limit) {
  if (list.size() <= limit) return;
  const Scorer from_owner(g, owner);
  SelectScratch& s = select_scratch();
  s.nodes.assign(list.begin(), list.end());
  s.dd.resize(list.size());
  from_owner.many(s.nodes.data(), s.nodes.size(), s.dd.data());
  s.pairs.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) s.pairs[i] = {s.dd[i], list[i]};
  Selection out;
  shrink_pairs(g, s.pairs, limit, out);
  list = std::move(out.ids);
}

// The selection over current's nodes and x, in the order a full shrink sorts
// them (current's unshadowed and top-up parts are each ascending; among
// equal distances list order wins, so the unshadowed part first and x last).
// Nodes before x keep their decisions: the kept nodes before them are the
// same. x itself is measured against the kept nodes before it. If x is
// shadowed nothing after it changes either. If x is kept, each later kept
// node is measured against x (and against nodes newly kept, below); shadowed
// later nodes stay shadowed (their shadower is still kept) until some kept
// node falls to x. From there on a shadowed node is decided in full, since
// its shadower may be gone, and may become newly kept.
void shrink_selection(const HnswIndex& g, const Selection& current, std::uint32_t x, float dx,
                      std::size_t limit, Selection& out, KnownDistances from_x) {
  using Item = SelectScratch::Item;
  const std::size_t n = current.ids.size(), kept = current.kept;
  FX_ASSERT(n == limit && kept <= n && current.distances.size() == n,
            "shrink_selection: {} nodes ({} kept) for limit {}", n, kept, limit);
  SelectScratch& s = select_scratch();
  auto& ord = s.ord;
  ord.clear();
  const float* d = current.distances.data();
  bool placed = false;
  const auto place = [&](const Item& it) {
    if (!placed && detail::dist_less(dx, it.d)) {
      ord.push_back({dx, 0.0f, x, 2});
      placed = true;
    }
    ord.push_back(it);
  };
  for (std::size_t a = 0, b = kept; a < kept || b < n;) {
    if (b >= n || (a < kept && !detail::dist_less(d[b], d[a]))) {
      place({d[a], 0.0f, current.ids[a], 1});
      ++a;
    } else {
      place({d[b], 0.0f, current.ids[b], 0});
      ++b;
    }
  }
  if (!placed) ord.push_back({dx, 0.0f, x, 2});

  out.ids.clear();
  out.distances.clear();
  s.disc_ids.clear();
  s.disc_d.clear();
  s.fresh.clear();
  bool x_kept = false, cascade = false;
  for (std::size_t j = 0; j < ord.size() && out.ids.size() < limit; ++j) {
    Item& it = ord[j];
    bool keep;
    if (it.mark == 2) {
      keep = !shadowed_from(g, x, dx, out.ids.data(), out.ids.size(), from_x, s.rest);
      if (keep) {
        x_kept = true;
        // Every later kept node's distance to x: known, or measured in one batch.
        s.nodes.clear();
        s.pos.clear();
        for (std::size_t t = j + 1; t < ord.size(); ++t) {
          if (ord[t].mark != 1) continue;
          if (from_x.has(ord[t].id)) {
            ord[t].to_x = from_x.d[ord[t].id];
          } else {
            s.nodes.push_back(ord[t].id);
            s.pos.push_back(t);
          }
        }
        if (!s.nodes.empty()) {
          s.dd.resize(s.nodes.size());
          const Scorer scorer(g, x);
          scorer.many(s.nodes.data(), s.nodes.size(), s.dd.data());
          for (std::size_t u = 0; u < s.pos.size(); ++u) ord[s.pos[u]].to_x = s.dd[u];
        }
      }
    } else if (it.mark == 1) {
      // Unshadowed by the kept nodes before it then; of those only x and
      // nodes newly kept since can shadow it now.
      keep = !(x_kept && it.to_x < it.d) &&
             !shadowed(g, it.id, it.d, s.fresh.data(), s.fresh.size());
      cascade = cascade || !keep;
    } else if (cascade) {
      keep = !shadowed(g, it.id, it.d, out.ids.data(), out.ids.size());
      if (keep) s.fresh.push_back(it.id);
    } else {
      keep = false;
    }
    if (keep) {
      out.ids.push_back(it.id);
      out.distances.push_back(it.d);
    } else {
      s.disc_ids.push_back(it.id);
      s.disc_d.push_back(it.d);
    }
  }
  out.kept = out.ids.size();
  for (std::size_t i = 0; i < s.disc_ids.size() && out.ids.size() < limit; ++i) {
    out.ids.push_back(s.disc_ids[i]);
    out.distances.push_back(s.disc_d[i]);
  }
}

namespace {

// While a graph is built, every list also records each entry's distance to
// the list's owner and how far it is a selection result: its first `clean`
// entries are one, the first `kept` of them unshadowed. Entries appended
// beyond that are in arrival order. The distances spare the shrink its
// measuring, and a list that is a full selection result gets the
// incremental shrink. Written only together with the list (under its lock).
class SelectionMemo {
 public:
  explicit SelectionMemo(const HnswLinks& links)
      : n_(links.node_count()),
        cap0_(links.capacity0()),
        capu_(links.capacity_upper()),
        d0_(new float[n_ * cap0_]),
        du_(new float[(links.slot_count() - n_) * capu_]),
        meta_(new Meta[links.slot_count()]()) {}

  float* dists(std::size_t slot) {
    return slot < n_ ? d0_.get() + slot * cap0_ : du_.get() + (slot - n_) * capu_;
  }
  std::size_t capacity(std::size_t slot) const { return slot < n_ ? cap0_ : capu_; }
  std::size_t kept(std::size_t slot) const { return meta_[slot].kept; }
  std::size_t clean(std::size_t slot) const { return meta_[slot].clean; }

  void record(std::size_t slot, const Selection& sel) {
    std::copy(sel.distances.begin(), sel.distances.end(), dists(slot));
    meta_[slot] = {static_cast<std::uint32_t>(sel.kept), static_cast<std::uint32_t>(sel.ids.size())};
  }

 private:
  struct Meta {
    std::uint32_t kept, clean;
  };
  std::size_t n_, cap0_, capu_;
  std::unique_ptr<float[]> d0_, du_;
  std::unique_ptr<Meta[]> meta_;
};

// e's list on a layer of `limit` after i (at distance d_ie) joins it: `cur` is
// the list as stored, the result lives in this thread's scratch. The memo,
// when given, supplies and receives the list's distances and state.
std::span<const std::uint32_t> joined_list(const HnswIndex& g, SelectionMemo* memo,
                                           std::size_t slot, std::span<const std::uint32_t> cur,
                                           std::uint32_t e, std::uint32_t i, float d_ie,
                                           std::size_t limit, KnownDistances from_i) {
  SelectScratch& s = select_scratch();
  if (!memo) {
    s.list.assign(cur.begin(), cur.end());
    s.list.push_back(i);
    shrink_neighbors(g, s.list, e, limit);
    return s.list;
  }
  FX_ASSERT(cur.size() <= memo->capacity(slot) && limit <= memo->capacity(slot),
            "HNSW build: list of {} over its capacity {}", cur.size(), memo->capacity(slot));
  float* md = memo->dists(slot);
  if (cur.size() < limit) {
    s.list.assign(cur.begin(), cur.end());
    s.list.push_back(i);
    md[cur.size()] = d_ie;
    return s.list;
  }
  if (memo->clean(slot) == cur.size() && cur.size() == limit) {
    s.cur.ids.assign(cur.begin(), cur.end());
    s.cur.distances.assign(md, md + cur.size());
    s.cur.kept = memo->kept(slot);
    shrink_selection(g, s.cur, i, d_ie, limit, s.out, from_i);
  } else {
    s.pairs.resize(cur.size() + 1);
    for (std::size_t t = 0; t < cur.size(); ++t) s.pairs[t] = {md[t], cur[t]};
    s.pairs[cur.size()] = {d_ie, i};
    shrink_pairs(g, s.pairs, limit, s.out);
  }
  memo->record(slot, s.out);
  return s.out.ids;
}

// How many nodes a new node links to, on every layer: m. Layer 0's room of
// 2m is filled by the nodes inserted later, as they link back. Filling a new
// node's own layer-0 list to 2m sent 2m back-links into lists mostly full
// already, and the shrinks that followed pushed out the longer links a walk
// needs: on 768-d inner-product data a search then needed ef 17-18 for a
// recall of 0.95 where this needs 14.
std::size_t own_links(const HnswIndex& g) { return static_cast<std::size_t>(g.m); }

// Serial insertion of node i, shared by hnsw_build and hnsw_extend (which
// passes no memo and no `seen`, the room for one distance per node that the
// layer searches fill for the shrinks).
void insert_serial(HnswIndex& g, std::uint64_t i, VisitedSet& visited, SelectionMemo* memo,
                   float* seen) {
  const std::uint64_t level = g.node_levels[i];
  if (!g.entry_point) {
    g.entry_point = i;
    g.max_layer = level;
    return;
  }
  const Scorer scorer(g, i);
  const DirectLists lists{g.neighbors};
  const std::size_t n = g.size();
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries{*g.entry_point};
  for (std::uint64_t l = g.max_layer; l > level; --l) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
    if (!w.empty()) entries.assign(1, w.front().node);
  }
  Selection& sel = select_scratch().own;
  for (std::uint64_t l = std::min(level, g.max_layer) + 1; l-- > 0;) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, g.ef_construction, l, visited, w, seen);
    const std::size_t limit = static_cast<std::size_t>(l == 0 ? 2 * g.m : g.m);
    select_neighbors_into(g, w, own_links(g), sel);
    g.neighbors.set_list(i, l, sel.ids);
    if (memo) memo->record(g.neighbors.list_slot(i, l), sel);
    for (std::size_t t = 0; t < sel.ids.size(); ++t) {
      const std::uint32_t e = sel.ids[t];
      if (g.node_levels[e] < l) continue;
      const std::size_t slot = g.neighbors.list_slot(e, l);
      g.neighbors.set_list(e, l,
                           joined_list(g, memo, slot, g.neighbors.list(e, l), e,
                                       static_cast<std::uint32_t>(i), sel.distances[t], limit,
                                       {seen ? &visited : nullptr, seen}));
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
  SelectionMemo& memo;
  std::unique_ptr<ListLock[]> list_locks;
  std::shared_mutex entry_lock;
  std::uint64_t entry = 0;  // guarded by entry_lock, as is every write of top
  std::atomic<std::uint64_t> top{0};
};

// Appends i to e's list on layer l (shrinking it when full), under its lock.
void link_back(ParallelState& st, std::uint32_t e, std::uint32_t i, float d_ie, std::uint64_t l,
               std::size_t limit, KnownDistances from_i, std::vector<std::uint32_t>& nb,
               bool once) {
  HnswIndex& g = st.g;
  const std::size_t slot = g.neighbors.list_slot(e, l);
  ListLock& lk = st.list_locks[slot];
  lk.lock();
  nb.resize(limit);
  nb.resize(ListLock::read_locked(g.neighbors.block(e, l), nb.data()));
  // In a merge e may list i already (from its own graph, or by its own choice
  // meanwhile); a list holds a node once.
  if (!once || std::find(nb.begin(), nb.end(), i) == nb.end())
    ListLock::write(g.neighbors.block(e, l),
                    joined_list(g, &st.memo, slot, nb, e, i, d_ie, limit, from_i));
  lk.unlock();
}

// Links node i back from every node its selections chose on layers 0 .. reach;
// on layer 0 the distances its search measured (`seen`, marked in `visited`)
// serve the shrinks.
void link_back_selections(ParallelState& st, std::uint64_t i, const std::vector<Selection>& sels,
                          std::uint64_t reach, const VisitedSet& visited, const float* seen,
                          bool once) {
  HnswIndex& g = st.g;
  thread_local std::vector<std::uint32_t> nb;
  const auto self = static_cast<std::uint32_t>(i);
  for (std::uint64_t l = 0; l <= reach; ++l) {
    const std::size_t limit = static_cast<std::size_t>(l == 0 ? 2 * g.m : g.m);
    const Selection& sel = sels[l];
    const KnownDistances from_i = l == 0 ? KnownDistances{&visited, seen} : KnownDistances{};
    for (std::size_t t = 0; t < sel.ids.size(); ++t) {
      const std::uint32_t e = sel.ids[t];
      if (g.node_levels[e] < l) continue;
      link_back(st, e, self, sel.distances[t], l, limit, from_i, nb, once);
    }
  }
}

// Node i becomes reachable, on any layer, only once all its own lists are
// written: no other insertion can then enter layer 0 through a node whose
// layer-0 list is still empty (its own list would hold that node alone), nor
// append to a list that i's own write then replaces (a lost link). So i first
// searches and writes its lists top-down, then links back: layer 0 first,
// while the distances its layer-0 search measured are still marked, then the
// layers above.
void insert_parallel(ParallelState& st, std::uint64_t i) {
  HnswIndex& g = st.g;
  const std::uint64_t level = g.node_levels[i];
  // Entry and top read together: the entry node has every layer searched.
  st.entry_lock.lock_shared();
  const std::uint64_t ep = st.entry;
  const std::uint64_t top = st.top.load(std::memory_order_relaxed);
  st.entry_lock.unlock_shared();

  VisitedSet& visited = thread_visited_set();
  const Scorer scorer(g, i);
  const LockedLists lists{g.neighbors, st.list_locks.get()};
  const std::size_t n = g.size();
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries{ep};
  for (std::uint64_t l = top; l > level; --l) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
    if (!w.empty()) entries.assign(1, w.front().node);
  }
  // This insertion's selection on each layer, kept for its back-links.
  thread_local std::vector<Selection> sels;
  const std::uint64_t reach = std::min(level, top);
  if (sels.size() < reach + 1) sels.resize(reach + 1);
  // Distances from node i measured by its layer searches, for its shrinks.
  thread_local std::vector<float> seen;
  if (seen.size() < n) seen.resize(n);
  for (std::uint64_t l = reach + 1; l-- > 0;) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, g.ef_construction, l, visited, w,
                              seen.data());
    Selection& sel = sels[l];
    select_neighbors_into(g, w, own_links(g), sel);
    const std::size_t slot = g.neighbors.list_slot(i, l);
    ListLock& lk = st.list_locks[slot];
    lk.lock();
    ListLock::write(g.neighbors.block(i, l), sel.ids);
    st.memo.record(slot, sel);
    lk.unlock();
    entries.clear();
    for (const LayerEntry& x : w) entries.push_back(x.node);
  }
  link_back_selections(st, i, sels, reach, visited, seen.data(), false);
  if (level > st.top.load(std::memory_order_relaxed)) {
    st.entry_lock.lock();
    if (level > st.top.load(std::memory_order_relaxed)) {
      st.top.store(level, std::memory_order_release);
      st.entry = i;
    }
    st.entry_lock.unlock();
  }
}

// The norm table of a Cosine build (see HnswIndex::sq_norms), on the pool.
void measure_norms(HnswIndex& g) {
  const std::size_t n = g.size(), dim = g.dim;
  g.sq_norms.resize(n);
  const vec::Kernels& k = vec::kernels();
  [[maybe_unused]] static char handed, finished;  // sanitizer marks only
  FX_TSAN_RELEASE(&handed);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      FX_TSAN_ACQUIRE(&handed);
                      const vec::ExactFloatScope exact;
                      std::vector<float> buf(g.half_stored() ? dim : 0);
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        const float* v = g.flat_vecs.data() + i * dim;
                        if (!buf.empty()) {
                          g.vector_into(i, buf.data());
                          v = buf.data();
                        }
                        g.sq_norms[i] = k.dot(v, v, dim);
                      }
                      FX_TSAN_RELEASE(&finished);
                    });
  FX_TSAN_ACQUIRE(&finished);
}

// A graph without nodes that carries the build's settings.
template <typename Input>
HnswIndex empty_graph(const Input& input) {
  HnswIndex g;
  g.m = input.m;
  g.ef_construction = input.ef_construction;
  g.capacity_hint = input.capacity_hint;
  g.metric = input.metric;
  g.dim = input.dim;
  return g;
}

}  // namespace

HnswIndex hnsw_build(HnswBuildInput input) {
  check_settings(input.m, input.ef_construction, input.metric);
  const vec::ExactFloatScope exact;
  const bool half = input.items.empty() && input.flat.empty() && !input.flat_f16.empty();
  const bool flat = input.items.empty() && !input.flat.empty();
  const std::size_t values = half ? input.flat_f16.size() : input.flat.size();
  if (flat || half)
    FX_ASSERT(input.dim > 0 && values % input.dim == 0,
              "HNSW build: {} flat values are not whole vectors of {}", values, input.dim);
  const std::size_t n = flat || half ? values / input.dim : input.items.size();
  FX_ASSERT(n < 0xFFFFFFFFull, "HNSW build of {} items exceeds 2^32 - 1 nodes", n);
  HnswIndex g = empty_graph(input);
  g.row_ids.reserve(n);
  if (flat || half) {
    for (std::size_t i = 0; i < n; ++i) g.row_ids.push_back(i);
    if (half) g.half_vecs = std::move(input.flat_f16);
    else g.flat_vecs = std::move(input.flat);
  } else {
    g.flat_vecs.reserve(n * input.dim);
  }
  for (auto& [row, v] : input.items) {
    FX_ASSERT(v.size() == input.dim, "HNSW build: vector of {} values, dim is {}", v.size(),
              input.dim);
    g.row_ids.push_back(row);
    g.flat_vecs.insert(g.flat_vecs.end(), v.begin(), v.end());
    std::vector<float>().swap(v);
  }
  input.items = {};
  input.flat = {};
  input.flat_f16 = {};
  const double factor = 1.0 / std::log(static_cast<double>(g.m));
  g.node_levels.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.node_levels[i] = random_level(factor);
  if (n == 0) return g;
  g.neighbors = HnswLinks::with_levels(g.node_levels, static_cast<std::size_t>(2 * g.m),
                                       static_cast<std::size_t>(g.m));
  if (g.metric == core::Metric::Cosine) measure_norms(g);

  SelectionMemo memo(g.neighbors);
  if (n >= 500 && vec::data_parallel_thread_count() >= 2) {
    ParallelState st{g, memo, std::make_unique<ListLock[]>(g.neighbors.slot_count()), {}, 0, {}};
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
    std::vector<float> seen(n);
    for (std::size_t i = 0; i < n; ++i) insert_serial(g, i, visited, &memo, seen.data());
  }
  detail::link_unreachable(g);
  std::vector<float>().swap(g.sq_norms);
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
  std::vector<float>().swap(index.sq_norms);
  if (index.half_stored()) {
    // Extension appends f32 values: the decoded ones go first.
    index.flat_vecs.resize(index.half_vecs.size());
    vec::f16_to_f32_many(index.half_vecs.data(), index.half_vecs.size(), index.flat_vecs.data());
    std::vector<std::uint16_t>().swap(index.half_vecs);
  }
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
  insert_serial(index, i, thread_visited_set(), nullptr, nullptr);
}

}  // namespace fenwix::index

// ---- Merging graphs ----

namespace fenwix::index {

namespace {

constexpr std::size_t kMergeCursorStep = 16;
// Layer-0 entries of a node's list from its own graph that stay in its
// merged list: the farthest ones, which are what carries a walk between
// distant regions (the nearer ones are usually replaced by closer nodes of
// other inputs).
constexpr std::size_t kKeptFarLinks = 6;

// Coarse cells for the processing order: nodes of one cell are processed
// one after the other by all threads together, so the vectors their
// searches touch stay in the shared cache. A few rounds of k-means on a
// sample is enough for an order; the cells are used for nothing else.
// The nearest of `count` centres (the first of equal ones): centre t at
// centres + t * dim, or, with `ids`, centre ids[t] (and ids[t] returned).
std::uint32_t nearest_centre(const vec::Kernels& kern, const float* x, const float* centres,
                             std::size_t count, std::size_t dim, const std::uint32_t* ids = nullptr) {
  std::uint32_t best = ids && count > 0 ? ids[0] : 0;
  float bd = std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < count; ++t) {
    const std::uint32_t k = ids ? ids[t] : static_cast<std::uint32_t>(t);
    const float d = kern.l2sq(x, centres + std::size_t{k} * dim, dim);
    if (d < bd) {
      bd = d;
      best = k;
    }
  }
  return best;
}

std::vector<std::uint32_t> coarse_cells(const HnswIndex& g, std::size_t cells) {
  const std::size_t n = g.size(), dim = g.dim;
  std::vector<std::uint32_t> cell(n, 0);
  if (cells < 2 || n < 2 * cells) return cell;
  std::mt19937_64 rng(0x5eed);
  std::vector<float> c(cells * dim);
  for (std::size_t k = 0; k < cells; ++k) g.vector_into(rng() % n, c.data() + k * dim);
  const vec::Kernels& kern = vec::kernels();
  const auto nearest = [&](const float* x) { return nearest_centre(kern, x, c.data(), cells, dim); };
  const std::size_t sample = std::min(n, cells * 32);
  std::vector<std::size_t> picks(sample);
  for (auto& p : picks) p = rng() % n;
  std::vector<float> px(sample * dim);
  for (std::size_t t = 0; t < sample; ++t) g.vector_into(picks[t], px.data() + t * dim);
  std::vector<std::uint32_t> of(sample);
  std::vector<double> sum(cells * dim);
  std::vector<std::size_t> count(cells);
  for (int round = 0; round < 4; ++round) {
    // The nearest cells in parallel, the sums in sample order.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sample, 64),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        const vec::ExactFloatScope exact;
                        for (std::size_t t = r.begin(); t != r.end(); ++t) of[t] = nearest(px.data() + t * dim);
                      });
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(count.begin(), count.end(), 0);
    for (std::size_t t = 0; t < sample; ++t) {
      const std::uint32_t k = of[t];
      ++count[k];
      for (std::size_t j = 0; j < dim; ++j) sum[k * dim + j] += px[t * dim + j];
    }
    for (std::size_t k = 0; k < cells; ++k)
      if (count[k] > 0)
        for (std::size_t j = 0; j < dim; ++j)
          c[k * dim + j] = static_cast<float>(sum[k * dim + j] / static_cast<double>(count[k]));
  }
  // Every node to the nearest cell of the nearest of a few groups of cells
  // (about 2 * sqrt(cells) distances instead of cells): an order needs no
  // more than that.
  const std::size_t groups = std::max<std::size_t>(2, static_cast<std::size_t>(std::sqrt(static_cast<double>(cells))));
  std::vector<float> gc(groups * dim);
  for (std::size_t k = 0; k < groups; ++k)
    std::copy_n(c.data() + (k * cells / groups) * dim, dim, gc.data() + k * dim);
  std::vector<std::uint32_t> group_of(cells);
  const auto nearest_group = [&](const float* x) { return nearest_centre(kern, x, gc.data(), groups, dim); };
  for (int round = 0; round < 4; ++round) {
    for (std::size_t k = 0; k < cells; ++k) group_of[k] = nearest_group(c.data() + k * dim);
    std::vector<double> gs(groups * dim, 0.0);
    std::vector<std::size_t> gn(groups, 0);
    for (std::size_t k = 0; k < cells; ++k) {
      ++gn[group_of[k]];
      for (std::size_t j = 0; j < dim; ++j) gs[group_of[k] * dim + j] += c[k * dim + j];
    }
    for (std::size_t k = 0; k < groups; ++k)
      if (gn[k] > 0)
        for (std::size_t j = 0; j < dim; ++j)
          gc[k * dim + j] = static_cast<float>(gs[k * dim + j] / static_cast<double>(gn[k]));
  }
  for (std::size_t k = 0; k < cells; ++k) group_of[k] = nearest_group(c.data() + k * dim);
  std::vector<std::vector<std::uint32_t>> members(groups);
  for (std::size_t k = 0; k < cells; ++k) members[group_of[k]].push_back(static_cast<std::uint32_t>(k));
  const auto nearest_two_level = [&](const float* x) {
    const std::vector<std::uint32_t>& m = members[nearest_group(x)];
    return m.empty() ? nearest(x) : nearest_centre(kern, x, c.data(), m.size(), dim, m.data());
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      const vec::ExactFloatScope exact;
                      std::vector<float> v(g.half_stored() ? dim : 0);
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        if (v.empty()) {
                          cell[i] = nearest_two_level(g.vector(i).data());
                        } else {
                          g.vector_into(i, v.data());
                          cell[i] = nearest_two_level(v.data());
                        }
                      }
                    });
  return cell;
}

// `pairs` as a recorded selection: ascending, every node counted as kept
// (what a finished list of a graph, or a list with kept far links, is taken
// for).
void as_selection(std::vector<LayerEntry>& pairs, Selection& out) {
  std::sort(pairs.begin(), pairs.end(), detail::EntryLess{});
  out.ids.clear();
  out.distances.clear();
  for (const LayerEntry& x : pairs) {
    out.ids.push_back(static_cast<std::uint32_t>(x.node));
    out.distances.push_back(x.distance);
  }
  out.kept = out.ids.size();
}

struct MergeState {
  ParallelState& st;
  std::uint64_t entry = 0, top = 0;
  std::uint64_t ef_linked = 64, ef_new = 150, ef_upper = 32;
  const std::vector<std::uint8_t>* linked = nullptr;  // node came with lists
};

// Gives node i its lists in the merged graph: a search from the entry point
// down to its level, starting each of its own layers also from the list it
// already has; the list becomes the selection over what the search found
// and what it had (on layer 0 keeping its farthest old links), and the
// nodes newly chosen link back. Lists that others extended meanwhile are
// selected again with those arrivals.
void merge_node(MergeState& ms, std::uint64_t i) {
  ParallelState& st = ms.st;
  HnswIndex& g = st.g;
  const std::uint64_t level = g.node_levels[i];
  const bool had_lists = (*ms.linked)[i] != 0;
  VisitedSet& visited = thread_visited_set();
  const Scorer scorer(g, i);
  const LockedLists lists{g.neighbors, st.list_locks.get()};
  const std::size_t n = g.size();
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries{ms.entry};
  for (std::uint64_t l = ms.top; l > level; --l) {
    visited.prepare(n);
    detail::search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
    if (!w.empty()) entries.assign(1, w.front().node);
  }
  thread_local std::vector<Selection> sels;
  thread_local std::vector<std::vector<std::uint32_t>> olds;
  const std::uint64_t reach = std::min(level, ms.top);
  if (sels.size() < reach + 1) {
    sels.resize(reach + 1);
    olds.resize(reach + 1);
  }
  thread_local std::vector<float> seen;
  if (seen.size() < n) seen.resize(n);
  thread_local std::vector<std::uint64_t> missing;
  thread_local std::vector<float> missing_d;
  thread_local std::vector<LayerEntry> far, rest;
  thread_local std::vector<std::uint32_t> list_buf;
  list_buf.resize(std::max(g.neighbors.capacity0(), g.neighbors.capacity_upper()) + 1);
  std::uint32_t* buf = list_buf.data();
  for (std::uint64_t l = reach + 1; l-- > 0;) {
    const std::size_t limit = static_cast<std::size_t>(l == 0 ? 2 * g.m : g.m);
    const std::size_t slot = g.neighbors.list_slot(i, l);
    const std::size_t c = st.list_locks[slot].read(g.neighbors.block(i, l), buf);
    auto& old = olds[l];
    old.assign(buf, buf + c);
    for (std::uint32_t x : old) entries.push_back(x);
    visited.prepare(n);
    visited.mark(i);
    const std::uint64_t ef = l > 0 ? ms.ef_upper : had_lists ? ms.ef_linked : ms.ef_new;
    detail::search_layer_into(g, scorer, lists, entries, ef, l, visited, w, seen.data());
    missing.clear();
    for (std::uint32_t x : old)
      if (!visited.visited(x)) {
        visited.mark(x);
        missing.push_back(x);
      }
    if (!missing.empty()) {
      missing_d.resize(missing.size());
      scorer.many(missing.data(), missing.size(), missing_d.data());
      for (std::size_t t = 0; t < missing.size(); ++t) {
        seen[missing[t]] = missing_d[t];
        w.push_back({missing_d[t], missing[t]});
      }
      std::sort(w.begin(), w.end(), detail::EntryLess{});
    }
    Selection& sel = sels[l];
    const std::size_t keep_far = l == 0 ? std::min(kKeptFarLinks, old.size()) : 0;
    if (keep_far > 0) {
      far.clear();
      for (std::uint32_t x : old) far.push_back({seen[x], x});
      std::sort(far.begin(), far.end(), detail::EntryLess{});
      far.erase(far.begin(), far.end() - static_cast<std::ptrdiff_t>(keep_far));
      rest.clear();
      for (const LayerEntry& x : w) {
        bool is_far = false;
        for (const LayerEntry& f : far) is_far = is_far || f.node == x.node;
        if (!is_far) rest.push_back(x);
      }
      select_neighbors_into(g, rest, limit - keep_far, sel);
      for (const LayerEntry& f : far) {
        sel.ids.push_back(static_cast<std::uint32_t>(f.node));
        sel.distances.push_back(f.distance);
      }
      rest.clear();
      for (std::size_t t = 0; t < sel.ids.size(); ++t) rest.push_back({sel.distances[t], sel.ids[t]});
      as_selection(rest, sel);
    } else {
      select_neighbors_into(g, w, limit, sel);
    }
    ListLock& lk = st.list_locks[slot];
    lk.lock();
    {
      // Back-links that arrived since the list was read are candidates too.
      const std::size_t cc = ListLock::read_locked(g.neighbors.block(i, l), buf);
      missing.clear();
      for (std::size_t t = 0; t < cc; ++t)
        if (std::find(old.begin(), old.end(), buf[t]) == old.end() &&
            std::find(sel.ids.begin(), sel.ids.end(), buf[t]) == sel.ids.end())
          missing.push_back(buf[t]);
      if (!missing.empty()) {
        missing_d.resize(missing.size());
        scorer.many(missing.data(), missing.size(), missing_d.data());
        rest.clear();
        for (std::size_t t = 0; t < sel.ids.size(); ++t) rest.push_back({sel.distances[t], sel.ids[t]});
        for (std::size_t t = 0; t < missing.size(); ++t) rest.push_back({missing_d[t], missing[t]});
        std::sort(rest.begin(), rest.end(), detail::EntryLess{});
        select_neighbors_into(g, rest, limit, sel);
      }
    }
    ListLock::write(g.neighbors.block(i, l), sel.ids);
    st.memo.record(slot, sel);
    lk.unlock();
    entries.clear();
    for (const LayerEntry& x : w) entries.push_back(x.node);
  }
  link_back_selections(st, i, sels, reach, visited, seen.data(), true);
}

}  // namespace

HnswIndex hnsw_merge(HnswMergeInput input) {
  check_settings(input.m, input.ef_construction, input.metric);
  const vec::ExactFloatScope exact;
  const bool half = input.flat.empty() && !input.flat_f16.empty();
  const std::size_t values = half ? input.flat_f16.size() : input.flat.size();
  FX_ASSERT(input.dim > 0 && values % input.dim == 0,
            "HNSW merge: {} flat values are not whole vectors of {}", values, input.dim);
  const std::size_t n = values / input.dim;
  FX_ASSERT(n < 0xFFFFFFFFull, "HNSW merge of {} items exceeds 2^32 - 1 nodes", n);
  HnswIndex g = empty_graph(input);
  g.row_ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.row_ids[i] = i;
  if (half) g.half_vecs = std::move(input.flat_f16);
  else g.flat_vecs = std::move(input.flat);
  input.flat = {};
  input.flat_f16 = {};
  if (n == 0) return g;

  // Levels and lists from the parts; rows no usable part covers are
  // inserted afresh (below the top the parts reach).
  const std::size_t cap0 = static_cast<std::size_t>(2 * g.m), capu = static_cast<std::size_t>(g.m);
  const auto usable = [&](const HnswMergePart& p) {
    const HnswIndex* pg = p.graph;
    return pg && pg->m == g.m && pg->dim == g.dim && pg->metric == g.metric && !pg->neighbors.empty() &&
           pg->size() == p.rows.size() && pg->entry_point;
  };
  std::vector<std::uint8_t> linked(n, 0);
  g.node_levels.assign(n, 0);
  std::uint64_t top = 0;
  std::optional<std::uint64_t> entry;
  for (const HnswMergePart& p : input.parts) {
    if (!usable(p)) continue;
    const HnswIndex* pg = p.graph;
    for (std::size_t v = 0; v < p.rows.size(); ++v) {
      const std::uint32_t r = p.rows[v];
      if (r == kHnswMergeNoRow) continue;
      FX_ASSERT(r < n && !linked[r], "HNSW merge: row {} given twice or out of range", r);
      linked[r] = 1;
      g.node_levels[r] = pg->node_levels[v];
    }
    const std::uint32_t er = p.rows[*pg->entry_point];
    if (er != kHnswMergeNoRow && (!entry || pg->max_layer > top)) {
      entry = er;
      top = pg->max_layer;
    }
  }
  // A part whose entry row is gone still brings its other nodes' levels:
  // the top and the entry follow the highest node kept.
  for (std::size_t r = 0; r < n; ++r)
    if (linked[r] && (!entry || g.node_levels[r] > top)) {
      entry = r;
      top = g.node_levels[r];
    }
  const double factor = 1.0 / std::log(static_cast<double>(g.m));
  bool any_linked = false;
  for (std::size_t i = 0; i < n; ++i) {
    any_linked = any_linked || linked[i];
    if (!linked[i]) g.node_levels[i] = std::min<std::uint64_t>(random_level(factor), top);
  }
  if (!any_linked || !entry) {
    HnswBuildInput in;
    in.flat = std::move(g.flat_vecs);
    in.flat_f16 = std::move(g.half_vecs);
    in.m = g.m;
    in.ef_construction = g.ef_construction;
    in.capacity_hint = g.capacity_hint;
    in.dim = g.dim;
    in.metric = g.metric;
    return hnsw_build(std::move(in));
  }
  g.neighbors = HnswLinks::with_levels(g.node_levels, cap0, capu);
  if (g.metric == core::Metric::Cosine) measure_norms(g);
  SelectionMemo memo(g.neighbors);
  // The parts' lists in merged numbering, each ascending by distance with
  // its distances remembered (a list of a finished graph is a selection).
  for (const HnswMergePart& p : input.parts) {
    if (!usable(p)) continue;
    const HnswIndex* pg = p.graph;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, p.rows.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& rr) {
                        const vec::ExactFloatScope exact_here;
                        std::vector<std::uint64_t> ids;
                        std::vector<float> d;
                        std::vector<LayerEntry> pairs;
                        Selection sel;
                        for (std::size_t v = rr.begin(); v != rr.end(); ++v) {
                          const std::uint32_t r = p.rows[v];
                          if (r == kHnswMergeNoRow) continue;
                          const Scorer scorer(g, r);
                          for (std::size_t l = 0; l < pg->neighbors.layer_count(v); ++l) {
                            ids.clear();
                            for (std::uint32_t x : pg->neighbors.list(v, l))
                              if (p.rows[x] != kHnswMergeNoRow) ids.push_back(p.rows[x]);
                            const std::size_t limit = l == 0 ? cap0 : capu;
                            if (ids.size() > limit) ids.resize(limit);
                            d.resize(ids.size());
                            if (!ids.empty()) scorer.many(ids.data(), ids.size(), d.data());
                            pairs.clear();
                            for (std::size_t t = 0; t < ids.size(); ++t) pairs.push_back({d[t], ids[t]});
                            as_selection(pairs, sel);
                            g.neighbors.set_list(r, l, sel.ids);
                            memo.record(g.neighbors.list_slot(r, l), sel);
                          }
                        }
                      });
  }
  g.entry_point = entry;
  g.max_layer = top;

  // Order: upper-layer nodes first (the routes every search takes), then
  // cell by cell.
  const std::size_t cells = std::clamp<std::size_t>(n / 4000, 1, 256);
  const std::vector<std::uint32_t> cell = coarse_cells(g, cells);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const bool ua = g.node_levels[a] > 0, ub = g.node_levels[b] > 0;
    if (ua != ub) return ua;
    if (ua) return g.node_levels[a] > g.node_levels[b];
    return cell[a] < cell[b];
  });

  ParallelState st{g, memo, std::make_unique<ListLock[]>(g.neighbors.slot_count()), {}, 0, {}};
  // Upper layers route every search and hold few nodes: they get the full
  // width; layer 0 starts next to its answer and needs less. At 64 a merged
  // graph of 1,000,000 rows answers as well as one built from scratch at
  // the construction width (hnswlib's, at the same m and ef_construction);
  // wider searches cost time in proportion, since every distance of a graph
  // that outgrows the caches waits on memory.
  MergeState ms{st, *entry, top, std::min<std::uint64_t>(g.ef_construction, 64), g.ef_construction,
                g.ef_construction, &linked};
  // All threads take the next few nodes of one shared order, so they work
  // on neighbouring nodes at any moment.
  std::atomic<std::size_t> cursor{0};
  const std::size_t threads = std::max<std::size_t>(1, vec::data_parallel_thread_count());
  [[maybe_unused]] static char handed, finished;
  FX_TSAN_RELEASE(&handed);
  tbb::parallel_for(
      std::size_t{0}, threads,
      [&](std::size_t) {
        FX_TSAN_ACQUIRE(&handed);
        const vec::ExactFloatScope exact_here;
        for (;;) {
          const std::size_t b = cursor.fetch_add(kMergeCursorStep, std::memory_order_relaxed);
          if (b >= n) break;
          const std::size_t e = std::min(n, b + kMergeCursorStep);
          for (std::size_t k = b; k < e; ++k) merge_node(ms, order[k]);
        }
        FX_TSAN_RELEASE(&finished);
      },
      tbb::static_partitioner());
  FX_TSAN_ACQUIRE(&finished);
  detail::link_unreachable(g);
  std::vector<float>().swap(g.sq_norms);
  return g;
}

}  // namespace fenwix::index
