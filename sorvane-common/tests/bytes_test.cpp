// OwnedBytes, FileSlice, the debug quoting rule, ByteCount and dates.
#include <gtest/gtest.h>

#include <numeric>

#include "common/panic.h"
#include "sorvane/common/byte_count.h"
#include "sorvane/common/datetime.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/common/file_slice.h"

using namespace sorvane;

namespace {

std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(OwnedBytes, TextFormListsAtMostTenBytes) {
  EXPECT_EQ(OwnedBytes(std::vector<uint8_t>{104, 105}).debug(), "OwnedBytes([104, 105], len=2)");
  EXPECT_EQ(OwnedBytes().debug(), "OwnedBytes([], len=0)");
  EXPECT_EQ(OwnedBytes(iota_bytes(9)).debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8], len=9)");
  EXPECT_EQ(OwnedBytes(iota_bytes(10)).debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10)");
  EXPECT_EQ(OwnedBytes(iota_bytes(11)).debug(), "OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=11)");
}

TEST(OwnedBytes, SlicesShareTheOwnerAndOutliveTheOriginal) {
  OwnedBytes part;
  {
    OwnedBytes all(iota_bytes(16));
    auto [front, back] = all.split(6);
    EXPECT_EQ(front.len(), 6u);
    EXPECT_EQ(back[0], 6);
    EXPECT_EQ(back.data(), all.data() + 6);  // no copy
    part = back.slice(2, 4);
    EXPECT_THROW(all.split(17), common::Panic);
    EXPECT_THROW(all.slice(3, 2), common::Panic);
    EXPECT_FALSE(all.try_slice(10, 17).has_value());
    EXPECT_EQ(all.try_slice(10, 16)->len(), 6u);
  }
  ASSERT_EQ(part.len(), 2u);
  EXPECT_EQ(part[0], 8);
  EXPECT_EQ(part[1], 9);
}

TEST(OwnedBytes, LittleEndianFromFrontAndBack) {
  OwnedBytes b(std::vector<uint8_t>{1, 0, 2, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 0xAA, 0xBB});
  EXPECT_EQ(b.read_u16(), 1u);
  EXPECT_EQ(b.read_u32(), 2u);
  EXPECT_EQ(b.read_u16_back(), 0xBBAAu);
  EXPECT_EQ(b.read_u64(), 0x0203040506070809ull);
  EXPECT_TRUE(b.is_empty());
  EXPECT_THROW(b.read_u8(), common::Panic);
  OwnedBytes c(std::vector<uint8_t>{7, 1, 2, 3, 4, 5, 6, 7, 8, 0xEF, 0xBE, 0xAD, 0xDE});
  EXPECT_EQ(c.read_u32_back(), 0xDEADBEEFu);
  EXPECT_EQ(c.read_u64_back(), 0x0807060504030201ull);
  EXPECT_EQ(c.read_u8(), 7u);
  EXPECT_THROW(c.read_u16_back(), common::Panic);
}

TEST(FileSlice, RangesAreRelativeAndChecked) {
  FileSlice f(iota_bytes(10));
  EXPECT_EQ(f.debug(), "FileSlice(OwnedBytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], len=10), 0..10)");
  FileSlice mid = f.slice(2, 8);
  EXPECT_EQ(mid.debug().substr(mid.debug().size() - 6), " 2..8)");
  EXPECT_TRUE(f.slice(2, 2).is_empty());
  EXPECT_EQ((*mid.slice_from(1).read_bytes())[0], 3);
  EXPECT_EQ((*mid.slice_from_end(2).read_bytes())[0], 6);
  auto [a, b] = mid.split(4);
  EXPECT_EQ(a.len(), 4u);
  EXPECT_EQ(b.start(), 6u);

  // A range past the end of the slice is an error value, never a read
  // outside it.
  auto r = f.read_bytes_slice(8, 11);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "end of requested range exceeds the fileslice length (11 > 10)");
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData);
  EXPECT_FALSE(mid.read_bytes_slice(0, 7).has_value());
  EXPECT_FALSE(mid.try_slice(3, 7).has_value());
  EXPECT_FALSE(mid.read_bytes_slice_async(0, 7).get().has_value());
  EXPECT_EQ((*mid.read_bytes_slice_async(5, 6).get())[0], 7);

  // In-process misuse stays a panic.
  EXPECT_THROW(f.slice(3, 2), common::Panic);
  EXPECT_THROW(f.slice(0, 11), common::Panic);
  EXPECT_THROW(f.slice(11, 11), common::Panic);

  // Reads of an in-memory file are views, not copies.
  OwnedBytes all(iota_bytes(4));
  FileSlice g(all);
  EXPECT_EQ(g.read_bytes_slice(1, 3)->data(), all.data() + 1);
  EXPECT_TRUE(FileSlice::empty().is_empty());
  EXPECT_TRUE(FileSlice::empty().read_bytes()->is_empty());
}

TEST(DebugQuote, EscapesControlsAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"meta.json", "\"meta.json\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tn\nr\rz\0", 8), "\"t\\tn\\nr\\rz\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff" "a\xc3", "\"\\xFFa\\xC3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  EXPECT_EQ(IoError(IoErrorKind::InvalidData, "a\"b").debug(),
            "Custom { kind: InvalidData, error: \"a\\\"b\" }");
}

TEST(ByteCount, DecimalUnitsWithTwoDecimals) {
  struct Case {
    uint64_t v;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},         {999, "999 B"},
      {1000, "1.00 KB"},    {1500, "1.50 KB"},      {999999, "1000.00 KB"},
      {1000000, "1.00 MB"}, {2500000000, "2.50 GB"}, {1000000000000, "1.00 TB"},
      {1000000000000000, "1.00 PB"}, {UINT64_MAX, "18446.74 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount{c.v}.to_string(), c.text) << c.v;
}

int64_t wrap_secs(int64_t s) {
  return static_cast<int64_t>(static_cast<uint64_t>(s) * 1000000000u);
}

TEST(DateTime, ToUnixNanos) {
  struct Case {
    int32_t year;
    uint32_t doy, h, m, s, ns;
    int32_t oh, om, os;
    int64_t want;
  } cases[] = {
      {1970, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {2000, 1, 0, 0, 0, 0, 0, 0, 0, 946684800000000000},
      {2000, 1, 1, 0, 0, 0, 1, 0, 0, 946684800000000000},
      {1969, 365, 23, 59, 59, 999999999, 0, 0, 0, -1},
      {2024, 60, 0, 0, 0, 0, 0, 0, 0, 1709164800000000000},  // 29 February 2024
      {1970, 1, 0, 0, 0, 5, 0, -30, 0, 1800000000005},        // 00:00 at -00:30
      {1900, 1, 0, 0, 0, 0, 0, 0, 0, -2208988800LL * 1000000000},
      // Outside the nanosecond range the result wraps (years 1 and 0, a leap year).
      {1, 1, 0, 0, 0, 0, 0, 0, 0, wrap_secs(-62135596800LL)},
      {0, 1, 0, 0, 0, 0, 0, 0, 0, wrap_secs(-62167219200LL)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(datetime_to_unix_nanos(c.year, c.doy, c.h, c.m, c.s, c.ns, c.oh, c.om, c.os), c.want)
        << c.year << "-" << c.doy;
  }
}

}  // namespace
