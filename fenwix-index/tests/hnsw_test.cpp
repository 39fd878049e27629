#include "fenwix/index/hnsw.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "common/panic.h"
#include "fenwix/index/hnsw_snapshot.h"
#include "fenwix/index/mmap_loader.h"
#include "fenwix/vec/distance.h"

namespace fenwix::index {
namespace {

using core::Metric;

// A Gaussian mixture: `clusters` centres, points spread around them.
std::vector<std::vector<float>> mixture(std::size_t n, std::size_t dim, std::uint32_t seed,
                                        bool normalise, std::size_t clusters = 20) {
  std::mt19937 g(seed);
  std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.25f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& x : c) x = wide(g);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[g() % clusters];
    for (std::size_t j = 0; j < dim; ++j) v[j] = c[j] + narrow(g);
    if (normalise) {
      float s = 0;
      for (float x : v) s += x * x;
      for (float& x : v) x /= std::sqrt(s);
    }
  }
  return out;
}

HnswBuildInput input_of(const std::vector<std::vector<float>>& vs, Metric metric,
                        std::uint64_t m = 16, std::uint64_t efc = 100) {
  HnswBuildInput in;
  in.m = m;
  in.ef_construction = efc;
  in.capacity_hint = 1234;
  in.dim = vs.empty() ? 0 : static_cast<std::uint32_t>(vs[0].size());
  in.metric = metric;
  for (std::size_t i = 0; i < vs.size(); ++i) in.items.push_back({i, vs[i]});
  return in;
}

std::vector<std::uint64_t> brute_force(const std::vector<std::vector<float>>& data,
                                       const std::vector<float>& q, Metric metric, std::size_t k) {
  std::vector<std::pair<float, std::uint64_t>> d;
  for (std::size_t i = 0; i < data.size(); ++i) d.push_back({vec::metric_distance(metric, q, data[i]), i});
  std::sort(d.begin(), d.end());
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < k && i < d.size(); ++i) out.push_back(d[i].second);
  return out;
}

double recall_at(std::size_t k, const HnswIndex& g, const std::vector<std::vector<float>>& data,
                 const std::vector<std::vector<float>>& queries, std::uint64_t ef) {
  std::size_t hit = 0, total = 0;
  for (const auto& q : queries) {
    const auto truth = brute_force(data, q, g.metric, k);
    const auto got = hnsw_search(g, q, k, ef);
    std::set<std::uint64_t> t(truth.begin(), truth.end());
    for (const auto& h : got) hit += t.count(h.row_id);
    total += truth.size();
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].distance, got[i].distance);
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

// Nodes that a walk over layer-0 links from the entry point never reaches:
// rows no search can return, at any ef.
std::size_t unreachable(const HnswIndex& g) {
  if (g.size() == 0 || !g.entry_point) return g.size();
  std::vector<bool> seen(g.size());
  std::vector<std::uint64_t> queue{*g.entry_point};
  seen[*g.entry_point] = true;
  for (std::size_t h = 0; h < queue.size(); ++h)
    for (std::uint32_t x : g.neighbors.list(queue[h], 0))
      if (!seen[x]) {
        seen[x] = true;
        queue.push_back(x);
      }
  return g.size() - queue.size();
}

// The invariants every graph of construction satisfies.
void expect_invariants(const HnswIndex& g) {
  const std::size_t n = g.size();
  ASSERT_EQ(g.node_levels.size(), n);
  ASSERT_EQ(g.flat_vecs.size(), n * g.dim);
  if (n == 0) {
    EXPECT_FALSE(g.entry_point);
    EXPECT_EQ(g.max_layer, 0u);
    return;
  }
  ASSERT_EQ(g.neighbors.node_count(), n);
  ASSERT_TRUE(g.entry_point);
  EXPECT_EQ(g.node_levels[*g.entry_point], g.max_layer);
  EXPECT_EQ(g.max_layer, *std::max_element(g.node_levels.begin(), g.node_levels.end()));
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(g.row_ids[i], i);
    ASSERT_EQ(g.neighbors.layer_count(i), g.node_levels[i] + 1);
    for (std::size_t l = 0; l < g.neighbors.layer_count(i); ++l) {
      const auto list = g.neighbors.list(i, l);
      EXPECT_LE(list.size(), l == 0 ? 2 * g.m : g.m);
      std::set<std::uint32_t> seen;
      for (std::uint32_t x : list) {
        EXPECT_LT(x, n);
        EXPECT_NE(x, i);
        EXPECT_TRUE(seen.insert(x).second) << "duplicate link";
      }
    }
  }
  EXPECT_EQ(unreachable(g), 0u) << "nodes not reachable from the entry point";
}

// Levels are drawn on the building thread: a seed fixes them, so only the
// interleaving of a parallel build varies from run to run.
HnswIndex build_with_threads(HnswBuildInput in, int threads, std::uint64_t level_seed = 7) {
  tbb::task_arena arena(threads);
  HnswIndex g;
  arena.execute([&] {
    seed_level_generator(level_seed);
    g = hnsw_build(std::move(in));
  });
  return g;
}

