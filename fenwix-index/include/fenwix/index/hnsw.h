// The HNSW graph (hierarchical navigable small world) over the vectors of one
// vector column of one data file: construction, extension and search.
//
// Node i is the i-th row of the file and always has row id i (the writer
// numbers rows 0, 1, 2, ...; extension gives node n the row id n; the snapshot
// decoder refuses anything else). Links hold node indexes.
//
// A finished HnswIndex has no internal locking: any number of threads may
// search it at once. hnsw_extend and hnsw_attach_f16_vectors need exclusive
// access. Graphs are not reproducible (random levels, concurrent insertion);
// nothing may depend on a particular graph, only on its invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "fenwix/core/enums.h"
#include "fenwix/index/search_hit.h"

namespace fenwix::index {

// Neighbour lists of every node on each of its layers 0 ... level, kept flat:
// one fixed-stride block per layer-0 list and per upper-layer list, holding a
// count and up to `capacity` u32 node indexes. A default HnswLinks holds no
// lists at all: the graph without links that older blobs store, which search
// scans exhaustively.
class HnswLinks {
 public:
  HnswLinks() = default;

  // Empty lists for nodes of the given levels, with room for cap0 entries per
  // layer-0 list and cap_upper per higher list (lists grow past that on demand
  // while nobody else uses the graph).
  static HnswLinks with_levels(std::span<const std::uint64_t> levels, std::size_t cap0,
                               std::size_t cap_upper);

  // No lists at all (the serialized `neighbors` sequence is empty).
  bool empty() const { return levels_.empty(); }
  std::size_t node_count() const { return levels_.size(); }
  // Number of layer lists of a node: its level + 1.
  std::size_t layer_count(std::size_t node) const { return std::size_t{levels_[node]} + 1; }

  std::span<const std::uint32_t> list(std::size_t node, std::size_t layer) const {
    const std::uint32_t* p = block(node, layer);
    return {p + 1, p[0]};
  }
  // Replaces a list. Grows the storage when `ids` exceeds the capacity, which
  // is only allowed while no other thread reads or writes the graph.
  void set_list(std::size_t node, std::size_t layer, std::span<const std::uint32_t> ids);
  // Appends a node of `level` with empty lists.
  void add_node(std::uint64_t level);

  // Dense number of a (node, layer) list in [0, slot_count()), for per-list
  // locks during parallel construction.
  std::size_t list_slot(std::size_t node, std::size_t layer) const {
    if (layer == 0) return node;
    return levels_.size() + upper_off_[node] / (capu_ + 1) + (layer - 1);
  }
  std::size_t slot_count() const { return levels_.size() + upper_.size() / (capu_ + 1); }

  std::size_t capacity0() const { return cap0_; }
  std::size_t capacity_upper() const { return capu_; }
  // Bytes held by the lists.
  std::size_t memory_bytes() const;

  // Raw block of (count, ids...) for a list; used by the search's hot loop.
  const std::uint32_t* block(std::size_t node, std::size_t layer) const {
    if (layer == 0) return l0_.data() + node * (cap0_ + 1);
    return upper_.data() + upper_off_[node] + (layer - 1) * (capu_ + 1);
  }
  std::uint32_t* block(std::size_t node, std::size_t layer) {
    return const_cast<std::uint32_t*>(std::as_const(*this).block(node, layer));
  }

  // Every list as node -> layer -> ids (tests and debugging).
  std::vector<std::vector<std::vector<std::uint64_t>>> to_nested() const;

  friend bool operator==(const HnswLinks& a, const HnswLinks& b) { return a.to_nested() == b.to_nested(); }

 private:
  void relayout(std::size_t cap0, std::size_t cap_upper);

