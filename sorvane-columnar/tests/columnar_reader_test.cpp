// The columnar reader on damaged and foreign files.
#include <gtest/gtest.h>

#include "columnar_sample.h"
#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/sstable/sstable.h"

namespace sorvane::columnar {
namespace {

std::string open_error(const std::vector<uint8_t>& file) {
  auto e = testing::open_everything(file);
  return e ? e->message : "";
}

TEST(ColumnarReader, SampleOpensCleanly) {
  auto file = testing::sample_columnar();
  EXPECT_EQ(open_error(file), "");
  auto r = ColumnarReader::open(FileSlice(file));
  EXPECT_EQ(r->list_all_columns()->size(), 9u);
}

TEST(ColumnarReader, FooterTailMustMatchInEveryBit) {
  const auto file = testing::sample_columnar(3);
  for (size_t bit = 0; bit < 64; ++bit) {
    auto f = file;
    f[f.size() - 8 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = ColumnarReader::open(FileSlice(f));
    ASSERT_FALSE(r) << bit;
    EXPECT_EQ(r.error().message, "Invalid data");
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  }
}

TEST(ColumnarReader, EveryProperPrefixIsRefused) {
  const auto file = testing::sample_columnar(25);
  for (size_t n = 0; n < file.size(); ++n) {
    std::vector<uint8_t> p(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(ColumnarReader::open(FileSlice(p))) << n;
  }
}

// A file whose key dictionary is written by hand.
std::vector<uint8_t> file_with_keys(const std::vector<std::pair<std::vector<uint8_t>, sstable::ByteRange>>& keys,
                                    const std::vector<uint8_t>& data, uint32_t num_rows) {
  VecWriter dict;
  sstable::RangeSSTableWriter w(dict);
  for (auto& [k, r] : keys) EXPECT_TRUE(w.insert(k, r));
  EXPECT_TRUE(w.finish());
  std::vector<uint8_t> f = data;
  f.insert(f.end(), dict.bytes().begin(), dict.bytes().end());
  append_u64_le(f, dict.bytes().size());
  append_u32_le(f, num_rows);
  f.insert(f.end(), kColumnarFooterTail.begin(), kColumnarFooterTail.end());
  return f;
}

TEST(ColumnarReader, DamagedKeysAndColumns) {
  const std::vector<uint8_t> full3 = {0x00, 0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24, 0x01, 0x00, 0x00, 0x00};
  auto bad_n = full3;
  bad_n[7] = 8;  // index length 8 of a column of 11 bytes
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<uint8_t>, sstable::ByteRange>> keys;
    std::vector<uint8_t> data;
    uint32_t num_rows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sound", {{{'x', 0, 1}, {0, 11}}}, full3, 3, ""},
      {"code 9", {{{'x', 0, 9}, {0, 11}}}, full3, 3, "Unknown column code `9`"},
      {"empty key", {{{}, {0, 11}}}, full3, 3, "Empty column name."},
      {"range past data", {{{'x', 0, 1}, {0, 12}}}, full3, 3, "column byte range outside the column data"},
      {"column under 4 bytes", {{{'x', 0, 1}, {0, 3}}}, full3, 3, "column shorter than its index length"},
      {"index length past column", {{{'x', 0, 1}, {0, 11}}}, bad_n, 3, "column index longer than its column"},
      {"rows differ from file", {{{'x', 0, 1}, {0, 11}}}, full3, 4, "full column without one value per row"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(file_with_keys(c.keys, c.data, c.num_rows)), c.error) << c.what;

  // An optional index over other rows than the file's.
  ColumnarWriter w;
  (void)w.record_numerical(1, "o", NumericalValue::u64(1));
  VecWriter out;
  ASSERT_TRUE(w.serialize(3, std::nullopt, out));
  auto f = out.take();
  f[f.size() - 12] = 5;  // num_rows 5
  EXPECT_EQ(open_error(f), "column index does not cover the columnar's rows");

  // Short file, and a dictionary longer than the body.
  EXPECT_FALSE(ColumnarReader::open(FileSlice(std::vector<uint8_t>(19))));
  std::vector<uint8_t> g(20);
  g[0] = 1;
  std::copy(kColumnarFooterTail.begin(), kColumnarFooterTail.end(), g.begin() + 12);
  auto r = ColumnarReader::open(FileSlice(g));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
}

TEST(ColumnarReader, TermDictionaryVersionFourRefused) {
  ColumnarWriter w;
  (void)w.record_str(0, "s", "x");
  VecWriter out;
  ASSERT_TRUE(w.serialize(1, std::nullopt, out));
  auto f = out.take();
  auto h = ColumnarReader::open(FileSlice(f))->read_columns("s")->at(0);
  const size_t end = h.file_slice().end();
  const uint32_t k = load_u32_le(f.data() + end - 4);
  f[h.file_slice().start() + k - 4] = 4;
  EXPECT_EQ(open_error(f), "Unsupported sstable version, expected one of [2, 3], found 4");
}

}  // namespace
}  // namespace sorvane::columnar