struct RecallCase {
  Metric metric;
  bool normalise;
  double min_recall;
};

class Recall : public ::testing::TestWithParam<RecallCase> {};

// Serial build (one thread), parallel build, extension of a loaded graph by
// 2,000 rows, and search on the half-precision copy, all against brute force
// over 500 queries (fewer let one badly linked region move the figure by
// points).
TEST_P(Recall, AgainstBruteForceOnClusteredData) {
  const RecallCase c = GetParam();
  const std::size_t dim = 24;
  auto data = mixture(3500, dim, 1, c.normalise);
  const std::vector<std::vector<float>> queries(data.begin() + 3000, data.end());
  data.resize(3000);
  const std::uint64_t ef = 64;

  const HnswIndex serial = build_with_threads(input_of(data, c.metric), 1);
  {
    SCOPED_TRACE("serial");
    expect_invariants(serial);
  }
  EXPECT_GE(recall_at(10, serial, data, queries, ef), c.min_recall) << "serial";

  const HnswIndex parallel = build_with_threads(input_of(data, c.metric), 4);
  {
    SCOPED_TRACE("parallel");
    expect_invariants(parallel);
  }
  EXPECT_GE(recall_at(10, parallel, data, queries, ef), c.min_recall) << "parallel";

  // Build 1,000, store and load, then extend by the other 2,000.
  const std::vector<std::vector<float>> head(data.begin(), data.begin() + 1000);
  const auto blob = serialize_hnsw_snapshot(build_with_threads(input_of(head, c.metric), 4));
  ASSERT_TRUE(blob);
  auto loaded = load_hnsw_mmap(*blob);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  hnsw_attach_f16_vectors(*loaded);
  seed_level_generator(8);
  for (std::size_t i = 1000; i < data.size(); ++i) hnsw_extend(*loaded, i, data[i]);
  EXPECT_FALSE(loaded->f16_vecs);
  hnsw_link_unreachable(*loaded);
  {
    SCOPED_TRACE("extended");
    expect_invariants(*loaded);
  }
  EXPECT_GE(recall_at(10, *loaded, data, queries, ef), c.min_recall) << "extended";
  EXPECT_TRUE(deserialize_hnsw_snapshot(*serialize_hnsw_snapshot(*loaded)));

  // Merged from the graphs of two thirds of the rows (the first built with
  // 100 more rows that are gone from the merge), the last third covered by
  // no graph and inserted afresh.
  {
    std::vector<std::vector<float>> first(data.begin(), data.begin() + 1000);
    const auto gone = mixture(100, dim, 9, c.normalise);
    first.insert(first.end(), gone.begin(), gone.end());
    const std::vector<std::vector<float>> second(data.begin() + 1000, data.begin() + 2000);
    const HnswIndex g0 = build_with_threads(input_of(first, c.metric), 4);
    const HnswIndex g1 = build_with_threads(input_of(second, c.metric), 4, 9);
    HnswMergeInput in;
    in.m = 16;
    in.ef_construction = 100;
    in.capacity_hint = 1234;
    in.dim = dim;
    in.metric = c.metric;
    for (const auto& v : data) in.flat.insert(in.flat.end(), v.begin(), v.end());
    HnswMergePart p0{&g0, {}}, p1{&g1, {}};
    for (std::uint32_t r = 0; r < 1100; ++r) p0.rows.push_back(r < 1000 ? r : kHnswMergeNoRow);
    for (std::uint32_t r = 0; r < 1000; ++r) p1.rows.push_back(1000 + r);
    in.parts = {p0, p1};
    const HnswIndex merged = [&] {
      tbb::task_arena arena(4);
      HnswIndex out;
      arena.execute([&] {
        seed_level_generator(10);
        out = hnsw_merge(std::move(in));
      });
      return out;
    }();
    {
      SCOPED_TRACE("merged");
      expect_invariants(merged);
    }
    EXPECT_EQ(merged.capacity_hint, 1234u);
    for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ(merged.node_levels[i], g0.node_levels[i]);
    EXPECT_GE(recall_at(10, merged, data, queries, ef), c.min_recall) << "merged";
  }

  HnswIndex half = parallel;
  hnsw_attach_f16_vectors(half);
  EXPECT_GE(recall_at(10, half, data, queries, ef), c.min_recall - 0.02) << "f16";
  if (c.metric == Metric::NormalizedCosine) {
    // Re-scored hits carry the exact f32 distance 1 - q.v.
    for (const auto& q : queries) {
      float s = -0.0f;
      for (float x : q) s += x * x;
      std::vector<float> unit(q);
      for (float& x : unit) x *= 1.0f / std::sqrt(s);
      for (const auto& h : hnsw_search(half, q, 10, ef))
        EXPECT_EQ(h.distance, 1.0f - vec::dot_product(unit, data[h.row_id]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Metrics, Recall,
                         ::testing::Values(RecallCase{Metric::Euclidean, false, 0.95},
                                           RecallCase{Metric::Cosine, false, 0.95},
                                           RecallCase{Metric::DotProduct, false, 0.90},
                                           RecallCase{Metric::NormalizedCosine, true, 0.95}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.metric));
                         });

// A merge (or build) over vectors held in half precision is the one over
// their decoded f32 values: run alike (one thread, seeded levels), both give
// the same snapshot bytes and search hits, and the half graph holds no f32
// copy. Two parts (one with rows gone) and rows no part covers; dim 13 for
// the kernels' tails; a zero vector for the cosine norms.
TEST(HnswMerge, HalfStoredVectorsGiveTheGraphOfTheirDecodedValues) {
  const std::size_t dim = 13;
  auto data = mixture(760, dim, 21, false);
  data[5].assign(dim, 0.0f);
  std::vector<std::uint16_t> halves;
  for (auto& v : data)
    for (float& x : v) {
      halves.push_back(vec::f32_to_f16(x));
      x = vec::f16_to_f32(halves.back());
    }
  std::vector<float> flat;
  for (const auto& v : data) flat.insert(flat.end(), v.begin(), v.end());
  const auto one_thread = [](auto&& f) {
    tbb::task_arena arena(1);
    HnswIndex g;
    arena.execute([&] {
      seed_level_generator(31);
      g = f();
    });
    return g;
  };
  for (const Metric metric : {Metric::Cosine, Metric::Euclidean}) {
    SCOPED_TRACE(static_cast<int>(metric));
    std::vector<std::vector<float>> first(data.begin(), data.begin() + 250);
    const auto gone = mixture(40, dim, 22, false);
    first.insert(first.begin() + 100, gone.begin(), gone.end());
    const std::vector<std::vector<float>> second(data.begin() + 250, data.begin() + 500);
    const HnswIndex g0 = build_with_threads(input_of(first, metric, 6, 40), 1);
    const HnswIndex g1 = build_with_threads(input_of(second, metric, 6, 40), 1, 9);
    HnswMergePart p0{&g0, {}}, p1{&g1, {}};
    for (std::uint32_t v = 0; v < 290; ++v)
      p0.rows.push_back(v < 100 ? v : v < 140 ? kHnswMergeNoRow : v - 40);
    for (std::uint32_t r = 0; r < 250; ++r) p1.rows.push_back(250 + r);
    const auto merge = [&](bool half) {
      HnswMergeInput in;
      in.m = 6;
      in.ef_construction = 40;
      in.dim = dim;
      in.metric = metric;
      if (half) in.flat_f16 = halves;
      else in.flat = flat;
      in.parts = {p0, p1};
      return one_thread([&] { return hnsw_merge(std::move(in)); });
    };
    const auto build = [&](bool half) {
      HnswBuildInput in = input_of({}, metric, 6, 40);
      in.dim = dim;
      if (half) in.flat_f16 = halves;
      else in.flat = flat;
      return one_thread([&] { return hnsw_build(std::move(in)); });
    };
    const std::pair<HnswIndex, HnswIndex> pairs[] = {{merge(false), merge(true)},
                                                      {build(false), build(true)}};
    for (const auto& [plain, half] : pairs) {
      ASSERT_TRUE(half.half_stored());
      EXPECT_TRUE(half.flat_vecs.empty());
      EXPECT_TRUE(half.sq_norms.empty());
      const auto a = serialize_hnsw_snapshot(plain), b = serialize_hnsw_snapshot(half);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(*a == *b) << "snapshots differ";
      ASSERT_EQ(hnsw_snapshot_size(half), b->size());
      std::vector<std::uint8_t> into(b->size());
      serialize_hnsw_snapshot_into(half, into);
      EXPECT_TRUE(into == *b);
      std::vector<float> v(dim);
      half.vector_into(300, v.data());
      EXPECT_EQ(v, data[300]);
      EXPECT_EQ(half.half_vector(300)[4], halves[300 * dim + 4]);
      for (std::size_t q = 0; q < 760; q += 97) {
        const auto x = hnsw_search(plain, data[q], 10, 30), y = hnsw_search(half, data[q], 10, 30);
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t t = 0; t < x.size(); ++t) {
          EXPECT_EQ(x[t].row_id, y[t].row_id);
          EXPECT_EQ(x[t].distance, y[t].distance);
        }
      }
    }
  }
}

// The part with the highest layer loses its entry row: the merged top and
// entry follow the highest node it keeps, not the other part's lower top
// (the merged graph named a top below some of its nodes' levels, and its
// snapshot was refused on loading).
TEST(HnswMerge, TopFollowsTheHighestNodeKeptWhenAPartsEntryRowIsGone) {
  const auto data = mixture(400, 8, 23, false);
  const std::vector<std::vector<float>> first(data.begin(), data.begin() + 200),
      second(data.begin() + 200, data.end());
  const HnswIndex g0 = build_with_threads(input_of(first, Metric::Euclidean, 3, 20), 1, 23);
  const HnswIndex g1 = build_with_threads(input_of(second, Metric::Euclidean, 3, 20), 1, 5);
  HnswMergePart p0{&g0, {}}, p1{&g1, {}};
  for (std::uint32_t r = 0; r < 200; ++r) {
    p0.rows.push_back(r == *g0.entry_point ? kHnswMergeNoRow : r);
    p1.rows.push_back(200 + r);
  }
  std::uint64_t kept_top = 0;
  for (std::size_t v = 0; v < 200; ++v)
    if (v != *g0.entry_point) kept_top = std::max(kept_top, g0.node_levels[v]);
  // The case at hand: what part 0 keeps reaches above part 1's top.
  ASSERT_GT(kept_top, g1.max_layer);
  HnswMergeInput in;
  in.m = 3;
  in.ef_construction = 20;
  in.dim = 8;
  in.metric = Metric::Euclidean;
  for (const auto& v : data) in.flat.insert(in.flat.end(), v.begin(), v.end());
  in.parts = {p0, p1};
  tbb::task_arena arena(1);
  HnswIndex merged;
  arena.execute([&] {
    seed_level_generator(5);
    merged = hnsw_merge(std::move(in));
  });
  EXPECT_EQ(merged.max_layer, kept_top);
  EXPECT_EQ(merged.max_layer, *std::max_element(merged.node_levels.begin(), merged.node_levels.end()));
  ASSERT_TRUE(merged.entry_point);
  EXPECT_EQ(merged.node_levels[*merged.entry_point], merged.max_layer);
  EXPECT_NE(*merged.entry_point, *g0.entry_point);
  const auto blob = serialize_hnsw_snapshot(merged);
  ASSERT_TRUE(blob);
  const auto back = deserialize_hnsw_snapshot(*blob);
  EXPECT_TRUE(back) << back.error().to_string();
  expect_invariants(merged);
}

// Shrinking can drop the last link to a node (under DotProduct often): the
// build links such nodes afterwards, so every row stays reachable, build
// after build, whatever the interleaving.
TEST(HnswBuild, ParallelBuildsLeaveEveryNodeReachable) {
  const Metric metrics[] = {Metric::Euclidean, Metric::Cosine, Metric::DotProduct,
                            Metric::NormalizedCosine};
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const Metric metric = metrics[run % 4];
    const auto data = mixture(10000, 12, 100 + run, metric == Metric::NormalizedCosine);
    const HnswIndex g = build_with_threads(input_of(data, metric, 16, 64), 4, run);
    ASSERT_EQ(g.size(), 10000u);
    ASSERT_EQ(unreachable(g), 0u);
  }
}

