#include "fenwix/vec/pq.h"

#include <gtest/gtest.h>

#include <random>

namespace fenwix::vec {
namespace {

Vectors random_vectors(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Vectors out(n, std::vector<float>(d));
  for (auto& v : out)
    for (auto& x : v) x = u(rng);
  return out;
}

TEST(ProductQuantizer, TrainingShapesAndErrors) {
  // Fewer vectors than centroids: 10 per sub-codebook, codes below 10, and
  // num_centroids still reads as configured.
  Vectors v = random_vectors(10, 8, 1);
  auto pq = ProductQuantizer::train(v, 4, 256, 10, kmeans_cpu);
  ASSERT_TRUE(pq) << pq.error().to_string();
  EXPECT_EQ(pq->num_centroids, 256u);
  EXPECT_EQ(pq->subvector_dim, 2u);
  ASSERT_EQ(pq->codebooks.size(), 4u);
  for (const auto& b : pq->codebooks) {
    EXPECT_EQ(b.size(), 10u);
    for (const auto& c : b) EXPECT_EQ(c.size(), 2u);
  }
  for (const auto& x : random_vectors(50, 8, 2))
    for (auto c : pq->encode(x)) EXPECT_LT(c, 10);

  struct Bad {
    Vectors v;
    std::uint64_t m, k;
    CoreError::Kind kind;
    const char* text;
  };
  for (const Bad& b : {Bad{{}, 2, 16, CoreError::Kind::Catalog, "PQ training requires at least 1 vector"},
                       Bad{random_vectors(5, 10, 3), 3, 16, CoreError::Kind::Catalog,
                           "dim 10 not divisible by num_subvectors 3"},
                       Bad{random_vectors(5, 10, 3), 0, 16, CoreError::Kind::Catalog,
                           "dim 10 not divisible by num_subvectors 0"},
                       Bad{random_vectors(5, 4, 3), 2, 0, CoreError::Kind::InvalidArgument, "num_centroids"},
                       Bad{random_vectors(5, 4, 3), 2, 257, CoreError::Kind::InvalidArgument, "num_centroids"}}) {
    auto r = ProductQuantizer::train(b.v, b.m, b.k, 5, kmeans_cpu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind);
    EXPECT_NE(r.error().message().find(b.text), std::string::npos) << r.error().message();
  }
}

TEST(ProductQuantizer, EncodeTablesAndAdcAgree) {
  Vectors train = random_vectors(600, 12, 7);
  auto pq = ProductQuantizer::train(train, 3, 32, 15, kmeans_cpu);
  ASSERT_TRUE(pq);
  PackedQuantizer packed(*pq);
  ASSERT_EQ(packed.stride(), 32u);
  for (const auto& q : random_vectors(20, 12, 8)) {
    auto table = pq->distance_table(q);
    std::vector<float> flat(packed.m() * packed.stride());
    packed.l2_table(q.data(), flat.data());
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t c = 0; c < 32; ++c) EXPECT_EQ(flat[j * 32 + c], table[j][c]);
    // The code of q is the argmin of its own table row by row, and the packed
    // encoder agrees with the plain one.
    auto code = pq->encode(q);
    std::uint8_t pc[3];
    packed.encode_into(q.data(), pc);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(pc[j], code[j]);
      for (float t : table[j]) EXPECT_LE(table[j][code[j]], t);
    }
    const float adc = ProductQuantizer::adc_distance(table, code);
    EXPECT_EQ(adc, adc_flat(flat.data(), 32, code.data(), 3));
    EXPECT_EQ(adc, (table[0][code[0]] + table[1][code[1]]) + table[2][code[2]]);
  }
  // The interleaved scan gives each row exactly its own sum, for every row
  // count around the interleave width.
  std::vector<float> flat(packed.m() * packed.stride());
  packed.l2_table(train[0].data(), flat.data());
  std::vector<std::uint8_t> codes;
  for (std::size_t i = 0; i < 21; ++i) {
    auto c = pq->encode(train[i + 1]);
    codes.insert(codes.end(), c.begin(), c.end());
  }
  for (std::size_t rows = 0; rows <= 21; ++rows) {
    std::vector<float> out(rows + 1, -1.0f);
    adc_scan(flat.data(), 32, codes.data(), rows, 3, out.data());
    for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(out[r], adc_flat(flat.data(), 32, codes.data() + 3 * r, 3));
    EXPECT_EQ(out[rows], -1.0f);
  }
  // Equal distances pick the lower index.
  ProductQuantizer tie;
  tie.num_subvectors = 1;
  tie.num_centroids = 2;
  tie.subvector_dim = 1;
  tie.codebooks = {{{-1.0f}, {1.0f}}};
  EXPECT_EQ(tie.encode(std::vector<float>{0.0f}), std::vector<std::uint8_t>{0});
  EXPECT_EQ(tie.encode(std::vector<float>{0.5f}), std::vector<std::uint8_t>{1});
}

}  // namespace
}  // namespace fenwix::vec
