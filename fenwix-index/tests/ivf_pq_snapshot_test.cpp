#include "fenwix/index/ivf_pq_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <random>

#include "fenwix/index/blob.h"
#include "fenwix/index/vector_index.h"

namespace fenwix::index {
namespace {

IvfPqIndex built_index(bool residual, core::Metric metric = core::Metric::Euclidean) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  Vectors v(300, std::vector<float>(8));
  for (auto& x : v)
    for (auto& e : x) e = g(rng);
  core::IvfPqConfig c;
  c.nlist = 6;
  c.nprobe = 3;
  c.pq_m = 4;
  c.pq_k = 16;
  c.max_iter = 10;
  c.residual = residual;
  auto cb = train_ivf_pq(v, metric, c);
  EXPECT_TRUE(cb);
  std::vector<std::uint64_t> ids(v.size());
  std::iota(ids.begin(), ids.end(), 0);
  auto ix = build_ivf_pq(ids, v, *cb);
  EXPECT_TRUE(ix);
  return *ix;
}

// A small hand-made index whose every field is easy to break: dim 4, two
// lists, pq_m 2 with two-value sub-vectors and three centroids each.
IvfPqIndex tiny() {
  IvfPqIndex ix;
  ix.dim = 4;
  ix.metric = core::Metric::Euclidean;
  ix.coarse_centroids = {{0, 0, 0, 0}, {1, 1, 1, 1}};
  ix.pq.num_subvectors = 2;
  ix.pq.num_centroids = 3;
  ix.pq.subvector_dim = 2;
  ix.pq.codebooks = {{{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {2, 2}, {3, 3}}};
  ix.lists = {{0, 2}, {1}};
  ix.codes = {{0, 1, 2, 2}, {1, 0}};
  ix.config.nlist = 2;
  ix.config.nprobe = 1;
  ix.config.pq_m = 2;
  ix.config.pq_k = 3;
  return ix;
}

std::vector<std::uint8_t> encode(const IvfPqIndex& ix) {
  auto b = serialize_ivf_pq_codebook(ix);
  EXPECT_TRUE(b);
  return *b;
}

TEST(IvfPqSnapshot, RoundTripAndSize) {
  for (bool residual : {false, true}) {
    for (auto metric : {core::Metric::Cosine, core::Metric::DotProduct}) {
      IvfPqIndex ix = built_index(residual, metric);
      auto bytes = encode(ix);
      // 6 centroids of 8; 4 sub-codebooks of 16 two-value centroids; 300 rows.
      std::size_t expect = 89 + 4 * 6 * 8 + 4 * (8 + 16 * (8 + 4 * 2)) + 8 + (6 * 8 + 300 * 8) + 8 +
                           (6 * 8 + 300 * 4) + 1;
      EXPECT_EQ(bytes.size(), expect);
      EXPECT_EQ(bytes[48], static_cast<std::uint8_t>(metric));
      auto back = deserialize_ivf_pq_codebook(bytes);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, ix);
      EXPECT_EQ(back->config.max_iter, 0u);
      std::vector<float> q(8, 0.25f);
      EXPECT_EQ(search_ivf_pq(*back, q, 7), search_ivf_pq(ix, q, 7));
    }
  }
  // An index with nothing in it is 106 bytes; its dim of 0 is refused.
  IvfPqIndex empty;
  auto bytes = encode(empty);
  EXPECT_EQ(bytes.size(), 106u);
  auto r = deserialize_ivf_pq_codebook(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(r.error().message(), "corrupt IVF-PQ index: dim is 0");
}

TEST(IvfPqSnapshot, FlagByteAndTrailingBytes) {
  IvfPqIndex ix = tiny();
  ix.residual = ix.config.residual = true;
  auto bytes = encode(ix);
  ASSERT_EQ(bytes.back(), 1);
  auto without = bytes;
  without.pop_back();
  auto a = deserialize_ivf_pq_codebook(without);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->residual);
  EXPECT_FALSE(a->config.residual);
  auto two = bytes;
  two.back() = 2;
  two.insert(two.end(), {9, 9, 9});
  auto b = deserialize_ivf_pq_codebook(two);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->residual);
  EXPECT_EQ(*b, ix);
}

TEST(IvfPqSnapshot, CentroidRemainderIsDropped) {
  // 10 centroid values with dim 4: two centroids, the last two values dropped.
  IvfPqIndex ix = tiny();
  ix.coarse_centroids = {{0, 0, 0, 0}, {1, 1, 1, 1}, {7, 7}};
  auto back = deserialize_ivf_pq_codebook(encode(ix));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->coarse_centroids, (Vectors{{0, 0, 0, 0}, {1, 1, 1, 1}}));
}

TEST(IvfPqSnapshot, TruncationAndMetric) {
  const auto bytes = encode(tiny());
  // Every proper prefix short of the flag byte ends early.
  for (std::size_t len = 0; len + 1 < bytes.size(); ++len) {
    auto r = deserialize_ivf_pq_codebook(std::span(bytes.data(), len));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization) << len;
    EXPECT_NE(r.error().message().find("ended early"), std::string::npos) << r.error().message();
  }
  auto m7 = bytes;
  m7[48] = 7;
  auto r = deserialize_ivf_pq_codebook(m7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "catalog error: IVF-PQ codebook deserialization: unknown metric byte 7 (valid: "
            "0=Cosine, 1=Euclidean, 2=DotProduct, 3=NormalizedCosine)");
  // Truncated as well: the end of input is reported, not the metric.
  EXPECT_EQ(deserialize_ivf_pq_codebook(std::span(m7.data(), m7.size() - 5)).error().kind(),
            CoreError::Kind::Serialization);
  // A count of 2^40 centroid values with a few bytes behind it fails without
  // reserving memory for it.
  auto huge = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 49);
  std::uint64_t big = 1ULL << 40;
  huge.resize(57 + 16);
  std::memcpy(huge.data() + 49, &big, 8);
  EXPECT_EQ(deserialize_ivf_pq_codebook(huge).error().kind(), CoreError::Kind::Serialization);
}

