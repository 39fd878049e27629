#include "fenwix/index/hnsw_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fenwix/index/blob.h"
#include "../hnsw/internal.h"

namespace fenwix::index {

std::size_t hnsw_snapshot_size(const HnswIndex& g) {
  const std::size_t values = g.half_stored() ? g.half_vecs.size() : g.flat_vecs.size();
  std::size_t size = 70 + 8 * g.row_ids.size() + 4 * values + 8 * g.node_levels.size() +
                     (g.entry_point ? 8 : 0);
  const HnswLinks& l = g.neighbors;
  for (std::size_t node = 0; node < l.node_count(); ++node) {
    size += 8;
    for (std::size_t layer = 0; layer < l.layer_count(node); ++layer)
      size += 8 + 8 * l.list(node, layer).size();
  }
  return size;
}

namespace {

// Everything before the links: settings, row ids, vectors. `row_ids` null
// means 0 .. rows-1.
template <class Writer>
void encode_head(const HnswSnapshotHead& h, const std::uint64_t* row_ids, Writer& w) {
  w.u64(h.m);
  w.u64(h.ef_construction);
  w.u64(h.capacity_hint);
  w.u8(static_cast<std::uint8_t>(h.metric));
  w.u32(h.dim);
  w.count(h.rows);
  if (row_ids) {
    if (h.rows) w.raw(row_ids, 8 * h.rows);
  } else {
    for (std::uint64_t i = 0; i < h.rows; ++i) w.u64(i);
  }
  w.count(h.values);
  if (h.half) {
    // The decoded values, as the graph holding them in flat_vecs writes.
    std::array<float, 1024> buf;
    for (std::size_t at = 0; at < h.values; at += buf.size()) {
      const std::size_t c = std::min<std::size_t>(buf.size(), h.values - at);
      vec::f16_to_f32_many(h.half + at, c, buf.data());
      w.template put_array<float>(std::span<const float>(buf.data(), c));
    }
  } else {
    if (h.values) w.raw(h.flat, 4 * h.values);
  }
}

// The settings every head starts from (a graph's, or a merge's input's).
template <class Settings>
HnswSnapshotHead settings_head(const Settings& g) {
  HnswSnapshotHead h;
  h.m = g.m;
  h.ef_construction = g.ef_construction;
  h.capacity_hint = g.capacity_hint;
  h.metric = g.metric;
  h.dim = g.dim;
  return h;
}

template <class Writer>
void encode_links(const HnswIndex& g, Writer& w) {
  const HnswLinks& l = g.neighbors;
  w.count(l.node_count());
  for (std::size_t node = 0; node < l.node_count(); ++node) {
    w.count(l.layer_count(node));
    for (std::size_t layer = 0; layer < l.layer_count(node); ++layer) {
      const auto list = l.list(node, layer);
      w.count(list.size());
      for (std::uint32_t x : list) w.u64(x);
    }
  }
  w.template seq<std::uint64_t>(g.node_levels);
  w.optional_u64(g.entry_point);
  w.u64(g.max_layer);
}

template <class Writer>
void encode(const HnswIndex& g, Writer& w) {
  encode_head(hnsw_snapshot_head_of(g), g.row_ids.data(), w);
  encode_links(g, w);
}

}  // namespace

Result<std::vector<std::uint8_t>> serialize_hnsw_snapshot(const HnswIndex& g) {
  BlobWriter w(hnsw_snapshot_size(g));
  encode(g, w);
  return std::move(w).finish();
}

void serialize_hnsw_snapshot_into(const HnswIndex& g, std::span<std::uint8_t> out) {
  FX_ASSERT(out.size() == hnsw_snapshot_size(g), "HNSW snapshot buffer of the wrong size");
  BlobSpanWriter w(out);
  encode(g, w);
  FX_ASSERT(w.size() == out.size(), "HNSW snapshot shorter than its computed size");
}

Status serialize_hnsw_snapshot_to(const HnswIndex& g,
                                  const std::function<Status(std::span<const std::uint8_t>)>& out) {
  BlobChunkWriter w(out);
  encode(g, w);
  return w.finish();
}

HnswSnapshotHead hnsw_snapshot_head_of(const HnswIndex& g) {
  HnswSnapshotHead h = settings_head(g);
  h.rows = g.row_ids.size();
  h.half = g.half_stored() ? g.half_vecs.data() : nullptr;
  h.flat = g.half_stored() ? nullptr : g.flat_vecs.data();
  h.values = g.half_stored() ? g.half_vecs.size() : g.flat_vecs.size();
  return h;
}

HnswSnapshotHead hnsw_snapshot_head_of(const HnswMergeInput& input) {
  HnswSnapshotHead h = settings_head(input);
  const bool half = input.flat.empty();
  h.half = half ? input.flat_f16.data() : nullptr;
  h.flat = half ? nullptr : input.flat.data();
  h.values = half ? input.flat_f16.size() : input.flat.size();
  h.rows = input.dim == 0 ? 0 : h.values / input.dim;
  return h;
}

std::size_t hnsw_snapshot_head_size(const HnswSnapshotHead& h) {
  return 37 + 8 * h.rows + 8 + 4 * h.values;
}

Status serialize_hnsw_snapshot_head_to(const HnswSnapshotHead& head,
                                       const std::function<Status(std::span<const std::uint8_t>)>& out) {
  BlobChunkWriter w(out);
  encode_head(head, nullptr, w);
  return w.finish();
}

bool hnsw_snapshot_head_matches(const HnswSnapshotHead& head, const HnswIndex& g) {
  const HnswSnapshotHead h = hnsw_snapshot_head_of(g);
  if (h.m != head.m || h.ef_construction != head.ef_construction || h.capacity_hint != head.capacity_hint ||
      h.metric != head.metric || h.dim != head.dim || h.rows != head.rows || h.values != head.values ||
      h.half != head.half || h.flat != head.flat)
    return false;
  for (std::uint64_t i = 0; i < h.rows; ++i)
    if (g.row_ids[i] != i) return false;
  return true;
}

Status serialize_hnsw_snapshot_links_to(const HnswIndex& g,
                                        const std::function<Status(std::span<const std::uint8_t>)>& out) {
  BlobChunkWriter w(out);
  encode_links(g, w);
  return w.finish();
}

namespace {

CoreError corrupt(std::string what) {
  return CoreError::serialization("corrupt HNSW graph: " + std::move(what));
}

// Settings that construction asserts (so that a loaded graph can be
// extended): no graph of ours has m < 2 or ef_construction 0.
Status check_settings(const HnswIndex& g) {
  if (g.m < 2) return core::fail(corrupt(fmt::format("m={} is below 2", g.m)));
  if (g.ef_construction == 0) return core::fail(corrupt("ef_construction=0"));
  return {};
}

// Links live in fixed-stride blocks as long as the longest list of their
// kind, so a few long lists among many short ones would ask for far more
// memory than the blob holds (a crafted 1 MB blob could ask for gigabytes).
// Construction fills nearly every list, so its graphs need about as many
// bytes for links as the blob spends on them; anything beyond twice the blob
// (and a small allowance for tiny graphs) is refused before allocating.
Status check_link_memory(std::uint64_t nodes, std::uint64_t cap0, std::uint64_t cap_upper,
                         std::uint64_t upper_lists, std::size_t blob_len) {
  const std::uint64_t budget = 2 * static_cast<std::uint64_t>(blob_len) + (1u << 20);
  const auto slots = [](std::uint64_t count, std::uint64_t cap) {
    return count != 0 && cap + 1 > UINT64_MAX / 4 / count ? UINT64_MAX : count * (cap + 1) * 4;
  };
  const std::uint64_t l0 = slots(nodes, cap0), up = slots(upper_lists, cap_upper);
  const std::uint64_t need = l0 > UINT64_MAX - up ? UINT64_MAX : l0 + up;
  if (need > budget)
    return core::fail(corrupt(fmt::format(
        "neighbor lists of up to {} entries on layer 0 and {} above for {} nodes would take {} "
        "bytes, more than a blob of {} bytes can describe",
        cap0, cap_upper, nodes, need, blob_len)));
  return {};
}

}  // namespace

namespace {

// Where the decoded graph's vectors go: copied into flat_vecs, borrowed from
// `bytes` (kept alive by `owner`, see deserialize_hnsw_snapshot_borrowing),
// or checked for their count and dropped.
enum class Vectors { Copy, Borrow, Skip };

Result<HnswIndex> decode_snapshot(std::span<const std::uint8_t> bytes, Vectors vectors,
                                  std::shared_ptr<const void> owner) {
  BlobReader r(bytes);
  HnswIndex g;
  if (vectors == Vectors::Borrow) g.borrowed_owner = std::move(owner);
  FX_ASSIGN_OR_RETURN(g.m, r.u64());
  FX_ASSIGN_OR_RETURN(g.ef_construction, r.u64());
  FX_ASSIGN_OR_RETURN(g.capacity_hint, r.u64());
  FX_ASSIGN_OR_RETURN(const std::uint8_t metric, r.u8());
  FX_ASSIGN_OR_RETURN(g.dim, r.u32());
  FX_ASSIGN_OR_RETURN(g.row_ids, r.seq<std::uint64_t>());
  std::uint64_t vec_count = 0;
  if (vectors != Vectors::Copy) {
    FX_ASSIGN_OR_RETURN(vec_count, r.count());
    if (vec_count > r.remaining() / 4) return core::fail(r.end_of_input(r.remaining() + 1));
    if (vectors == Vectors::Borrow) g.borrowed_vecs = bytes.data() + r.position();
    FX_TRY(r.skip(static_cast<std::size_t>(vec_count * 4)));
  } else {
    FX_ASSIGN_OR_RETURN(g.flat_vecs, r.seq<float>());
    vec_count = g.flat_vecs.size();
  }

  // Neighbour lists: read into flat (count, ids...) runs first, checking only
  // what the encoding needs; the graph relations are checked below in order.
  // Every inner sequence needs at least its 8-byte count, so no reservation
  // exceeds what the remaining bytes can hold.
  FX_ASSIGN_OR_RETURN(const std::uint64_t nodes, r.count());
  std::vector<std::uint64_t> layer_counts;
  layer_counts.reserve(r.max_elements(nodes, 8));
  std::vector<std::uint64_t> list_lens;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t j = 0; j < nodes; ++j) {
    FX_ASSIGN_OR_RETURN(const std::uint64_t layers, r.count());
    FX_TRY(r.need(layers > r.remaining() / 8 ? r.remaining() + 1 : layers * 8));
    layer_counts.push_back(layers);
    for (std::uint64_t l = 0; l < layers; ++l) {
      FX_ASSIGN_OR_RETURN(const std::uint64_t len, r.count());
      FX_TRY(r.need(len > r.remaining() / 8 ? r.remaining() + 1 : len * 8));
      list_lens.push_back(len);
      for (std::uint64_t x = 0; x < len; ++x) {
        FX_ASSIGN_OR_RETURN(const std::uint64_t id, r.u64());
        ids.push_back(id);
      }
    }
  }
  FX_ASSIGN_OR_RETURN(g.node_levels, r.seq<std::uint64_t>());
  FX_ASSIGN_OR_RETURN(g.entry_point, r.optional_u64());
  FX_ASSIGN_OR_RETURN(g.max_layer, r.u64());