// A concurrent insertion must not see a node before all of that node's own
// lists are written: descending into layer 0 through a node whose layer-0
// list is still empty leaves the new node a list of one, and a link appended
// to a list its owner then replaces is lost. Such nodes stay poorly linked
// (reachable only through the repair's single link), so a parallel build
// missed rows of tight clusters that a serial build finds, at any ef. The
// serial graph has every layer-0 list at least m long (each node links to m
// others itself) and every node linked from several others; the parallel one
// must match it (and, like it, hold no self-link or duplicate), and its
// recall too.
TEST(HnswBuild, ParallelBuildLinksAsWellAsASerialBuild) {
  double serial_recall = 0, parallel_recall = 0;
  std::size_t weak_serial = 0, weak_parallel = 0;
  // Lists shorter than m and nodes fewer than three lists link to.
  const auto weak = [](const HnswIndex& g) {
    std::vector<std::size_t> in(g.size());
    std::size_t short_lists = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const auto l = g.neighbors.list(i, 0);
      short_lists += l.size() < g.m;
      for (std::uint32_t x : l) ++in[x];
    }
    return short_lists + static_cast<std::size_t>(std::count_if(
                             in.begin(), in.end(), [](std::size_t d) { return d < 3; }));
  };
  for (std::uint32_t seed = 0; seed < 4; ++seed) {
    auto data = mixture(1100, 16, 40 + seed, false, 12);
    const std::vector<std::vector<float>> queries(data.begin() + 1000, data.end());
    data.resize(1000);
    const HnswIndex serial = build_with_threads(input_of(data, Metric::Euclidean, 16, 150), 1, seed);
    const HnswIndex parallel = build_with_threads(input_of(data, Metric::Euclidean, 16, 150), 8, seed);
    expect_invariants(parallel);
    serial_recall += recall_at(50, serial, data, queries, 200) / 4;
    parallel_recall += recall_at(50, parallel, data, queries, 200) / 4;
    weak_serial += weak(serial);
    weak_parallel += weak(parallel);
  }
  // Before the fix: recall 0.996-0.999 against 1.0, and 90-135 weak nodes
  // (a handful of nodes linked from only two others occurs by chance).
  EXPECT_GE(parallel_recall, serial_recall - 0.002);
  EXPECT_LE(weak_parallel, weak_serial + 16);
}