  std::vector<std::uint32_t> levels_;     // per node
  std::vector<std::size_t> upper_off_;    // per node: start of its layer-1 block
  std::vector<std::uint32_t> l0_;         // n blocks of cap0_ + 1
  std::vector<std::uint32_t> upper_;      // blocks of capu_ + 1
  std::size_t cap0_ = 0;
  std::size_t capu_ = 0;
};

struct HnswIndex {
  std::uint64_t m = 16;                // list limit above layer 0; layer 0 allows 2m
  std::uint64_t ef_construction = 150; // result width of the insertion searches
  std::uint64_t capacity_hint = 1000000;  // stored and carried, read by nothing
  core::Metric metric = core::Metric::Euclidean;
  std::uint32_t dim = 0;
  std::vector<std::uint64_t> row_ids;  // one per node (row_ids[i] == i)
  std::vector<float> flat_vecs;        // n * dim, node after node
  // The vectors in half precision (binary16 bit patterns, n * dim) instead
  // of flat_vecs, which is then empty: a graph built over an f16 column
  // holds its values once, as they are stored. Everything reads them as the
  // f32 values they decode to (exactly), so distances, searches and the
  // snapshot are those of the graph holding the decoded values in flat_vecs.
  // Made by hnsw_build and hnsw_merge from `flat_f16`; hnsw_extend decodes
  // them into flat_vecs first.
  std::vector<std::uint16_t> half_vecs;
  HnswLinks neighbors;                 // empty: a graph without links
  std::vector<std::uint64_t> node_levels;  // top layer of each node
  std::optional<std::uint64_t> entry_point;
  std::uint64_t max_layer = 0;
  // Half-precision copy searched instead of flat_vecs when present; never
  // serialized. Made by hnsw_attach_f16_vectors, dropped by hnsw_extend.
  std::optional<std::vector<std::uint16_t>> f16_vecs;
  // Under Cosine, while the graph is built: each node's sum of squares (the
  // b.b of its cosine distances), measured once so that a distance from a
  // node's vector costs one dot product instead of two sums; the bits are
  // those of measuring it every time. Used only with one entry per node;
  // empty outside construction, never serialized.
  std::vector<float> sq_norms;
  // Vectors read in place from a snapshot's bytes (a memory map) instead of
  // from flat_vecs, which is then empty: n * dim little-endian f32 values at
  // `borrowed_vecs`, not necessarily aligned, kept alive by `borrowed_owner`.
  // Such a graph is only searched: never extended or encoded, and vector()
  // is not available.
  const std::uint8_t* borrowed_vecs = nullptr;
  std::shared_ptr<const void> borrowed_owner;
  // With borrowed vectors: the column is stored in f16, and its vectors are
  // rounded to half precision as they are read, which gives the distances
  // of the f16 copy to the bit without holding it.
  bool borrowed_f16 = false;

  std::size_t size() const { return row_ids.size(); }
  // Whether the vectors are held in half_vecs.
  bool half_stored() const { return flat_vecs.empty() && !half_vecs.empty(); }
  // A node's f32 values; only for a graph whose vectors are in flat_vecs.
  std::span<const float> vector(std::size_t node) const {
    return {flat_vecs.data() + node * dim, dim};
  }
  // A node's stored half-precision values; only for a half_stored() graph.
  std::span<const std::uint16_t> half_vector(std::size_t node) const {
    return {half_vecs.data() + node * dim, dim};
  }
  // A node's f32 values (decoded from half_vecs, or copied from flat_vecs)
  // into out[0 .. dim). Not for borrowed vectors.
  void vector_into(std::size_t node, float* out) const;
  // Bytes held by the graph and its vectors (benchmarks).
  std::size_t memory_bytes() const;
};

// Marks that keep one layer search from scoring a node twice. A node is
// visited when its mark equals the epoch; raising the epoch clears all marks
// at once, and only a wrap of the 32-bit epoch clears them for real.
struct VisitedSet {
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;