  const std::uint64_t n = g.row_ids.size();
  if (metric > 3) {
    return core::fail(CoreError::catalog(fmt::format(
        "HNSW index deserialization: unknown metric byte {} (valid: 0=Cosine, 1=Euclidean, "
        "2=DotProduct, 3=NormalizedCosine)",
        metric)));
  }
  g.metric = static_cast<core::Metric>(metric);
  if (g.entry_point && *g.entry_point >= n)
    return core::fail(corrupt(fmt::format("entry_point {} out of bounds (n={})", *g.entry_point, n)));

  if (nodes == 0) {
    if (g.max_layer != 0)
      return core::fail(corrupt(
          fmt::format("max_layer={} but neighbors is empty (old format)", g.max_layer)));
  } else {
    if (nodes != n)
      return core::fail(corrupt(fmt::format("neighbors.len()={} != row_ids.len()={}", nodes, n)));
    if (g.node_levels.size() != n)
      return core::fail(corrupt(
          fmt::format("node_levels.len()={} != row_ids.len()={}", g.node_levels.size(), n)));
    if (n >= 0xFFFFFFFFull)
      return core::fail(corrupt(fmt::format("{} nodes exceed the supported 2^32 - 1", n)));
    // Lists past their limit would let one node fan out without bound and
    // break extension's invariants; a graph of ours never has them.
    FX_TRY(check_settings(g));
    const std::uint64_t lim0 = g.m > UINT64_MAX / 2 ? UINT64_MAX : 2 * g.m;
    std::size_t li = 0, xi = 0;
    std::uint64_t max_level = 0;
    std::size_t cap0 = 0, capu = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t lv = g.node_levels[j];
      if (lv == UINT64_MAX || layer_counts[j] != lv + 1)
        return core::fail(corrupt(fmt::format("node {} has node_levels={} but neighbors[{}].len()={}",
                                              j, lv, j, layer_counts[j])));
      max_level = std::max(max_level, lv);
      for (std::uint64_t l = 0; l <= lv; ++l, ++li) {
        const std::uint64_t len = list_lens[li];
        for (std::uint64_t x = 0; x < len; ++x, ++xi)
          if (ids[xi] >= n)
            return core::fail(corrupt(fmt::format("neighbor index {} out of bounds (n={})", ids[xi], n)));
        const std::uint64_t limit = l == 0 ? lim0 : g.m;
        if (len > limit)
          return core::fail(corrupt(fmt::format("node {} layer {} has {} neighbors, limit {}", j, l,
                                                len, limit)));
        if (l == 0)
          cap0 = std::max<std::size_t>(cap0, len);
        else
          capu = std::max<std::size_t>(capu, len);
      }
    }
    if (g.max_layer != max_level)
      return core::fail(corrupt(fmt::format("max_layer={} != max(node_levels)={}", g.max_layer, max_level)));
    FX_TRY(check_link_memory(n, cap0, capu, li - n, bytes.size()));
    // Build the flat lists.
    g.neighbors = HnswLinks::with_levels(g.node_levels, cap0, capu);
    li = 0;
    xi = 0;
    std::vector<std::uint32_t> tmp;
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t l = 0; l <= g.node_levels[j]; ++l, ++li) {
        tmp.assign(ids.begin() + static_cast<std::ptrdiff_t>(xi),
                   ids.begin() + static_cast<std::ptrdiff_t>(xi + list_lens[li]));
        xi += list_lens[li];
        g.neighbors.set_list(j, l, tmp);
      }
  }
  const std::uint64_t want = g.dim == 0 ? 0 : (n > UINT64_MAX / g.dim ? UINT64_MAX : n * g.dim);
  if (vec_count != want)
    return core::fail(corrupt(fmt::format("flat_vecs.len()={} != row_ids.len()*dim={}",
                                          vec_count, n * g.dim)));
  if (nodes == 0) FX_TRY(check_settings(g));
  // Re-scoring and row fetches address vectors by row id.
  for (std::uint64_t i = 0; i < n; ++i)
    if (g.row_ids[i] != i)
      return core::fail(corrupt(fmt::format("row_ids[{}]={} != {}", i, g.row_ids[i], i)));
  return g;
}

}  // namespace

Result<HnswIndex> deserialize_hnsw_snapshot(std::span<const std::uint8_t> bytes) {
  return decode_snapshot(bytes, Vectors::Copy, nullptr);
}

Result<HnswIndex> deserialize_hnsw_snapshot_borrowing(std::span<const std::uint8_t> bytes,
                                                      std::shared_ptr<const void> owner) {
  return decode_snapshot(bytes, Vectors::Borrow, std::move(owner));
}

Result<HnswIndex> deserialize_hnsw_snapshot_links(std::span<const std::uint8_t> bytes) {
  return decode_snapshot(bytes, Vectors::Skip, nullptr);
}

}  // namespace fenwix::index
