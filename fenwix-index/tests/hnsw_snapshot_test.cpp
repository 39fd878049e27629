#include "fenwix/index/hnsw_snapshot.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "common/log.h"
#include "fenwix/index/blob.h"
#include "fenwix/index/mmap_loader.h"

namespace fenwix::index {
namespace {

using core::Metric;

HnswIndex built(std::size_t n, std::uint32_t dim = 4, Metric metric = Metric::DotProduct) {
  std::mt19937 g(n);
  std::normal_distribution<float> d;
  HnswBuildInput in;
  in.m = 4;
  in.ef_construction = 20;
  in.capacity_hint = 99;
  in.dim = dim;
  in.metric = metric;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = d(g);
    in.items.push_back({i, v});
  }
  return hnsw_build(in);
}

void expect_same_fields(const HnswIndex& a, const HnswIndex& b) {
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.ef_construction, b.ef_construction);
  EXPECT_EQ(a.capacity_hint, b.capacity_hint);
  EXPECT_EQ(a.metric, b.metric);
  EXPECT_EQ(a.dim, b.dim);
  EXPECT_EQ(a.row_ids, b.row_ids);
  EXPECT_EQ(a.flat_vecs, b.flat_vecs);
  EXPECT_EQ(a.neighbors.to_nested(), b.neighbors.to_nested());
  EXPECT_EQ(a.node_levels, b.node_levels);
  EXPECT_EQ(a.entry_point, b.entry_point);
  EXPECT_EQ(a.max_layer, b.max_layer);
}

std::vector<std::uint8_t> encode(const HnswIndex& g) { return *serialize_hnsw_snapshot(g); }

TEST(HnswSnapshot, EmptyGraphIsSeventyBytesWithTheFixedHead) {
  HnswIndex g;
  g.m = 16;
  g.ef_construction = 150;
  g.capacity_hint = 1000000;
  g.metric = Metric::NormalizedCosine;
  g.dim = 768;
  const auto b = encode(g);
  ASSERT_EQ(b.size(), 70u);
  EXPECT_EQ(b[0], 16);
  EXPECT_EQ(b[8], 150);
  EXPECT_EQ(b[24], 3);
  std::uint32_t dim;
  std::memcpy(&dim, &b[25], 4);
  EXPECT_EQ(dim, 768u);
  const auto back = deserialize_hnsw_snapshot(b);
  ASSERT_TRUE(back) << back.error().to_string();
  expect_same_fields(g, *back);
}

TEST(HnswSnapshot, BuiltGraphsRoundTripAtTheirExactSize) {
  for (std::size_t n : {1u, 2u, 37u, 600u}) {
    HnswIndex g = built(n);
    hnsw_attach_f16_vectors(g);
    const auto b = encode(g);
    EXPECT_EQ(b.size(), hnsw_snapshot_size(g));
    std::uint64_t first_row;
    std::memcpy(&first_row, &b[37], 8);
    EXPECT_EQ(first_row, 0u);
    auto back = load_hnsw_mmap(b);
    ASSERT_TRUE(back) << back.error().to_string();
    expect_same_fields(g, *back);
    EXPECT_FALSE(back->f16_vecs);
    EXPECT_EQ(encode(*back), b);
    // Extra bytes after max_layer are ignored.
    auto longer = b;
    longer.insert(longer.end(), {1, 2, 3});
    ASSERT_TRUE(deserialize_hnsw_snapshot(longer));
  }
}