TEST(HnswBuild, LinkingUnreachableNodesKeepsTheLimits) {
  // Drop every link to a few nodes of a built graph: they are linked again,
  // from reachable nodes, without a list growing past 2m or linking twice.
  const auto data = mixture(2000, 8, 3, false);
  HnswIndex g = build_with_threads(input_of(data, Metric::Euclidean, 4, 32), 1);
  const std::set<std::uint32_t> cut{5, 77, 78, 1500};
  std::vector<std::uint32_t> keep;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const auto l = g.neighbors.list(i, 0);
    keep.clear();
    for (std::uint32_t x : l)
      if (!cut.count(x)) keep.push_back(x);
    g.neighbors.set_list(i, 0, keep);
  }
  if (cut.count(static_cast<std::uint32_t>(*g.entry_point))) GTEST_SKIP() << "entry point cut";
  ASSERT_GE(unreachable(g), cut.size());
  EXPECT_GE(hnsw_link_unreachable(g), 1u);
  expect_invariants(g);
  EXPECT_EQ(hnsw_link_unreachable(g), 0u);  // nothing left to do
  for (std::uint32_t u : cut) EXPECT_EQ(hnsw_search(g, data[u], 1, 32).at(0).row_id, u);
}

TEST(HnswBuild, EmptyAndSingleNodeGraphs) {
  HnswBuildInput in = input_of({}, Metric::Cosine, 7, 9);
  in.dim = 5;
  const HnswIndex empty = hnsw_build(in);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.entry_point);
  EXPECT_EQ(empty.max_layer, 0u);
  EXPECT_TRUE(empty.neighbors.empty());
  EXPECT_EQ(empty.m, 7u);
  EXPECT_EQ(empty.ef_construction, 9u);
  EXPECT_EQ(empty.capacity_hint, 1234u);
  EXPECT_EQ(empty.dim, 5u);
  EXPECT_EQ(empty.metric, Metric::Cosine);
  EXPECT_TRUE(hnsw_search(empty, std::vector<float>(5, 1.0f), 3, 10).empty());

  const HnswIndex one = hnsw_build(input_of({{1.0f, 2.0f}}, Metric::Euclidean));
  ASSERT_TRUE(one.entry_point);
  EXPECT_EQ(*one.entry_point, 0u);
  EXPECT_EQ(one.max_layer, one.node_levels[0]);
  for (std::size_t l = 0; l <= one.node_levels[0]; ++l) EXPECT_TRUE(one.neighbors.list(0, l).empty());
  const auto hits = hnsw_search(one, std::vector<float>{1.0f, 2.0f}, 5, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (SearchHit{0, 0.0f}));
}

