// The file footer: exact bytes, the CRC, and every way a trailer can be
// damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include "sorvane/directory/footer.h"
#include "sorvane/directory/ram_directory.h"

using namespace sorvane;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes write_with_footer(std::string_view body) {
  RamDirectory d;
  auto w = d.open_write("f");
  FooterWriter fw(std::move(*w).into_inner());
  EXPECT_TRUE(fw.write_all({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
  EXPECT_TRUE(fw.terminate());
  return *d.atomic_read("f");
}

Bytes trailer(std::string_view json, uint32_t len, uint32_t magic = 1337);
// A whole file of just this footer JSON and a correct trailer.
Bytes footer_only(std::string_view json) { return trailer(json, static_cast<uint32_t>(json.size())); }

Bytes trailer(std::string_view json, uint32_t len, uint32_t magic) {
  Bytes b(json.begin(), json.end());
  append_u32_le(b, len);
  append_u32_le(b, magic);
  return b;
}

std::string footer_json(uint32_t major, uint32_t minor, uint32_t format, uint32_t crc) {
  return Footer{{major, minor, 0, format}, crc}.to_json();
}

TEST(Footer, EmptyBodyIsExactlyEightyFourBytes) {
  const std::string json = R"({"version":{"major":1,"minor":4,"patch":2,"index_format_version":6},"crc":0})";
  ASSERT_EQ(json.size(), 76u);
  Bytes want(json.begin(), json.end());
  for (uint8_t b : {0x4C, 0x00, 0x00, 0x00, 0x39, 0x05, 0x00, 0x00}) want.push_back(b);
  Bytes file = write_with_footer("");
  EXPECT_EQ(file, want);
  auto split = split_footer(FileSlice(file));
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->second.is_empty());
  EXPECT_EQ(split->first.version, kLibraryVersion);
}

TEST(Footer, CrcIsZlibsOverTheBodyFedIncrementally) {
  RamDirectory d;
  auto w = d.open_write("f");
  FooterWriter fw(std::move(*w).into_inner());
  for (std::string_view part : {"1234", "", "56789"}) {
    ASSERT_TRUE(fw.write_all({reinterpret_cast<const uint8_t*>(part.data()), part.size()}));
  }
  ASSERT_TRUE(fw.terminate());
  auto split = split_footer(*d.open_read("f"));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first.crc, 0xCBF43926u);  // the standard check value of "123456789"
  EXPECT_EQ(split->second.read_bytes()->as_string_view(), "123456789");
}

TEST(Footer, DamagedTrailers) {
  const std::string good = footer_json(1, 4, 6, 7);
  auto message = [](const Bytes& file) {
    auto r = split_footer(FileSlice(file));
    return r ? std::string("ok") : r.error().message;
  };
  const std::string magic =
      "Footer magic byte mismatch. File corrupted or index was created using an old sorvane version "
      "which is not supported anymore. Please use sorvane 1.0 or above to recreate the index.";
  struct Case {
    Bytes file;
    std::string message;
  } cases[] = {
      {{}, "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {{1, 2, 3}, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {{0x39, 0x05, 0, 0}, "File corrupted. The file is smaller than 8 bytes (len=4)."},
      {{0, 0, 0, 0x39, 0x05, 0, 0}, "File corrupted. The file is smaller than 8 bytes (len=7)."},
      {trailer(good, static_cast<uint32_t>(good.size()), 1338), magic},
      {Bytes(50, 0), magic},
      {trailer("", 50001), "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, "
                           "or the index was created with a different & old version of sorvane."},
      {trailer("", 50000), "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {[] { Bytes b(42, ' '); append_u32_le(b, 100); append_u32_le(b, 1337); return b; }(),
       "File corrupted. The file is smaller than it's footer bytes (len=108)."},
      {footer_only("{}"), "missing field `version` at line 1 column 3"},
      {footer_only("["), "EOF while parsing a list at line 1 column 2"},
      {footer_only("[{\"major\":1,\"minor\":4,\"patch\":2,\"index_format_version\":6}]"),
       "invalid length 1, expected struct Footer with 2 elements at line 1 column 59"},
      {footer_only(R"({"crc":1,"crc":2})"), "duplicate field `crc` at line 1 column 16"},
      {footer_only(R"({"version":{"major":1,"minor":4,"patch":2},"crc":0})"),
       "missing field `index_format_version` at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.file), c.message);

  // A footer length of exactly 50000 is accepted when the file holds it.
  std::string padded = good + std::string(50000 - good.size(), ' ');
  EXPECT_EQ(message(trailer(padded, 50000)), "ok");
  // Both forms, unknown members skipped, members in any order.
  EXPECT_EQ(message(footer_only(R"({"crc":5,"x":[1],"version":[1,4,2,6]})")), "ok");
  EXPECT_EQ(message(footer_only(R"([{"major":1,"minor":4,"patch":2,"index_format_version":6},3])")), "ok");
}

TEST(Footer, VersionCheck) {
  for (uint32_t format : {4u, 5u, 6u}) {
    EXPECT_TRUE(check_footer_version(Footer{{1, 0, 0, format}, 0}).has_value()) << format;
  }
  for (uint32_t format : {3u, 7u}) {
    auto r = check_footer_version(Footer{{1, 1, 0, format}, 0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().index_version.index_format_version, format);
    EXPECT_EQ(r.error().library_version, kLibraryVersion);
  }
  EXPECT_EQ(check_footer_version(Footer{{1, 1, 0, 3}, 0}).error().to_string(),
            "Library version: 6, index version: 3. Change sorvane to a version compatible with index "
            "format 3 (e.g. 1.1.x) and rebuild your project.");
}

TEST(Footer, WrongCrcIsReadWithoutComplaint) {
  Bytes file = write_with_footer("body");
  std::string bad = footer_json(1, 4, 6, 12345);
  Bytes forged = {'b', 'o', 'd', 'y'};
  Bytes t = trailer(bad, static_cast<uint32_t>(bad.size()));
  forged.insert(forged.end(), t.begin(), t.end());
  auto split = split_footer(FileSlice(forged));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first.crc, 12345u);
  EXPECT_EQ(split->second.len(), 4u);
}

TEST(Footer, EveryProperPrefixFails) {
  Bytes file = write_with_footer("some body bytes");
  for (size_t n = 0; n < file.size(); ++n) {
    EXPECT_FALSE(split_footer(FileSlice(Bytes(file.begin(), file.begin() + n))).has_value()) << n;
  }
  EXPECT_TRUE(split_footer(FileSlice(file)).has_value());
}

}  // namespace
