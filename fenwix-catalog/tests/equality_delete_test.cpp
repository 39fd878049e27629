#include "fenwix/catalog/equality_delete.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fenwix::catalog {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Result<Pairs> round_trip(std::string_view column, std::string_view type,
                         std::vector<std::string> values, bool avro = false) {
  FX_ASSIGN_OR_RETURN(auto bytes, avro ? write_equality_delete_avro(column, 3, type, values)
                                       : write_equality_delete_file(column, 3, type, values));
  return read_equality_delete_file(bytes);
}

TEST(EqualityDelete, ValuesParseAndRender) {
  struct Case {
    const char* type;
    std::vector<std::string> in;
    std::vector<std::string> out;  // empty with fails=true: the write fails
    bool fails = false;
  } cases[] = {
      {"integer", {"7", "+8", "-9"}, {"7", "8", "-9"}},
      {"int", {"2147483648"}, {}, true},
      {"int", {"x"}, {}, true},
      {"int", {" 1"}, {}, true},
      {"long", {"2147483648", "-9223372036854775808"}, {"2147483648", "-9223372036854775808"}},
      {"string", {"x", "x"}, {"x", "x"}},
      {"double", {"1e3", "NaN", "-Infinity", "INF", "1.50", "0.0000001", "-0", "1e21", ".5", "5."},
       {"1000", "NaN", "-inf", "inf", "1.5", "0.0000001", "-0", "1000000000000000000000", "0.5", "5"}},
      {"double", {"1e400"}, {}, true},
      {"double", {"1e"}, {}, true},
      {"double", {"0x10"}, {}, true},
      {"float", {"0.1", "16777217", "3.4028235e38"},
       {"0.1", "16777216", "340282350000000000000000000000000000000"}},
      {"boolean", {"true"}, {"true"}},
      {"date", {"2024-01-01"}, {"2024-01-01"}},
      {"uuid", {"a-b"}, {"a-b"}},
      {"long", {}, {}},
  };
  // Parquet (what is written now) and Avro (written before, still read).
  for (bool avro : {false, true})
    for (const auto& c : cases) {
      auto r = round_trip("col_1", c.type, c.in, avro);
      if (c.fails) {
        EXPECT_FALSE(r) << c.type << " " << c.in[0];
        if (!r) {
          EXPECT_TRUE(r.error().to_string().starts_with(avro ? "catalog error: avro: value"
                                                             : "catalog error: equality delete: value"))
              << r.error().to_string();
        }
        continue;
      }
      ASSERT_TRUE(r) << c.type << ": " << r.error().to_string();
      Pairs expect;
      for (const auto& v : c.out) expect.emplace_back("col_1", v);
      EXPECT_EQ(*r, expect) << c.type << (avro ? " avro" : " parquet");
    }
}

TEST(EqualityDelete, DamagedParquetIsAnError) {
  auto bytes = *write_equality_delete_file("c", 1, "long", std::vector<std::string>{"1", "2"});
  for (std::size_t cut : {std::size_t{4}, bytes.size() / 2, bytes.size() - 1}) {
    Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(read_equality_delete_file(part)) << cut;
  }
  Bytes flipped = bytes;
  for (std::size_t i = 4; i + 8 < flipped.size(); i += 7) flipped[i] ^= 0x5A;
  (void)read_equality_delete_file(flipped);  // any answer but a crash
}

TEST(EqualityDelete, ColumnNamesCannotReshapeTheSchema) {
  // An invalid Avro name is made valid (the field id stays) and reads back as itself.
  for (const char* name : {"my-col", "a\",\"type\":\"int", "1st", "é"}) {
    auto r = round_trip(name, "string", {"v"}, true);
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_EQ(*r, (Pairs{{name, "v"}}));
  }
  auto bytes = write_equality_delete_avro("a\",\"type\":\"int", 9, "long", std::vector<std::string>{"1"});
  auto c = read_avro_container(*bytes);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->schema_text,
            R"({"type":"record","name":"eq_delete_entry","fields":[{"name":"a_x22_x2C_x22type_x22_x3A_x22int","type":"long","field-id":9}]})");
  EXPECT_EQ(c->metadata.size(), 2u);
}

TEST(EqualityDelete, SyncMarkerDrawnPerFile) {
  std::vector<std::string> v{"1"};
  auto a = *write_equality_delete_avro("c", 1, "long", v);
  auto b = *write_equality_delete_avro("c", 1, "long", v);
  EXPECT_NE(Bytes(a.end() - 16, a.end()), Bytes(b.end() - 16, b.end()));
}

TEST(EqualityDelete, RendersBytesAsText) {
  // A bytes field of a foreign file: invalid UTF-8 becomes U+FFFD.
  Bytes rec;
  avro_write_string(std::string("ok\xff\xc3", 4), rec);
  std::vector<Bytes> records{rec};
  auto file = write_avro_container(R"({"type":"record","name":"r","fields":[{"name":"b","type":"bytes"}]})",
                                   {}, records);
  auto r = read_equality_delete_file(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Pairs{{"b", "ok\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  EXPECT_EQ(render_equality_double(2.0), "2");
  EXPECT_EQ(render_equality_float(1.5f), "1.5");
}

}  // namespace
}  // namespace fenwix::catalog