TEST(HnswBuild, RefusesBrokenPreconditions) {
  EXPECT_THROW(hnsw_build(input_of({{1.0f}}, Metric::Euclidean, 1)), common::Panic);
  EXPECT_THROW(hnsw_build(input_of({{1.0f}}, Metric::Euclidean, 0)), common::Panic);
  EXPECT_THROW(hnsw_build(input_of({{1.0f}}, Metric::Euclidean, 16, 0)), common::Panic);
  HnswBuildInput bad_dim = input_of({{1.0f, 2.0f}, {1.0f}}, Metric::Euclidean);
  EXPECT_THROW(hnsw_build(bad_dim), common::Panic);
  HnswBuildInput bad_metric = input_of({{1.0f}}, static_cast<Metric>(9));
  EXPECT_THROW(hnsw_build(bad_metric), common::Panic);
  HnswIndex g = hnsw_build(input_of({{1.0f, 2.0f}}, Metric::Euclidean));
  EXPECT_THROW(hnsw_extend(g, 1, {1.0f}), common::Panic);
  EXPECT_THROW(hnsw_search(g, std::vector<float>{1.0f}, 1, 1), common::Panic);
}

TEST(HnswBuild, LevelDraw) {
  const double f16 = 1.0 / std::log(16.0);
  EXPECT_EQ(level_from_draw(0, f16), 12u);  // u clamped at 2^-52
  EXPECT_EQ(level_from_draw(UINT64_MAX, f16), 0u);
  EXPECT_EQ(level_from_draw(0, 1.0 / std::log(2.0)), 51u);
  std::size_t above = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto l = random_level(f16);
    EXPECT_LE(l, 12u);
    above += l >= 1;
  }
  EXPECT_NEAR(static_cast<double>(above) / 20000.0, 1.0 / 16.0, 0.01);
}

// Four points on a line: 0 at 0, 1 at 1, 2 at 1.5, 3 at 3 (Euclidean).
HnswIndex line_graph() {
  return hnsw_build(input_of({{0.0f}, {1.0f}, {1.5f}, {3.0f}}, Metric::Euclidean));
}