TEST(IvfPqSnapshot, RefusesEveryBrokenRelation) {
  struct Case {
    const char* name;
    std::function<void(IvfPqIndex&)> breakit;
    const char* text;
  };
  const Case cases[] = {
      {"dim 0", [](IvfPqIndex& x) { x.dim = 0; }, "dim is 0"},
      {"fewer centroids than nlist", [](IvfPqIndex& x) { x.coarse_centroids.pop_back(); }, "nlist is 2"},
      {"more centroids than nlist", [](IvfPqIndex& x) { x.coarse_centroids.push_back({2, 2, 2, 2}); }, "nlist is 2"},
      {"nprobe above nlist", [](IvfPqIndex& x) { x.config.nprobe = 3; }, "nprobe 3 exceeds nlist 2"},
      {"nprobe 0", [](IvfPqIndex& x) { x.config.nprobe = 0; }, "nprobe is 0 with nlist 2"},
      {"list count", [](IvfPqIndex& x) { x.lists.pop_back(); }, "1 inverted lists for nlist 2"},
      {"code list count", [](IvfPqIndex& x) { x.codes.push_back({}); }, "3 code lists for nlist 2"},
      {"pq_m vs num_subvectors", [](IvfPqIndex& x) { x.config.pq_m = 1; }, "pq_m 1 differs"},
      {"sub-vectors past dim", [](IvfPqIndex& x) { x.pq.subvector_dim = 3; }, "subvector_dim 3 is not dim 4"},
      {"subvector_dim 0", [](IvfPqIndex& x) { x.pq.subvector_dim = 0; }, "subvector_dim 0 is not dim 4"},
      {"overflowing product",
       [](IvfPqIndex& x) {
         x.pq.num_subvectors = x.config.pq_m = 1ULL << 63;
         x.pq.subvector_dim = 2;
       },
       "is not dim 4"},
      {"sub-codebook count", [](IvfPqIndex& x) { x.pq.codebooks.pop_back(); }, "1 sub-codebooks"},
      {"centroid length", [](IvfPqIndex& x) { x.pq.codebooks[1][2] = {1}; }, "centroid 2 of sub-codebook 1 has 1 values"},
      {"more than 256 centroids",
       [](IvfPqIndex& x) { x.pq.codebooks[0].resize(257, std::vector<float>{0, 0}); }, "257 centroids"},
      {"short codes", [](IvfPqIndex& x) { x.codes[0].pop_back(); }, "list 0 has 2 rows but 3 code bytes"},
      {"long codes", [](IvfPqIndex& x) { x.codes[1].insert(x.codes[1].end(), {0, 0}); }, "list 1 has 1 rows but 4 code bytes"},
      {"code byte at sub-codebook size", [](IvfPqIndex& x) { x.codes[1][1] = 3; },
       "list 1 row 0 has code 3 for sub-space 1"},
      {"code byte 255", [](IvfPqIndex& x) { x.codes[0][2] = 255; }, "list 0 row 1 has code 255 for sub-space 0"},
      {"sub-codebooks of unequal sizes",
       [](IvfPqIndex& x) { x.pq.codebooks[1].pop_back(); }, "sub-codebook 1 has 2 centroids, sub-codebook 0 has 3"},
      // Row ids are the file's row positions: 0 .. n-1, each once.
      {"row id outside the index", [](IvfPqIndex& x) { x.lists[1][0] = 1000000000000ULL; },
       "list 1 holds row id 1000000000000, but the index has 3 rows"},
      {"row id at the row count", [](IvfPqIndex& x) { x.lists[0][1] = 3; }, "list 0 holds row id 3"},
      {"row id twice", [](IvfPqIndex& x) { x.lists[1][0] = 0; }, "row id 0 appears twice (again in list 1)"},
  };
  ASSERT_TRUE(deserialize_ivf_pq_codebook(encode(tiny())));
  for (const Case& c : cases) {
    IvfPqIndex ix = tiny();
    c.breakit(ix);
    auto r = deserialize_ivf_pq_codebook(encode(ix));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Serialization) << c.name;
    EXPECT_NE(r.error().message().find(std::string("corrupt IVF-PQ index: ")), std::string::npos);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(VectorIndex, IvfPqIgnoresEf) {
  VectorIndex vi = built_index(false);
  std::vector<float> q(8, -0.5f);
  auto base = vector_index_search(vi, q, 10, 1);
  ASSERT_EQ(base.size(), 10u);
  EXPECT_EQ(base, search_ivf_pq(std::get<IvfPqIndex>(vi), q, 10));
  for (std::uint64_t ef : {0u, 10u, 500u}) EXPECT_EQ(vector_index_search(vi, q, 10, ef), base);
}

}  // namespace
}  // namespace fenwix::index