  // Grows the marks to `n` (never shrinks) and starts a new layer search.
  void prepare(std::size_t n);
  bool visited(std::size_t node) const { return marks[node] == epoch; }
  void mark(std::size_t node) { marks[node] = epoch; }
};

// The calling thread's set, shared by its query searches and its share of
// parallel insertion (one layer search at a time).
VisitedSet& thread_visited_set();

// One layer-search result: distance to the query and node index.
struct LayerEntry {
  float distance;
  std::uint64_t node;
};

// Best-first search of one layer from `entries` (non-empty, node indexes),
// keeping `ef` results (entries themselves are exempt from the limit).
// Distances come from f16_vecs when present, else flat_vecs; `visited` must
// be prepared for the node count. Returns ascending distance, NaN last.
std::vector<LayerEntry> search_layer(const HnswIndex& index, std::span<const float> query,
                                     std::span<const std::uint64_t> entries, std::uint64_t ef,
                                     std::uint64_t layer, VisitedSet& visited);

// The k rows nearest to `query` (which must have index.dim values), ascending
// by distance, at most k. ef is the layer-0 search width (raised to k).
// NormalizedCosine (and any metric byte above 3) normalises the query first
// and, with an f16 copy attached, re-scores candidates exactly in f32. A graph
// without links is scanned exactly on the data-parallel pool. Never fails.
std::vector<SearchHit> hnsw_search(const HnswIndex& index, std::span<const float> query,
                                   std::uint64_t k, std::uint64_t ef);

// Builds (or rebuilds) index.f16_vecs from flat_vecs. A graph with borrowed
// vectors gets borrowed_f16 (see there), and the copy only when
// `copy_borrowed` asks for it: searching it is faster than rounding as the
// vectors are read, at the price of holding it. Either way the same answers.
void hnsw_attach_f16_vectors(HnswIndex& index, bool copy_borrowed = false);

struct HnswBuildInput {
  std::vector<std::pair<std::uint64_t, std::vector<float>>> items;  // (row id, vector)
  // Used when `items` is empty: the vectors node after node (n * dim values,
  // row ids 0 .. n-1), taken over as the graph's storage without a copy.
  std::vector<float> flat;
  // Used when `items` and `flat` are empty: the vectors node after node in
  // half precision, taken over as the graph's half_vecs. The graph is the
  // one `flat` holding the decoded values gives (the same distances to the
  // bit), without an f32 copy.
  std::vector<std::uint16_t> flat_f16;
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 150;
  std::uint64_t capacity_hint = 1000000;
  std::uint32_t dim = 0;
  core::Metric metric = core::Metric::Euclidean;
};

// Builds a graph over the items, in item order. From 500 items, on a
// data-parallel pool of at least two threads, nodes are inserted
// concurrently. Every node of the result is reachable from the entry point
// on layer 0: nodes that insertion left without an incoming link are linked
// from their nearest reachable node afterwards. Preconditions (asserted; callers refuse bad settings where
// policies are built): m >= 2, ef_construction >= 1, metric <= 3, every vector
// has dim values, fewer than 2^32 items.
HnswIndex hnsw_build(HnswBuildInput input);

// One input of hnsw_merge: a finished graph over some rows of the merged
// graph, and the merged row of each of its nodes (kHnswMergeNoRow: the row is
// gone, its node and the links to it are dropped). Only links and levels of
// the graph are used; it must outlive the call.
inline constexpr std::uint32_t kHnswMergeNoRow = 0xFFFFFFFFu;
struct HnswMergePart {
  const HnswIndex* graph = nullptr;
  std::vector<std::uint32_t> rows;  // one per node of `graph`
};

struct HnswMergeInput {
  // The merged vectors node after node (n * dim values, row ids 0 .. n-1),
  // taken over as the graph's storage; under NormalizedCosine already unit
  // length.
  std::vector<float> flat;
  // Used when `flat` is empty: the merged vectors in half precision, taken
  // over as the graph's half_vecs (see HnswBuildInput::flat_f16).
  // Either buffer becomes the graph's as it is (moved, never written, copied
  // or freed): a compaction streams the vectors into its file from it while
  // the merge runs.
  std::vector<std::uint16_t> flat_f16;
  std::vector<HnswMergePart> parts;
  std::uint64_t m = 16;
  std::uint64_t ef_construction = 150;
  std::uint64_t capacity_hint = 1000000;
  std::uint32_t dim = 0;
  core::Metric metric = core::Metric::Euclidean;
};

// One graph over all rows, built from graphs over parts of them instead of
// from nothing: every node keeps its levels and starts from its lists, and a
// short search from those lists (narrower than ef_construction) finds its
// neighbours in the other parts; its lists become the selection over both,
// keeping a few of its farthest old layer-0 links (the long routes between
// regions), and the nodes it picks link back as in construction. Rows that
// no part covers (parts whose m, dim or metric differ from the input's count
// as none) are inserted as in construction, at most at the parts' top
// level; with no usable part at all this is hnsw_build. Every node of the
// result is reachable from the entry point on layer 0. Same preconditions as
// hnsw_build; each row is covered by at most one part.
HnswIndex hnsw_merge(HnswMergeInput input);

// Inserts one row (row id = current node count) into a graph with links (or
// an empty one). Needs exclusive access; drops f16_vecs. Same preconditions
// as hnsw_build. For NormalizedCosine the vector is normalised first. Like
// construction, extension can leave a node without an incoming link (under
// DotProduct often: nodes inside the data's hull); call
// hnsw_link_unreachable once after a batch of extensions.
void hnsw_extend(HnswIndex& index, std::uint64_t row_id, std::vector<float> vector);

// Links every node that a walk over layer-0 links from the entry point does
// not reach, each from the nearest reachable node with room (a free slot, or
// an entry that no reached node depends on), so every row can be returned.
// Lists stay within their limits. Returns the number of links added. Needs
// exclusive access; costs one walk over the graph plus a layer search per
// unreachable node. hnsw_build calls it.
std::size_t hnsw_link_unreachable(HnswIndex& index);

// Construction building blocks, shared by the serial and parallel insertion
// and by extension.

// One level draw: floor(-ln(max(u, 2^-52)) * level_factor), u uniform in
// [0, 1) from 53 bits of `x`.
std::uint64_t level_from_draw(std::uint64_t x, double level_factor);
// Draws from the calling thread's generator (seeded from the OS).
std::uint64_t random_level(double level_factor);
// Reseeds the calling thread's level generator: for tests that need the same
// levels on every run. Nothing else calls it; graphs stay unpredictable.
void seed_level_generator(std::uint64_t seed);

// Heuristic selection: candidates ascending by distance to a base vector;
// keeps those that no already kept node is strictly nearer to, then tops up
// with the shadowed ones, nearest first. At most `limit` nodes.
std::vector<std::uint32_t> select_neighbors(const HnswIndex& index,
                                            std::span<const LayerEntry> candidates,
                                            std::size_t limit);
// Cuts an over-full list of `owner` back to `limit` by the same heuristic,
// measured from owner's vector; lists within the limit stay unchanged.
void shrink_neighbors(const HnswIndex& index, std::vector<std::uint32_t>& list,
                      std::uint32_t owner, std::size_t limit);

// A selection result with each chosen node's distance to the base: the first
// `kept` nodes are the unshadowed ones, the rest the top-up.
struct Selection {
  std::vector<std::uint32_t> ids;
  std::vector<float> distances;
  std::size_t kept = 0;
};
// select_neighbors, keeping the distances and the split.
void select_neighbors_into(const HnswIndex& index, std::span<const LayerEntry> candidates,
                           std::size_t limit, Selection& out);
// Distances from one node already measured: those of the nodes whose mark in
// `visited` is current, stored at the node's index in `d`.
struct KnownDistances {
  const VisitedSet* visited = nullptr;
  const float* d = nullptr;
  bool has(std::size_t node) const { return visited && visited->visited(node); }
};
// The shrink of `current` + [x] for a `current` that is a selection result of
// exactly `limit` nodes (as select_neighbors_into or this leaves it), with dx
// the distance of x to the list's owner: the list shrink_neighbors gives,
// found by deciding only what x changes. `from_x` may supply distances from
// x. `out` must not be `current`.
void shrink_selection(const HnswIndex& index, const Selection& current, std::uint32_t x, float dx,
                      std::size_t limit, Selection& out, KnownDistances from_x = {});

}  // namespace fenwix::index
