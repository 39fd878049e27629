#include "fenwix/catalog/statistics_file.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace fenwix::catalog {
namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
  return v;
}

std::string footer_of(const StatsFile& f) {
  const auto& b = f.bytes;
  std::uint32_t j = u32_at(b, b.size() - 8);
  return std::string(b.end() - 8 - j, b.end() - 8);
}

const std::string kPath14 = "data/file.parq";  // 14 bytes

TEST(StatsFileWriter, OneRecordLayout) {
  std::vector<VectorStats> vs{{kPath14, {1.0f, 2.0f}, 0.5f}};
  auto f = write_stats_file(vs, {}, 42);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->vector_stats_offset, 4u);
  EXPECT_EQ(f->vector_stats_len, 50u);
  EXPECT_FALSE(f->bloom_blob);
  EXPECT_EQ(f->bytes.size(), 50 + f->footer_len + 12);
  EXPECT_EQ(std::string(f->bytes.begin(), f->bytes.begin() + 4), "PFAc");
  EXPECT_EQ(std::string(f->bytes.end() - 4, f->bytes.end()), "PFAc");
  EXPECT_EQ(footer_of(*f),
            R"({"blobs":[{"fields":[],"length":50,"offset":4,"sequence-number":0,)"
            R"("snapshot-id":42,"type":"fenwix-vector-stats-v1"}],)"
            R"("properties":{"fenwix.stats-version":"1"}})");
  // The payload itself: count, path, values, radius.
  const auto& b = f->bytes;
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[12], 14);
  EXPECT_EQ(std::string(b.begin() + 20, b.begin() + 34), kPath14);
  EXPECT_EQ(b[34], 2);
  float vals[3];
  std::memcpy(vals, b.data() + 42, 12);
  EXPECT_EQ(vals[0], 1.0f);
  EXPECT_EQ(vals[1], 2.0f);
  EXPECT_EQ(vals[2], 0.5f);
}

TEST(StatsFileWriter, BloomBlobFollowsAndNegativeSnapshotId) {
  std::vector<VectorStats> vs{{kPath14, {1.0f, 2.0f}, 0.5f}};
  std::vector<BloomPair> bp{{"a.parquet", {1, 2, 3}}};
  auto f = write_stats_file(vs, bp, -7);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->bloom_blob);
  EXPECT_EQ(f->bloom_blob->offset, 54u);
  EXPECT_EQ(f->bloom_blob->length, 8u + 8 + 9 + 8 + 3);
  std::string footer = footer_of(*f);
  EXPECT_NE(footer.find(R"({"fields":[],"length":36,"offset":54,"sequence-number":0,)"
                        R"("snapshot-id":-7,"type":"fenwix-bm25-bloom-v1"})"),
            std::string::npos)
      << footer;
  EXPECT_EQ(f->bytes.size(), 50 + 36 + f->footer_len + 12);
}

}  // namespace
}  // namespace fenwix::catalog