TEST(NeighbourSelection, ShadowingIsStrictAndTopUpFillsNearestFirst) {
  const HnswIndex g = line_graph();
  // Base at 0: candidate 2 (d 1.5) is shadowed by kept 1 (d(2,1) = 0.5 < 1.5);
  // 3 (d 3) is shadowed too; the top-up brings them back in order.
  const std::vector<LayerEntry> c{{1.0f, 1}, {1.5f, 2}, {3.0f, 3}};
  EXPECT_EQ(select_neighbors(g, c, 1), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(select_neighbors(g, c, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(select_neighbors(g, c, 5), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(select_neighbors(g, c, 0).empty());
  // Base at 2 (1.5): candidate 0 (d 1.5) against kept 3 (d(0,3) = 3): not shadowed.
  // Equal distance does not shadow: base 1.5, kept node 3 at 1.5, then node 0
  // at d 1.5 with d(0, 3) = 3 -> kept; node 1 at 0.5 first.
  const std::vector<LayerEntry> tie{{0.5f, 1}, {1.5f, 3}};
  // d(3, 1) = 2 >= 1.5: 3 is kept.
  EXPECT_EQ(select_neighbors(g, tie, 2), (std::vector<std::uint32_t>{1, 3}));
  // Equality: candidates at d 1 from a base at 1: node 0 and node... use a
  // base-free construction: kept 1 (d 0.5), candidate 2 with d_c = 0.5 and
  // d(2, 1) = 0.5: not strictly less, so kept.
  const std::vector<LayerEntry> eq{{0.5f, 1}, {0.5f, 2}};
  EXPECT_EQ(select_neighbors(g, eq, 2), (std::vector<std::uint32_t>{1, 2}));
}

TEST(NeighbourSelection, ShrinkCutsOverfullListsOnly) {
  const HnswIndex g = line_graph();
  std::vector<std::uint32_t> list{3, 2, 1};
  shrink_neighbors(g, list, 0, 3);
  EXPECT_EQ(list, (std::vector<std::uint32_t>{3, 2, 1}));
  shrink_neighbors(g, list, 0, 2);
  EXPECT_EQ(list, (std::vector<std::uint32_t>{1, 2}));  // sorted by distance, heuristic, top-up
}

// The incremental shrink of a full selection against the full shrink of the
// same list: coarse integer coordinates give many equal distances, repeated
// nodes and the owner itself turn up as new nodes, some vectors hold NaN and
// one is zero (cosine's special case); some distances from the new node may
// be known beforehand, as after its layer search.
TEST(NeighbourSelection, IncrementalShrinkEqualsFullShrink) {
  for (Metric metric : {Metric::Cosine, Metric::Euclidean, Metric::DotProduct,
                        Metric::NormalizedCosine}) {
    std::mt19937 rng(7 + static_cast<unsigned>(metric));
    HnswIndex g;
    g.metric = metric;
    g.dim = 5;
    const std::size_t n = 300;
    for (std::size_t i = 0; i < n; ++i) {
      g.row_ids.push_back(i);
      for (std::size_t j = 0; j < g.dim; ++j)
        g.flat_vecs.push_back(i == 1 ? 0.0f : static_cast<float>(static_cast<int>(rng() % 5) - 2));
    }
    g.flat_vecs[7 * g.dim] = std::numeric_limits<float>::quiet_NaN();
    g.flat_vecs[11 * g.dim + 3] = std::numeric_limits<float>::quiet_NaN();
    const auto dist = [&](std::uint32_t a, std::uint32_t b) {
      return vec::metric_distance(metric, g.vector(a), g.vector(b));
    };
    const auto same = [](float a, float b) { return a == b || (a != a && b != b); };
    VisitedSet marks;
    std::vector<float> seen(n);
    for (std::size_t limit : {1u, 2u, 5u, 32u}) {
      for (std::uint32_t owner : {0u, 1u, 7u, 42u}) {
        std::vector<LayerEntry> cand;
        for (std::size_t c = 0; c < 3 * limit; ++c) {
          const auto node = static_cast<std::uint32_t>(rng() % n);
          cand.push_back({dist(owner, node), node});
        }
        std::stable_sort(cand.begin(), cand.end(), [](const LayerEntry& a, const LayerEntry& b) {
          return a.distance < b.distance || (b.distance != b.distance && a.distance == a.distance);
        });
        Selection cur, next;
        select_neighbors_into(g, cand, limit, cur);
        ASSERT_EQ(cur.ids.size(), limit);
        for (int step = 0; step < 300; ++step) {
          const auto x = static_cast<std::uint32_t>(step % 50 == 0 ? owner : rng() % n);
          std::vector<std::uint32_t> full = cur.ids;
          full.push_back(x);
          shrink_neighbors(g, full, owner, limit);
          // Every other step some distances from x are known beforehand.
          KnownDistances known;
          if (step % 2) {
            marks.prepare(n);
            for (std::uint32_t v = 0; v < n; ++v)
              if (rng() % 2) {
                marks.mark(v);
                seen[v] = dist(x, v);
              }
            known = {&marks, seen.data()};
          }
          shrink_selection(g, cur, x, dist(owner, x), limit, next, known);
          ASSERT_EQ(next.ids, full) << "metric " << int(metric) << " limit " << limit << " step " << step;
          ASSERT_LE(next.kept, limit);
          for (std::size_t t = 0; t < next.ids.size(); ++t)
            ASSERT_TRUE(same(next.distances[t], dist(owner, next.ids[t])));
          std::swap(cur, next);
        }
      }
    }
  }
}

// A Cosine build measures each node's sum of squares once and then scores by
// dot products alone: every distance keeps the bits of cosine_distance, zero
// vectors included (distance 1), and the selections made with the table are
// those made without it.
TEST(HnswBuild, CosineNormTableKeepsEveryDistance) {
  auto data = mixture(400, 13, 9, false);  // 13: the kernels' tails too
  data[7].assign(13, 0.0f);
  data[8].assign(13, 0.0f);
  HnswIndex g = build_with_threads(input_of(data, Metric::Cosine, 6, 40), 1);
  EXPECT_TRUE(g.sq_norms.empty());
  HnswIndex with = g;
  for (const auto& v : data) with.sq_norms.push_back(vec::dot_product(v, v));
  const auto bits = [](float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
  };
  std::vector<std::vector<float>> queries{data[3], data[7], std::vector<float>(13, 0.5f)};
  for (const auto& q : queries) {
    const std::uint64_t entry[] = {*g.entry_point};
    VisitedSet a, b;
    a.prepare(g.size());
    b.prepare(g.size());
    const auto plain = search_layer(g, q, entry, g.size(), 0, a);
    const auto fast = search_layer(with, q, entry, g.size(), 0, b);
    ASSERT_EQ(plain.size(), g.size());
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t t = 0; t < plain.size(); ++t) {
      ASSERT_EQ(fast[t].node, plain[t].node);
      ASSERT_EQ(bits(fast[t].distance), bits(plain[t].distance));
      ASSERT_EQ(bits(plain[t].distance), bits(vec::cosine_distance(q, data[plain[t].node])));
    }
  }
  // Shrinks measure from the list's owner, its norm taken from the table.
  for (std::uint32_t owner : {0u, 7u, 100u}) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t x = 0; x < 40; ++x)
      if (x != owner) list.push_back(x);
    std::vector<std::uint32_t> l1 = list, l2 = list;
    shrink_neighbors(g, l1, owner, 12);
    shrink_neighbors(with, l2, owner, 12);
    EXPECT_EQ(l1, l2) << "owner " << owner;
  }
}

// A graph made by hand, for the search contract.
HnswIndex hand_graph(std::size_t n, bool links) {
  HnswIndex g;
  g.metric = Metric::Euclidean;
  g.dim = 1;
  for (std::size_t i = 0; i < n; ++i) {
    g.row_ids.push_back(i);
    g.flat_vecs.push_back(static_cast<float>(i));
    g.node_levels.push_back(0);
  }
  if (links && n > 0) {
    g.neighbors = HnswLinks::with_levels(g.node_levels, 2 * g.m, g.m);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint32_t> l;
      if (i > 0) l.push_back(static_cast<std::uint32_t>(i - 1));
      if (i + 1 < n) l.push_back(static_cast<std::uint32_t>(i + 1));
      g.neighbors.set_list(i, 0, l);
    }
    g.entry_point = 0;
  }
  return g;
}

