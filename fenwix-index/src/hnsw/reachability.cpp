// After construction: every node reachable from the entry point on layer 0.
//
// Insertion can leave a node that no list links to: shrinking may drop the
// last link to a node. Search then never returns that row, at any ef.
// The repair walks layer 0 from the entry point (a breadth-first tree), then
// links each node the walk missed from the nearest node it can reach, so the
// walk continues through it. A new link takes a free slot or replaces an
// entry that is not a tree link of the walk, so nothing reached before is
// cut off and no list grows past its limit.
#include <algorithm>
#include <vector>

#include "internal.h"

namespace fenwix::index::detail {

namespace {

constexpr std::uint32_t kUnreached = 0xFFFFFFFFu;

// Layer-0 breadth-first walk from `from` over nodes not reached yet,
// recording the node each was reached from.
void spread(const HnswLinks& links, std::uint32_t from, std::vector<std::uint32_t>& parent,
            std::vector<std::uint32_t>& queue) {
  queue.clear();
  queue.push_back(from);
  for (std::size_t h = 0; h < queue.size(); ++h) {
    const std::uint32_t u = queue[h];
    for (const std::uint32_t x : links.list(u, 0)) {
      if (parent[x] != kUnreached) continue;
      parent[x] = u;
      queue.push_back(x);
    }
  }
}

// Adds u to e's layer-0 list if that keeps every reached node reached: into a
// free slot, else in place of the last entry that e is not the tree parent of
// (the last entries are the farthest or the top-up). A full list gives up at
// most an eighth of its entries this way, so that a node many missed nodes
// are nearest to (common under the inner-product metric) keeps its own links.
bool link_from(HnswIndex& g, std::uint32_t e, std::uint32_t u,
               const std::vector<std::uint32_t>& parent, std::vector<std::uint8_t>& replaced,
               bool capped, std::vector<std::uint32_t>& buf) {
  const std::size_t limit = static_cast<std::size_t>(2 * g.m);
  const auto list = g.neighbors.list(e, 0);
  if (list.size() >= limit && capped && replaced[e] >= std::max<std::size_t>(1, limit / 8))
    return false;
  buf.assign(list.begin(), list.end());
  if (buf.size() < limit) {
    buf.push_back(u);
  } else {
    std::size_t at = buf.size();
    while (at > 0 && parent[buf[at - 1]] == e) --at;
    if (at == 0) return false;
    buf[at - 1] = u;
    if (replaced[e] < 255) ++replaced[e];
  }
  g.neighbors.set_list(e, 0, buf);
  return true;
}

}  // namespace

std::size_t link_unreachable(HnswIndex& g) {
  const std::size_t n = g.size();
  if (n < 2 || !g.entry_point || g.neighbors.empty()) return 0;
  std::vector<std::uint32_t> parent(n, kUnreached), queue;
  queue.reserve(n);
  const auto ep = static_cast<std::uint32_t>(*g.entry_point);
  parent[ep] = ep;
  spread(g.neighbors, ep, parent, queue);
  std::vector<std::uint32_t> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (parent[i] == kUnreached) missing.push_back(static_cast<std::uint32_t>(i));
  if (missing.empty()) return 0;

  VisitedSet visited;
  std::vector<LayerEntry> w;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint32_t> buf;
  std::vector<std::uint8_t> replaced(n, 0);
  std::uint32_t cursor = 0;
  std::size_t linked = 0;
  for (const std::uint32_t u : missing) {
    if (parent[u] != kUnreached) continue;  // reached through an earlier repair
    // u's nearest nodes as an insertion of u would find them.
    const Scorer scorer(g, u);
    const DirectLists lists{g.neighbors};
    entries.assign(1, ep);
    for (std::uint64_t l = g.max_layer; l > 0; --l) {
      visited.prepare(n);
      search_layer_into(g, scorer, lists, entries, 1, l, visited, w);
      if (!w.empty()) entries.assign(1, w.front().node);
    }
    visited.prepare(n);
    search_layer_into(g, scorer, lists, entries, g.ef_construction, 0, visited, w);
    bool done = false;
    for (const LayerEntry& c : w) {
      const auto e = static_cast<std::uint32_t>(c.node);
      if (e == u || parent[e] == kUnreached) continue;
      if ((done = link_from(g, e, u, parent, replaced, true, buf))) {
        parent[u] = e;
        break;
      }
    }
    // No reached node near u has a slot to spare: take the first that has
    // one, first within the cap, then beyond it. Some reached node always
    // has one: r reached nodes have r - 1 tree links among far more entries.
    // (Nodes before the cursor have used up their share already.)
    for (; !done && cursor < n; ++cursor) {
      if (cursor == u || parent[cursor] == kUnreached) continue;
      if ((done = link_from(g, cursor, u, parent, replaced, true, buf))) parent[u] = cursor;
    }
    for (std::uint32_t e = 0; !done && e < n; ++e) {
      if (e == u || parent[e] == kUnreached) continue;
      if ((done = link_from(g, e, u, parent, replaced, false, buf))) parent[u] = e;
    }
    if (!done) continue;
    ++linked;
    spread(g.neighbors, u, parent, queue);
  }
  return linked;
}

}  // namespace fenwix::index::detail
