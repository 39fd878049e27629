#include "fenwix/catalog/statistics_file.h"

#include <cstring>
#include <string>

#include <fmt/format.h>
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

// A file in the layout, with a footer of our choice after `payload`.
std::vector<std::uint8_t> with_footer(const std::string& magic, std::vector<std::uint8_t> payload,
                                      const std::string& footer) {
  std::vector<std::uint8_t> b(magic.begin(), magic.end());
  b.insert(b.end(), payload.begin(), payload.end());
  b.insert(b.end(), footer.begin(), footer.end());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(footer.size() >> (8 * i)));
  b.insert(b.end(), magic.begin(), magic.end());
  return b;
}

std::vector<std::uint8_t> one_pair_payload() {
  std::vector<std::uint8_t> p = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x',
                                 2, 0, 0, 0, 0, 0, 0, 0, 9, 8};
  return p;
}

TEST(StatsFileReader, RoundTripAndFilesWithoutBloom) {
  std::vector<VectorStats> vs{{kPath14, {1.0f, 2.0f}, 0.5f}};
  std::vector<BloomPair> bp{{"a.parquet", {1, 2, 3}}, {"b/\u00e9.parquet", {}}};
  auto f = write_stats_file(vs, bp, 1);
  ASSERT_TRUE(f);
  auto back = read_bm25_bloom_blob(f->bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bp);

  auto none = write_stats_file(vs, {}, 1);
  ASSERT_TRUE(none);
  auto empty = read_bm25_bloom_blob(none->bytes);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(StatsFileReader, FooterShapes) {
  // Not an object, no "blobs", "blobs" not an array, no bloom blob: empty list.
  for (const char* footer : {"[1]", "{}", R"({"blobs":{}})", R"({"blobs":[1,{"type":"x"}]})"}) {
    auto r = read_bm25_bloom_blob(with_footer("PFAc", one_pair_payload(), footer));
    ASSERT_TRUE(r) << footer;
    EXPECT_TRUE(r->empty()) << footer;
  }
  // No "offset": read from offset 0 (the magic bytes here, which are not a
  // valid payload start only by luck of the count: use a bare payload file).
  std::vector<std::uint8_t> bare = one_pair_payload();
  std::string footer = R"({"blobs":[{"type":"fenwix-bm25-bloom-v1","length":27}]})";
  bare.insert(bare.end(), footer.begin(), footer.end());
  for (int i = 0; i < 4; ++i) bare.push_back(static_cast<std::uint8_t>(footer.size() >> (8 * i)));
  bare.insert(bare.end(), {'P', 'F', 'A', 'c'});
  auto r = read_bm25_bloom_blob(bare);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, "x");
  EXPECT_EQ((*r)[0].filter, (std::vector<std::uint8_t>{9, 8}));
  // The standard magic is read the same way: no magic is tested.
  auto std_magic = read_bm25_bloom_blob(with_footer(
      "PFA1", one_pair_payload(), R"({"blobs":[{"type":"fenwix-bm25-bloom-v1","offset":4,"length":27}]})"));
  ASSERT_TRUE(std_magic);
  EXPECT_EQ(std_magic->size(), 1u);
}

TEST(StatsFileReader, Errors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  auto payload = one_pair_payload();
  auto at = [](std::uint64_t off, std::uint64_t len) {
    return fmt::format(R"({{"blobs":[{{"type":"fenwix-bm25-bloom-v1","offset":{},"length":{}}}]}})",
                       off, len);
  };
  // A standard Puffin tail: a zero flags field where the length is expected.
  std::vector<std::uint8_t> puffin = {'P', 'F', 'A', '1', '{', '}', 2, 0, 0, 0,
                                      0,   0,   0,   0,   'P', 'F', 'A', '1'};
  std::vector<std::uint8_t> huge_len = {'P', 'F', 'A', 'c', 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f,
                                        'P', 'F', 'A', 'c'};
  std::vector<Case> cases = {
      {std::vector<std::uint8_t>(11, 0), "catalog error: Puffin file too short"},
      {with_footer("PFAc", payload, at(4, 28)), ""},  // sized below
      {puffin, "catalog error: Puffin footer parse: "},
      {with_footer("PFAc", payload, "{\"blobs\":"), "catalog error: Puffin footer parse: "},
      {huge_len, "catalog error: Puffin footer length"},
      {with_footer("PFAc", {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'x'}, at(4, 17)), ""},
      {with_footer("PFAc", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0},
                   at(4, 25)), ""},
  };
  // offset + length one more than the file length (the footer names its
  // own file's size, so iterate to the fixed point of the digit count).
  {
    std::uint64_t len = 0;
    std::vector<std::uint8_t> b;
    while (true) {
      b = with_footer("PFAc", payload, at(4, len));
      if (4 + len == b.size() + 1) break;
      len = b.size() + 1 - 4;
    }
    cases[1] = {b, "catalog error: Puffin blob offset out of range"};
  }
  cases[5].text = "serialization";
  cases[6].text = "serialization";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = read_bm25_bloom_blob(cases[i].bytes);
    ASSERT_FALSE(r) << "case " << i;
    if (cases[i].text == "serialization") {
      EXPECT_TRUE(r.error().is(CoreError::Kind::Serialization)) << i << ": " << r.error().to_string();
    } else {
      EXPECT_EQ(r.error().to_string().rfind(cases[i].text, 0), 0u)
          << i << ": " << r.error().to_string();
    }
  }
}

}  // namespace
}  // namespace fenwix::catalog
