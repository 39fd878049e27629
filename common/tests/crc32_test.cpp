#include "common/crc32.h"

#include <zlib.h>

#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t zlib_of(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(::crc32(0L, b.data(), static_cast<uInt>(b.size())));
}

TEST(Crc32, KnownValues) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 0},
      {"a", 0xe8b7be43},
      {"123456789", 0xcbf43926},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(crc32(bytes_of(text)), want) << text;
}

// Every length around the folding block sizes, at every alignment, as
// zlib computes it; and split anywhere, the parts chain to the same value.
TEST(Crc32, MatchesZlibAtEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> buf(4096 + 16);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (std::size_t align = 0; align < 16; ++align)
    for (std::size_t len = 0; len <= 600; ++len) {
      const std::span<const std::uint8_t> s(buf.data() + align, len);
      ASSERT_EQ(crc32(s), zlib_of(s)) << "align " << align << " len " << len;
    }
  const std::span<const std::uint8_t> all(buf.data() + 3, 4096);
  const std::uint32_t whole = zlib_of(all);
  ASSERT_EQ(crc32(all), whole);
  for (std::size_t cut = 0; cut <= all.size(); cut += 7)
    ASSERT_EQ(crc32(crc32(all.first(cut)), all.subspan(cut)), whole) << "cut " << cut;
}

TEST(Crc32, LargeBufferAndSingleBitChanges) {
  std::mt19937 rng(12);
  std::vector<std::uint8_t> buf((1 << 20) + 13);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::uint32_t base = crc32(buf);
  EXPECT_EQ(base, zlib_of(buf));
  for (std::size_t at : {std::size_t{0}, std::size_t{17}, buf.size() / 2, buf.size() - 1}) {
    buf[at] ^= 0x10;
    EXPECT_NE(crc32(buf), base) << at;
    EXPECT_EQ(crc32(buf), zlib_of(buf)) << at;
    buf[at] ^= 0x10;
  }
}

}  // namespace
}  // namespace common
