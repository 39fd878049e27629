#include "fenwix/file/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace fenwix::file {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ParquetTail, ErrorsInOrderAndFooterStart) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string error;  // empty: success
    std::uint64_t start;
  };
  std::vector<std::uint8_t> eight_zero = {0, 0, 0, 0, 'P', 'A', 'R', '1'};
  std::vector<std::uint8_t> eight_one = {1, 0, 0, 0, 'P', 'A', 'R', '1'};
  // 20 bytes: head, 4 bytes of "metadata", length 4, magic.
  std::vector<std::uint8_t> twenty(20, 0xAA);
  std::memcpy(twenty.data() + 12, "\x04\x00\x00\x00PAR1", 8);
  // Bad magic wins over any length field.
  std::vector<std::uint8_t> bad_magic = {0xFF, 0xFF, 0xFF, 0xFF, 'P', 'A', 'R', '2'};
  const Case cases[] = {
      {bytes_of("PAR1PAR"), "Parquet error: file too small", 0},
      {{}, "Parquet error: file too small", 0},
      {eight_zero, "", 0},
      {eight_one, "Parquet error: footer length overflow", 0},
      {bad_magic, "Parquet error: missing PAR1 footer magic", 0},
      {twenty, "", 8},
  };
  for (const auto& c : cases) {
    auto r = parse_parquet_tail(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, c.start);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(SectionHeader, RoundTripsEveryField) {
  SectionHeader h;
  h.record_count = 0x0102030405060708ull;
  h.centroid_len = 20;
  h.index_offset = 84;
  h.index_len = 999;
  h.dim = 4;
  h.kind = kKindIvfPq;
  h.metric = 3;
  h.precision = 2;
  std::uint8_t buf[64];
  encode_section_header(h, buf);
  EXPECT_EQ(std::memcmp(buf, "FNWX\x01\x00\x01\x00\x04\x00\x00\x00\x02\x03\x00\x00", 16), 0);
  EXPECT_EQ(buf[16], 0x08);  // little-endian record count
  for (int i = 56; i < 64; ++i) EXPECT_EQ(buf[i], 0);
  auto r = parse_section_header(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, h);
}

TEST(SectionHeader, RejectsInTestOrder) {
  struct Case {
    int at;
    std::uint8_t value;
    std::string error;
  };
  const Case cases[] = {
      {0, 'X', "Fenwix footer magic mismatch: expected FNWX, got [88, 78, 87, 88]"},
      {4, 2, "unsupported format version: 2"},
      {12, 3, "invalid argument: invalid precision byte: 3 (valid: 0=F32, 1=F16, 2=I8; 3 reserved)"},
      {13, 4,
       "invalid argument: invalid distance metric byte: 4 (valid: 0=Cosine, 1=Euclidean, "
       "2=DotProduct, 3=NormalizedCosine)"},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[64];
    SectionHeader h;
    h.dim = 8;
    encode_section_header(h, buf);
    buf[c.at] = c.value;
    // A later field is broken too: the earlier test must win.
    if (c.at < 13) buf[13] = 9;
    auto r = parse_section_header(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Kind and reserved bytes are not tested.
  std::uint8_t buf[64];
  encode_section_header(SectionHeader{}, buf);
  buf[6] = 7;
  buf[14] = 0xFF;
  buf[60] = 0xFF;
  auto r = parse_section_header(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 7);
  // Short input is refused without reading past it.
  EXPECT_FALSE(parse_section_header(std::span<const std::uint8_t>(buf, 63)));
}

TEST(SectionTrailer, RoundTripAndMagic) {
  std::uint8_t buf[24];
  encode_section_trailer({1234, 5678, 1, kKindIvfPq}, buf);
  SectionTrailer t;
  std::array<std::uint8_t, 4> found{};
  ASSERT_TRUE(parse_section_trailer(buf, &t, &found));
  EXPECT_EQ(t.section_offset, 1234u);
  EXPECT_EQ(t.section_len, 5678u);
  EXPECT_EQ(t.kind, kKindIvfPq);
  EXPECT_EQ(std::memcmp(buf + 16, "\x01\x00\x01\x00" "FNWX", 8), 0);
  buf[23] = 'Y';
  EXPECT_FALSE(parse_section_trailer(buf, &t, &found));
  EXPECT_EQ(found[3], 'Y');
}

TEST(FtsHeader, Bytes) {
  std::uint8_t buf[16];
  encode_fts_header(0x1122, buf);
  EXPECT_EQ(std::memcmp(buf, "FFTS\x01\x00\x00\x00\x22\x11\x00\x00\x00\x00\x00\x00", 16), 0);
}

TEST(OffsetText, ParseRules) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
    OffsetParseError error;
  };
  const Case cases[] = {
      {"0", 0, {}},
      {"123", 123, {}},
      {"+123", 123, {}},
      {"18446744073709551615", UINT64_MAX, {}},
      {"", std::nullopt, OffsetParseError::Empty},
      {"+", std::nullopt, OffsetParseError::InvalidDigit},
      {"-1", std::nullopt, OffsetParseError::InvalidDigit},
      {"12a", std::nullopt, OffsetParseError::InvalidDigit},
      {" 1", std::nullopt, OffsetParseError::InvalidDigit},
      {"++1", std::nullopt, OffsetParseError::InvalidDigit},
      {"18446744073709551616", std::nullopt, OffsetParseError::Overflow},
      {"99999999999999999999", std::nullopt, OffsetParseError::Overflow},
      {"99999999999999999999x", std::nullopt, OffsetParseError::InvalidDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_offset_text(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(offset_text(0), "0");
  EXPECT_EQ(offset_text(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(column_footer_offset_key("b"), "fenwix.b.footer_offset");
}

}  // namespace
}  // namespace fenwix::file