TEST(HnswSearch, Contract) {
  const HnswIndex g = hand_graph(50, true);
  const std::vector<float> q{10.2f};
  EXPECT_TRUE(hnsw_search(g, q, 0, 10).empty());
  // k > n: all n; ef < k: the layer-0 width is k.
  EXPECT_EQ(hnsw_search(g, q, 80, 1).size(), 50u);
  const auto hits = hnsw_search(g, q, 5, 1);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].row_id, 10u);
  EXPECT_EQ(hits[1].row_id, 11u);
  // No entry point: no hits.
  HnswIndex no_entry = g;
  no_entry.entry_point.reset();
  EXPECT_TRUE(hnsw_search(no_entry, q, 5, 10).empty());
  // Without links: an exact scan, min(k, n) ascending, k = 0 nothing.
  const HnswIndex flat = hand_graph(1000, false);
  const auto scan = hnsw_search(flat, std::vector<float>{500.4f}, 3, 1);
  ASSERT_EQ(scan.size(), 3u);
  EXPECT_EQ(scan[0].row_id, 500u);
  EXPECT_EQ(scan[1].row_id, 501u);
  EXPECT_EQ(scan[2].row_id, 499u);
  EXPECT_EQ(hnsw_search(flat, std::vector<float>{1.0f}, 5000, 1).size(), 1000u);
  EXPECT_TRUE(hnsw_search(flat, std::vector<float>{1.0f}, 0, 1).empty());
  // Entry listed twice is scored once.
  VisitedSet v;
  v.prepare(g.size());
  const std::uint64_t entries[] = {3, 3};
  const auto w = search_layer(g, q, entries, 1, 0, v);
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].node, 10u);
}