// A graph that borrows its vectors from the bytes answers bit for bit as
// the decoded one, at every alignment of the bytes and for dimensions with
// and without a remainder of four or eight; it holds only its links. Told
// that its column is stored in f16, it rounds the vectors as it reads them
// and answers bit for bit as a decoded graph with the f16 copy attached,
// without holding one, and so it does with a copy of its own. A blob that ends inside the vectors fails as
// decoding does.
TEST(HnswSnapshot, BorrowedVectorsSearchLikeDecodedOnesAtEveryAlignment) {
  for (auto [dim, metric] : {std::pair{8u, Metric::DotProduct}, std::pair{7u, Metric::Euclidean},
                             std::pair{12u, Metric::NormalizedCosine}, std::pair{21u, Metric::Cosine}}) {
    const HnswIndex g = built(300, dim, metric);
    const auto b = encode(g);
    auto decoded = deserialize_hnsw_snapshot(b);
    ASSERT_TRUE(decoded);
    std::mt19937 rng(dim);
    std::normal_distribution<float> d;
    for (std::size_t shift = 0; shift < 4; ++shift) {
      auto buf = std::make_shared<std::vector<std::uint8_t>>(shift, 0);
      buf->insert(buf->end(), b.begin(), b.end());
      auto view = deserialize_hnsw_snapshot_borrowing(std::span(*buf).subspan(shift), buf);
      ASSERT_TRUE(view) << view.error().to_string();
      EXPECT_TRUE(view->flat_vecs.empty());
      EXPECT_LT(view->memory_bytes() + 300 * dim * 4, decoded->memory_bytes() + 64);
      // f32; f16 rounded as read; f16 from a copy made of the borrowed bytes.
      for (int mode : {0, 1, 2}) {
        if (mode == 1) {
          hnsw_attach_f16_vectors(*decoded);
          hnsw_attach_f16_vectors(*view);
          EXPECT_FALSE(view->f16_vecs);
        } else if (mode == 2) {
          hnsw_attach_f16_vectors(*view, true);
          EXPECT_EQ(view->f16_vecs, decoded->f16_vecs);
        }
        for (int i = 0; i < 20; ++i) {
          std::vector<float> q(dim);
          for (float& x : q) x = d(rng);
          EXPECT_EQ(hnsw_search(*view, q, 10, 40), hnsw_search(*decoded, q, 10, 40))
              << dim << " " << shift << " " << mode;
        }
      }
      decoded->f16_vecs.reset();
    }
    const auto cut = deserialize_hnsw_snapshot_borrowing(std::span(b).first(100), nullptr);
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message().find("ended early"), std::string::npos) << cut.error().message();
  }
}

// The loader for merge inputs keeps links, levels and settings but no
// vectors, and nothing of the bytes.
TEST(HnswSnapshot, LinksOnlyDecodingKeepsEverythingButTheVectors) {
  const HnswIndex g = built(400, 16, Metric::Cosine);
  auto b = std::make_unique<std::vector<std::uint8_t>>(encode(g));
  auto links = deserialize_hnsw_snapshot_links(*b);
  ASSERT_TRUE(links) << links.error().to_string();
  b.reset();
  EXPECT_TRUE(links->flat_vecs.empty());
  EXPECT_EQ(links->borrowed_vecs, nullptr);
  EXPECT_FALSE(links->borrowed_owner);
  HnswIndex want = g;
  want.flat_vecs.clear();
  expect_same_fields(*links, want);
  EXPECT_LT(links->memory_bytes() + 400 * 16 * 4, g.memory_bytes() + 64);
}

TEST(HnswSnapshot, EveryProperPrefixFailsCleanly) {
  const auto b = encode(built(12));
  for (std::size_t len = 0; len < b.size(); ++len)
    for (const auto decode : {deserialize_hnsw_snapshot, deserialize_hnsw_snapshot_links}) {
      const auto r = decode(std::span(b).first(len));
      ASSERT_FALSE(r) << len;
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization) << len;
      EXPECT_NE(r.error().message().find("ended early"), std::string::npos) << r.error().message();
    }
  // Through the loader too: an empty blob is a decoding error, not a file one.
  const auto e = load_hnsw_mmap({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), CoreError::Kind::Serialization);
}

TEST(HnswSnapshot, HugeCountFailsWithoutAllocating) {
  auto b = encode(HnswIndex{});
  const std::uint64_t huge = 1ull << 40;
  std::memcpy(&b[29], &huge, 8);
  b.resize(45);
  const auto r = deserialize_hnsw_snapshot(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
  // Nested counts (neighbors) are bounded too: a node count of 2^40 with a
  // few bytes behind it.
  BlobWriter w(128);
  for (int i = 0; i < 3; ++i) w.u64(4);
  w.u8(1);
  w.u32(0);
  w.count(0);
  w.count(0);
  w.count(huge);
  w.count(huge);
  const auto nested = deserialize_hnsw_snapshot(std::move(w).finish());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), CoreError::Kind::Serialization);
}

