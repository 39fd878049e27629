#include "fenwix/catalog/avro.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenwix::catalog {
namespace {

std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

TEST(AvroEncoding, ZigzagVarints) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  } cases[] = {{0, "00"},     {1, "02"},     {-1, "01"},       {2, "04"},       {4, "08"},
               {7, "0E"},     {10, "14"},    {11, "16"},       {63, "7E"},      {64, "80 01"},
               {-65, "81 01"}, {1690, "B4 1A"}, {3425, "C2 35"},
               {INT64_MAX, "FE FF FF FF FF FF FF FF FF 01"},
               {INT64_MIN, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& c : cases) {
    Bytes out;
    avro_write_long(c.value, out);
    EXPECT_EQ(hex(out), c.bytes) << c.value;
  }
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(AvroContainer, HeaderOnlyLayout) {
  auto file = write_avro_container("\"int\"", {}, {});
  // magic, 2 entries, avro.schema, avro.codec=null, end of map, sync marker.
  std::string expect =
      "4F 62 6A 01 04 16 61 76 72 6F 2E 73 63 68 65 6D 61 0A 22 69 6E 74 22 14 61 76 72 6F 2E 63 "
      "6F 64 65 63 08 6E 75 6C 6C 00 DE AD BE EF CA FE BA BE DE AD BE EF CA FE BA BE";
  EXPECT_EQ(hex(file), expect);
}

TEST(AvroContainer, PairsRecordsAndBlock) {
  std::vector<AvroMetaPair> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back({fmt::format("k{}", i), i == 0 ? Bytes{} : bytes_of("v")});
  Bytes r1{0x02}, r2{}, r3{0x04, 0x06};
  std::vector<Bytes> records{r1, r2, r3};
  auto file = write_avro_container("\"int\"", pairs, records);
  EXPECT_EQ(file[4], 0x0E);  // 7 metadata entries
  // First caller pair with an empty value: key "k0" then the single byte 00.
  std::string h = hex(file);
  EXPECT_NE(h.find("04 6B 30 00 04 6B 31 02 76"), std::string::npos);
  // Block: 3 objects (a zero-length one included), 3 bytes, then the sync marker again.
  std::string tail = "06 06 02 04 06 DE AD BE EF CA FE BA BE DE AD BE EF CA FE BA BE";
  EXPECT_EQ(h.substr(h.size() - tail.size()), tail);
}

TEST(AvroContainer, SchemaLengthPrefixes) {
  for (auto [len, prefix] : {std::pair{3425, "C2 35"}, std::pair{1690, "B4 1A"}}) {
    std::string schema = "\"" + std::string(static_cast<std::size_t>(len) - 2, 'a') + "\"";
    auto file = write_avro_container(schema, {}, {});
    // magic (4), count (1), "avro.schema" (12), then the value's length.
    EXPECT_EQ(hex(Bytes(file.begin() + 17, file.begin() + 19)), prefix);
  }
}

TEST(AvroReader, ReadsBackEveryType) {
  const char* schema = R"({"type":"record","name":"r","namespace":"n","fields":[
    {"name":"b","type":"boolean"},{"name":"i","type":"int"},{"name":"l","type":"long"},
    {"name":"f","type":"float"},{"name":"d","type":"double"},{"name":"s","type":"string"},
    {"name":"y","type":"bytes"},{"name":"u","type":["null","long"]},
    {"name":"a","type":{"type":"array","items":"int"}},
    {"name":"m","type":{"type":"map","values":"string"}},
    {"name":"e","type":{"type":"enum","name":"E","symbols":["X","Y"]}},
    {"name":"x","type":{"type":"fixed","name":"F","size":2}},
    {"name":"again","type":"n.F"}]})";
  Bytes r;
  r.push_back(1);
  avro_write_long(-7, r);
  avro_write_long(1LL << 40, r);
  avro_write_float(1.5f, r);
  avro_write_double(-0.25, r);
  avro_write_string("hé", r);
  avro_write_string(std::string("\0\1", 2), r);
  r.push_back(0x02);
  avro_write_long(9, r);
  // array in two blocks, the second with a byte size (negative count)
  avro_write_long(1, r);
  avro_write_long(5, r);
  avro_write_long(-1, r);
  avro_write_long(1, r);
  avro_write_long(6, r);
  avro_write_long(0, r);
  avro_write_long(1, r);
  avro_write_string("k", r);
  avro_write_string("v", r);
  avro_write_long(0, r);
  avro_write_long(1, r);
  r.insert(r.end(), {'A', 'B', 'C', 'D'});
  std::vector<Bytes> records{r};
  auto file = write_avro_container(schema, {}, records);
  auto c = read_avro_container(file);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_EQ(c->records.size(), 1u);
  const auto& v = c->records[0];
  EXPECT_TRUE(v.field("b")->boolean);
  EXPECT_EQ(v.field("i")->integer, -7);
  EXPECT_EQ(v.field("l")->integer, 1LL << 40);
  EXPECT_EQ(v.field("f")->real, 1.5);
  EXPECT_EQ(v.field("d")->real, -0.25);
  EXPECT_EQ(v.field("s")->text, "hé");
  EXPECT_EQ(v.field("y")->text, std::string("\0\1", 2));
  EXPECT_EQ(v.field("u")->branch, 1u);
  EXPECT_EQ(v.field("u")->resolved().integer, 9);
  ASSERT_EQ(v.field("a")->children.size(), 2u);
  EXPECT_EQ(v.field("a")->children[1].integer, 6);
  EXPECT_EQ(v.field("m")->names[0], "k");
  EXPECT_EQ(v.field("e")->text, "Y");
  EXPECT_EQ(v.field("x")->text, "AB");
  EXPECT_EQ(v.field("again")->text, "CD");
  EXPECT_EQ(c->codec, "null");
}