TEST(HnswSearch, NormalizedCosineQueryPreparation) {
  auto data = mixture(200, 8, 5, true);
  const HnswIndex g = hnsw_build(input_of(data, Metric::NormalizedCosine));
  // An all-zero query is used unchanged: every distance is 1.
  for (const auto& h : hnsw_search(g, std::vector<float>(8, 0.0f), 5, 20)) EXPECT_EQ(h.distance, 1.0f);
  // A scaled query finds what the unit one finds.
  std::vector<float> q = data[7];
  for (float& x : q) x *= 40.0f;
  const auto hits = hnsw_search(g, q, 1, 40);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].row_id, 7u);
  EXPECT_NEAR(hits[0].distance, 0.0f, 1e-5f);
}

TEST(HnswSearch, NaNInStoredVectorsOrdersLastWithoutHarm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto data = mixture(1200, 8, 9, false);
  for (std::size_t i = 0; i < data.size(); i += 7) data[i][3] = i % 2 ? nan : -nan;
  for (int threads : {1, 4}) {
    const HnswIndex g = build_with_threads(input_of(data, Metric::Euclidean), threads);
    expect_invariants(g);
    HnswIndex flat = g;
    flat.neighbors = HnswLinks();
    for (const HnswIndex* idx : {static_cast<const HnswIndex*>(&g), static_cast<const HnswIndex*>(&flat)}) {
      const auto hits = hnsw_search(*idx, data[1], 1200, 1200);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].row_id, 1u);
      bool seen_nan = false;
      for (const auto& h : hits) {
        if (std::isnan(h.distance)) seen_nan = true;
        else EXPECT_FALSE(seen_nan) << "a number after a NaN";
      }
    }
  }
}

// A new node links to m nodes on layer 0 as above it; the room of 2m fills
// only through the links later nodes make back. (A new node that took 2m
// links of its own pushed as many back-links into full lists, whose shrinks
// then dropped the longer links: recall at a given ef fell.)
TEST(HnswExtend, NewNodeLinksToMAndLaterNodesFillLayerZero) {
  const auto data = mixture(301, 8, 5, false);
  const std::vector<std::vector<float>> head(data.begin(), data.end() - 1);
  HnswIndex g = build_with_threads(input_of(head, Metric::Euclidean, 4, 32), 1);
  std::size_t over_m = 0;
  for (std::size_t i = 0; i < g.size(); ++i) over_m += g.neighbors.list(i, 0).size() > g.m;
  EXPECT_GT(over_m, g.size() / 2);
  hnsw_extend(g, 300, data[300]);
  EXPECT_EQ(g.neighbors.list(300, 0).size(), g.m);
  for (std::size_t l = 1; l <= std::min(g.node_levels[300], g.max_layer); ++l)
    EXPECT_LE(g.neighbors.list(300, l).size(), g.m);
  expect_invariants(g);
}

TEST(HnswExtend, GrowsAnEmptyGraphAndDropsTheHalfCopy) {
  HnswIndex g = hnsw_build(input_of({}, Metric::NormalizedCosine));
  g.dim = 2;
  hnsw_attach_f16_vectors(g);
  ASSERT_TRUE(g.f16_vecs);
  EXPECT_TRUE(g.f16_vecs->empty());
  hnsw_extend(g, 0, {3.0f, 4.0f});
  EXPECT_FALSE(g.f16_vecs);
  ASSERT_TRUE(g.entry_point);
  EXPECT_EQ(*g.entry_point, 0u);
  EXPECT_EQ(g.max_layer, g.node_levels[0]);
  EXPECT_EQ(g.flat_vecs, (std::vector<float>{0.6f, 0.8f}));  // stored normalised
  hnsw_extend(g, 1, {0.0f, 1e-7f});                          // below 1e-12: unchanged
  EXPECT_EQ(g.flat_vecs[3], 1e-7f);
  expect_invariants(g);
}

TEST(HnswHalfCopy, AttachReplacesAndHitsUseHalfDistances) {
  const auto data = mixture(300, 8, 4, false);
  HnswIndex g = hnsw_build(input_of(data, Metric::Euclidean));
  hnsw_attach_f16_vectors(g);
  hnsw_attach_f16_vectors(g);
  ASSERT_EQ(g.f16_vecs->size(), g.flat_vecs.size());
  EXPECT_EQ((*g.f16_vecs)[5], vec::f32_to_f16(g.flat_vecs[5]));
  const auto hits = hnsw_search(g, data[0], 3, 50);
  ASSERT_FALSE(hits.empty());
  const std::span<const std::uint16_t> h(g.f16_vecs->data() + hits[0].row_id * 8, 8);
  EXPECT_EQ(hits[0].distance, vec::euclidean_distance_f16(data[0], h));
}

TEST(VisitedMarks, EpochWrapClearsMarks) {
  VisitedSet v;
  v.prepare(4);
  v.mark(2);
  EXPECT_TRUE(v.visited(2));
  v.epoch = 0xFFFFFFFFu;
  v.mark(1);
  v.prepare(6);
  EXPECT_EQ(v.epoch, 1u);
  EXPECT_EQ(v.marks.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(v.visited(i));
}

}  // namespace
}  // namespace fenwix::index
