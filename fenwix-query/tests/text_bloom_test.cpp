#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "fenwix/query/text/bloom.h"
#include "fenwix/query/text/tokenizer.h"

namespace fenwix::query::text {
namespace {

TEST(Bloom, SizingTable) {
  struct Row {
    std::uint64_t rows, bits;
  };
  for (auto [rows, bits] : std::vector<Row>{{0, 1280}, {12, 1280}, {13, 1280}, {100, 9600}}) {
    auto f = BloomFilter::for_rows(rows);
    EXPECT_EQ(f.bit_count(), bits) << rows;
    EXPECT_EQ(f.words().size(), bits / 64);
    EXPECT_EQ(f.to_bytes().size(), 8 + bits / 8);
  }
}

TEST(Bloom, GoldenHashesAndPositions) {
  EXPECT_EQ(fnv1a64("abc", 0xcbf29ce484222325ull), 0xe71fa2190541574bull);
  EXPECT_EQ(fnv1a64("abc", 0), 0x47c3ec01db8517e0ull);
  auto f = BloomFilter::for_rows(10);
  const auto p = f.positions("abc");
  EXPECT_EQ(p, (std::array<std::uint64_t, 4>{331, 1067, 779, 491}));
  f.insert("abc");
  EXPECT_TRUE(f.might_contain("abc"));
  // Words 5, 16, 12, 7; bits 11, 43, 11, 43.
  std::vector<std::uint64_t> expect(20, 0);
  expect[5] = 1ull << 11;
  expect[16] = 1ull << 43;
  expect[12] = 1ull << 11;
  expect[7] = 1ull << 43;
  EXPECT_EQ(f.words(), expect);
  const auto bytes = f.to_bytes();
  EXPECT_EQ(bytes[0], 0x00);  // 1280 = 0x500, little-endian
  EXPECT_EQ(bytes[1], 0x05);
  EXPECT_EQ(bytes[8 + 5 * 8 + 1], 0x08);  // bit 11 of word 5
}

TEST(Bloom, ParsingRules) {
  auto f = BloomFilter::for_rows(1);
  f.insert("hello");
  auto bytes = f.to_bytes();
  auto back = BloomFilter::from_bytes(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->words(), f.words());
  bytes.push_back(0xAA);  // trailing data is ignored
  ASSERT_TRUE(BloomFilter::from_bytes(bytes).has_value());
  EXPECT_TRUE(BloomFilter::from_bytes(bytes)->might_contain("hello"));

  std::vector<std::uint8_t> bits100 = {100, 0, 0, 0, 0, 0, 0, 0};
  bits100.resize(8 + 16, 0);
  EXPECT_FALSE(BloomFilter::from_bytes(bits100).has_value());
  std::vector<std::uint8_t> short128 = {128, 0, 0, 0, 0, 0, 0, 0};
  short128.resize(23, 0);  // needs 24
  EXPECT_FALSE(BloomFilter::from_bytes(short128).has_value());
  short128.push_back(0);
  EXPECT_TRUE(BloomFilter::from_bytes(short128).has_value());
  EXPECT_FALSE(BloomFilter::from_bytes(std::vector<std::uint8_t>(7, 0)).has_value());
  EXPECT_FALSE(BloomFilter::from_bytes(std::vector<std::uint8_t>(16, 0)).has_value());  // 0 bits
  std::vector<std::uint8_t> huge(8, 0xff);  // claims ~2^64 bits in 8 bytes
  huge[0] = 0xC0;
  EXPECT_FALSE(BloomFilter::from_bytes(huge).has_value());
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::vector<std::optional<std::string>>& texts,
                                             bool large = false) {
  std::shared_ptr<arrow::Array> arr;
  if (large) {
    arrow::LargeStringBuilder b;
    for (const auto& t : texts) (void)(t ? b.Append(*t) : b.AppendNull());
    (void)b.Finish(&arr);
  } else {
    arrow::StringBuilder b;
    for (const auto& t : texts) (void)(t ? b.Append(*t) : b.AppendNull());
    (void)b.Finish(&arr);
  }
  auto schema = arrow::schema({arrow::field("chunk_text", arr->type())});
  return arrow::RecordBatch::Make(schema, arr->length(), {arr});
}

TEST(Bloom, ColumnFilterHoldsEveryTermAndNothingForEmptyText) {
  auto batch = batch_of({"The quick brown fox", std::nullopt, "jumps over \u00c9t\u00e9"});
  auto f = build_column_bloom_filter(*batch, "chunk_text");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->bit_count(), 1280u);
  for (const char* t : {"the", "quick", "brown", "fox", "jumps", "over", "\u00e9t\u00e9"})
    EXPECT_TRUE(f->might_contain(t)) << t;
  const std::vector<std::string> miss = {"zebra", "unicorn"};
  const std::vector<std::string> hit = {"zebra", "fox"};
  EXPECT_FALSE(bloom_may_match(*f, miss));
  EXPECT_TRUE(bloom_may_match(*f, hit));
  EXPECT_TRUE(bloom_may_match(*f, {}));

  auto blank = build_column_bloom_filter(*batch_of({std::nullopt, "", "a b c", "x"}), "chunk_text");
  ASSERT_TRUE(blank.has_value());
  for (auto w : blank->words()) EXPECT_EQ(w, 0u);
  EXPECT_EQ(blank->words().size(), 20u);

  EXPECT_FALSE(build_column_bloom_filter(*batch, "missing").has_value());
  EXPECT_FALSE(build_column_bloom_filter(*batch_of({"text"}, true), "chunk_text").has_value());
}

}  // namespace
}  // namespace fenwix::query::text
