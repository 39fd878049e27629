// The full-text blob: round trip, and every damaged form refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "fenwix/fts/blob.h"
#include "sorvane/directory/footer.h"

namespace fenwix::fts {
namespace {

// A segment file as the engine writes it: body, then its footer.
std::vector<std::uint8_t> with_footer(std::vector<std::uint8_t> body) {
  sorvane::Footer f{sorvane::kLibraryVersion,
                    static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size())))};
  const std::string json = f.to_json();
  body.insert(body.end(), json.begin(), json.end());
  for (std::uint32_t v : {static_cast<std::uint32_t>(json.size()), sorvane::kFooterMagic})
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return body;
}

const std::string kSeg = "0123456789abcdef0123456789abcdef";

std::vector<PackedFile> sample() {
  return {{kSeg + ".term", with_footer({1, 2, 3})},
          {"meta.json", {'{', '}'}},
          {kSeg + ".idx", with_footer(std::vector<std::uint8_t>(5000, 7))},
          {kSeg + ".7.del", with_footer({0xff})}};
}

std::vector<std::uint8_t> bytes_of(const parquet::Bytes& b) { return {b->data(), b->data() + b->size()}; }

TEST(FtsBlob, RoundTripSortsByName) {
  auto blob = pack_fts_blob(sample());
  ASSERT_TRUE(blob) << blob.error().to_string();
  const auto raw = bytes_of(*blob);
  ASSERT_EQ(std::string(raw.begin(), raw.begin() + 4), "FFTS");
  EXPECT_EQ(raw[4], 1);
  auto files = unpack_fts_blob(raw);
  ASSERT_TRUE(files) << files.error().to_string();
  auto want = sample();
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.name < b.name; });
  EXPECT_EQ(*files, want);
  // The views name the same files inside the one buffer they keep alive.
  auto views = unpack_fts_blob_views(raw);
  ASSERT_TRUE(views) << views.error().to_string();
  ASSERT_EQ(views->files.size(), want.size());
  const std::uint8_t* begin = views->buffer.get();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& v = views->files[i];
    EXPECT_EQ(v.name, want[i].name);
    EXPECT_TRUE(std::ranges::equal(v.bytes, want[i].bytes)) << v.name;
    EXPECT_TRUE(v.bytes.data() >= begin && v.bytes.data() + v.bytes.size() <= begin + views->buffer_size) << v.name;
  }
}

TEST(FtsBlob, Names) {
  for (const char* ok : {"meta.json", "0123456789abcdef0123456789abcdef.store", "0123456789abcdef0123456789abcdef.12.del",
                         "0123456789abcdef0123456789abcdef.store.temp"})
    EXPECT_TRUE(is_packable_name(ok)) << ok;
  for (const char* no : {".sorvane-writer.lock", ".managed.json", "../x", "0123456789ABCDEF0123456789abcdef.idx",
                         "0123456789abcdef0123456789abcdef.exe", "0123456789abcdef0123456789abcdef..del",
                         "0123456789abcdef0123456789abcdef/x.idx", "meta.json.bak", ""})
    EXPECT_FALSE(is_packable_name(no)) << no;
  EXPECT_FALSE(pack_fts_blob({{".sorvane-writer.lock", {}}}));
  EXPECT_FALSE(pack_fts_blob({{"meta.json", {}}, {"meta.json", {}}}));
}

TEST(FtsBlob, DamageIsRefused) {
  const auto raw = bytes_of(*pack_fts_blob(sample()));
  // Every proper prefix.
  for (std::size_t n = 0; n < raw.size(); ++n)
    EXPECT_FALSE(unpack_fts_blob(std::span(raw.data(), n))) << "prefix " << n;
  // Random byte flips: an error, or (a flip in a frame-header bit zstd does
  // not need) exactly the files packed; the checksum covers the content.
  auto want = *unpack_fts_blob(raw);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    auto copy = raw;
    copy[rng() % copy.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto got = unpack_fts_blob(copy);
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
  // A wrong CRC inside an otherwise sound pack.
  auto files = sample();
  files[0].bytes[0] ^= 1;
  auto bad_crc = pack_fts_blob(files);
  ASSERT_TRUE(bad_crc);
  auto refused = unpack_fts_blob(bytes_of(*bad_crc));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("fails its checksum"), std::string::npos);
  // A file without a footer.
  auto unfooted = pack_fts_blob({{kSeg + ".pos", {1, 2, 3}}});
  ASSERT_TRUE(unfooted);
  EXPECT_FALSE(unpack_fts_blob(bytes_of(*unfooted)));
}

TEST(FtsBlob, SizeClaimsAreCapped) {
  // A frame that says it holds far more than 256 times the blob: refused
  // before anything is allocated.
  std::vector<std::uint8_t> huge(1u << 20, 0);
  PackedFile big{kSeg + ".store", with_footer(huge)};
  const auto raw = bytes_of(*pack_fts_blob({big}));
  ASSERT_LT(raw.size() * 256, huge.size());
  auto refused = unpack_fts_blob(raw);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("allowed"), std::string::npos);
}

}  // namespace
}  // namespace fenwix::fts