TEST(AvroReader, RefusesMalformedInput) {
  std::vector<Bytes> one{Bytes{0x02}};
  auto good = write_avro_container("\"int\"", {}, one);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"bad magic", bytes_of("Obj\x02")});
  cases.push_back({"truncated header", Bytes(good.begin(), good.begin() + 20)});
  cases.push_back({"truncated block", Bytes(good.begin(), good.end() - 3)});
  {
    auto b = good;
    b[b.size() - 1] ^= 1;  // second sync marker differs
    cases.push_back({"sync mismatch", b});
  }
  {
    // Object count far beyond the data: must fail before allocating.
    auto b = Bytes(good.begin(), good.begin() + static_cast<long>(good.size() - 19));
    avro_write_long(INT64_MAX / 4, b);
    avro_write_long(1, b);
    b.push_back(0x02);
    b.insert(b.end(), std::begin(kManifestSyncMarker), std::end(kManifestSyncMarker));
    cases.push_back({"huge count", b});
  }
  cases.push_back({"bad schema", write_avro_container("{\"type\":\"nope\"}", {}, {})});
  cases.push_back({"invalid name",
                   write_avro_container(R"({"type":"record","name":"a-b","fields":[]})", {}, {})});
  {
    std::vector<AvroMetaPair> codec{{"avro.codec", bytes_of("snappy")}};
    // A second avro.codec entry after ours names an unsupported codec.
    cases.push_back({"unknown codec", write_avro_container("\"int\"", codec, {})});
  }
  for (const auto& c : cases) {
    auto r = read_avro_container(c.bytes);
    EXPECT_FALSE(r) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().to_string().starts_with("catalog error: avro")) << r.error().to_string();
    }
  }
  EXPECT_TRUE(read_avro_container(good));
}

TEST(AvroNames, MadeValidAndReversible) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain_name1", "plain_name1"}, {"my-col", "my_x2Dcol"}, {"1st", "_x31st"},
               {"a\"b", "a_x22b"},            {"max_x", "max_x5Fx"},    {"é", "_xC3_xA9"},
               {"", "_"}};
  for (const auto& c : cases) {
    auto made = make_avro_name(c.in);
    EXPECT_EQ(made, c.out);
    EXPECT_TRUE(is_valid_avro_name(made)) << made;
    if (*c.in) {
      EXPECT_EQ(decode_avro_name(made), c.in);
    }
  }
}

}  // namespace
}  // namespace fenwix::catalog