// Links are held in fixed-stride blocks as long as the longest list: one
// long list among many empty ones would ask for stride x node count bytes.
// A 1.6 MB blob of 40,000 nodes and one list of 40,000 entries (m allows it)
// would take 6.4 GB of links; it is refused before anything is allocated.
TEST(HnswSnapshot, LinkStorageIsBoundedByTheBlob) {
  const std::uint64_t n = 40000;
  BlobWriter w(4 << 20);
  w.u64(n);   // m: every list length below is within 2m
  w.u64(10);
  w.u64(0);
  w.u8(1);
  w.u32(0);   // dim 0: no vectors
  w.count(n);
  for (std::uint64_t i = 0; i < n; ++i) w.u64(i);
  w.count(0);
  w.count(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    w.count(1);
    w.count(i == 0 ? n - 1 : 0);
    if (i == 0)
      for (std::uint64_t x = 1; x < n; ++x) w.u64(x);
  }
  w.count(n);
  for (std::uint64_t i = 0; i < n; ++i) w.u64(0);
  w.optional_u64(0);
  w.u64(0);
  const auto blob = std::move(w).finish();
  ASSERT_LT(blob.size(), 1700000u);
  const auto r = deserialize_hnsw_snapshot(blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
  EXPECT_NE(r.error().message().find("neighbor lists of up to 39999 entries on layer 0"), std::string::npos)
      << r.error().message();
  // The same graph with every list as long as construction makes them loads.
  EXPECT_TRUE(deserialize_hnsw_snapshot(encode(built(3000))));
}

// A hand-made graph, encoded field by field so each relation can be broken.
struct Raw {
  std::uint64_t m = 4;
  std::uint8_t metric = 1;
  std::uint32_t dim = 1;
  std::vector<std::uint64_t> row_ids{0, 1, 2};
  std::vector<float> vecs{0.0f, 1.0f, 2.0f};
  std::vector<std::vector<std::vector<std::uint64_t>>> neighbors{{{1}, {2}}, {{0, 2}}, {{1}, {0}}};
  std::vector<std::uint64_t> levels{1, 0, 1};
  int entry_tag = 1;
  std::uint64_t entry = 0;
  std::uint64_t max_layer = 1;

  std::vector<std::uint8_t> bytes() const {
    BlobWriter w(1024);
    w.u64(m);
    w.u64(10);
    w.u64(100);
    w.u8(metric);
    w.u32(dim);
    w.seq<std::uint64_t>(row_ids);
    w.seq<float>(vecs);
    w.count(neighbors.size());
    for (const auto& node : neighbors) {
      w.count(node.size());
      for (const auto& l : node) w.seq<std::uint64_t>(l);
    }
    w.seq<std::uint64_t>(levels);
    w.u8(static_cast<std::uint8_t>(entry_tag));
    if (entry_tag == 1) w.u64(entry);
    w.u64(max_layer);
    return std::move(w).finish();
  }
};

TEST(HnswSnapshot, EachBrokenRelationHasItsMessageInOrder) {
  ASSERT_TRUE(deserialize_hnsw_snapshot(Raw{}.bytes()));
  struct Case {
    const char* name;
    void (*breakit)(Raw&);
    CoreError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"metric", [](Raw& r) { r.metric = 4; r.entry = 3; }, CoreError::Kind::Catalog,
       "HNSW index deserialization: unknown metric byte 4 (valid: 0=Cosine, 1=Euclidean, "
       "2=DotProduct, 3=NormalizedCosine)"},
      {"entry before everything else", [](Raw& r) { r.entry = 3; r.levels.pop_back(); r.vecs.clear(); },
       CoreError::Kind::Serialization, "corrupt HNSW graph: entry_point 3 out of bounds (n=3)"},
      {"old format", [](Raw& r) { r.neighbors.clear(); r.max_layer = 3; },
       CoreError::Kind::Serialization,
       "corrupt HNSW graph: max_layer=3 but neighbors is empty (old format)"},
      {"neighbors len", [](Raw& r) { r.neighbors.pop_back(); }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: neighbors.len()=2 != row_ids.len()=3"},
      {"levels len", [](Raw& r) { r.levels.push_back(0); }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: node_levels.len()=4 != row_ids.len()=3"},
      {"layer count", [](Raw& r) { r.levels[1] = 1; }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: node 1 has node_levels=1 but neighbors[1].len()=1"},
      {"level wraps", [](Raw& r) { r.levels[1] = UINT64_MAX; }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: node 1 has node_levels=18446744073709551615 but neighbors[1].len()=1"},
      {"neighbor index", [](Raw& r) { r.neighbors[1][0][1] = 3; }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: neighbor index 3 out of bounds (n=3)"},
      {"list too long", [](Raw& r) { r.neighbors[0][1] = {2, 1, 2, 1, 2}; },
       CoreError::Kind::Serialization, "corrupt HNSW graph: node 0 layer 1 has 5 neighbors, limit 4"},
      {"max layer", [](Raw& r) { r.max_layer = 2; }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: max_layer=2 != max(node_levels)=1"},
      {"vectors", [](Raw& r) { r.vecs.push_back(1.0f); }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: flat_vecs.len()=4 != row_ids.len()*dim=3"},
      {"row id", [](Raw& r) { r.row_ids[2] = 7; }, CoreError::Kind::Serialization,
       "corrupt HNSW graph: row_ids[2]=7 != 2"},
      {"m", [](Raw& r) { r.m = 1; }, CoreError::Kind::Serialization, "corrupt HNSW graph: m=1 is below 2"},
      {"m without links", [](Raw& r) { r.m = 0; r.neighbors.clear(); r.max_layer = 0; },
       CoreError::Kind::Serialization, "corrupt HNSW graph: m=0 is below 2"},
      {"tag", [](Raw& r) { r.entry_tag = 2; }, CoreError::Kind::Serialization, "invalid optional tag 2"},
  };
  ASSERT_TRUE(deserialize_hnsw_snapshot_links(Raw{}.bytes()));
  for (const Case& c : cases) {
    Raw r;
    c.breakit(r);
    // The loader for merge inputs refuses alike.
    for (const auto decode : {deserialize_hnsw_snapshot, deserialize_hnsw_snapshot_links}) {
      const auto got = decode(r.bytes());
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.message, 0), 0u) << c.name << ": " << got.error().message();
    }
  }
}

TEST(HnswSnapshot, GraphWithNodesButNoEntryPointLoadsAndFindsNothing) {
  Raw r;
  r.entry_tag = 0;
  const auto g = deserialize_hnsw_snapshot(r.bytes());
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_TRUE(hnsw_search(*g, std::vector<float>{1.0f}, 2, 4).empty());
}

TEST(HnswSnapshot, GraphWithoutLinksLoadsAndIsScanned) {
  Raw r;
  r.neighbors.clear();
  r.max_layer = 0;
  r.levels = {5, 5, 5, 5, 5};  // not examined in this form
  const auto g = deserialize_hnsw_snapshot(r.bytes());
  ASSERT_TRUE(g) << g.error().to_string();
  EXPECT_TRUE(g->neighbors.empty());
  const auto hits = hnsw_search(*g, std::vector<float>{1.9f}, 2, 1);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].row_id, 2u);
}

TEST(MmapLoader, LeavesNothingInTheTemporaryDirectoryAndLogs) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fenwix-mmap-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  common::log::CaptureSink sink;
  const auto b = encode(built(40));
  EXPECT_TRUE(load_hnsw_mmap(b));
  EXPECT_FALSE(load_hnsw_mmap(std::span(b).first(b.size() - 1)));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(sink.contains(common::log::Level::Debug,
                            fmt::format("fenwix: loading HNSW index via mmap ({} bytes)", b.size())));
  EXPECT_TRUE(sink.contains(common::log::Level::Debug, "fenwix: HNSW index loaded \xe2\x80\x94 40 nodes via mmap"));
  // A temporary directory that does not exist: a Store error naming the step.
  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  const auto r = load_hnsw_mmap(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Store);
  EXPECT_EQ(r.error().message().rfind("failed to create tempfile for HNSW mmap: ", 0), 0u);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenwix::index
