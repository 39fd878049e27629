#include "fenwix/core/field_stats.h"

#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace fenwix::core {
namespace {

TEST(FieldStats, MapIsWrittenInNumericOrderWithoutAbsentBounds) {
  FieldStatsMap map;
  map[10] = FieldStats{5, 0, 4294967296LL * 3, std::nullopt, common::base64_encode("z")};
  map[2] = FieldStats{0, 0, 0, common::base64_encode("ab"), common::base64_encode("abc")};
  map[-1] = FieldStats{-1, 9223372036854775807LL, -9223372036854775807LL - 1, {}, {}};
  const std::string text = write_field_stats_map_json(map);
  EXPECT_EQ(text,
            "{\"-1\":{\"value_count\":-1,\"null_count\":9223372036854775807,\"column_size\":"
            "-9223372036854775808},\"2\":{\"value_count\":0,\"null_count\":0,\"column_size\":0,"
            "\"lower_bound_b64\":\"YWI=\",\"upper_bound_b64\":\"YWJj\"},\"10\":{\"value_count\":5,"
            "\"null_count\":0,\"column_size\":12884901888,\"upper_bound_b64\":\"eg==\"}}");
  EXPECT_EQ(read_field_stats_map_json(text).value(), map);
  EXPECT_EQ(write_field_stats_map_json({}), "{}");
  EXPECT_EQ(read_field_stats_map_json(" {} ").value(), FieldStatsMap{});
  EXPECT_EQ(write_opt_field_stats_map_json(std::nullopt), std::nullopt);
}

TEST(FieldStats, ReaderFollowsTheRecordRules) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // rewritten map, or the error text
  };
  const Case cases[] = {
      {"{\"1\":{\"column_size\":3,\"null_count\":2,\"value_count\":1,\"lower_bound_b64\":null,"
       "\"upper_bound_b64\":null,\"other\":[1]}}",
       "{\"1\":{\"value_count\":1,\"null_count\":2,\"column_size\":3}}"},
      {"{\"1\":[1,2,3,null,\"AA==\"]}",
       "{\"1\":{\"value_count\":1,\"null_count\":2,\"column_size\":3,\"upper_bound_b64\":\"AA==\"}}"},
      {"{\"1\":[1,2]}", "invalid length 2, expected struct FieldStats with 5 elements at line 1 column 11"},
      {"{\"1\":{\"value_count\":1,\"null_count\":2}}", "missing field `column_size` at line 1 column 38"},
      {"{\"1\":{\"value_count\":1,\"value_count\":1}}", "duplicate field `value_count` at line 1 column 37"},
      {"{\"1\":{\"value_count\":9223372036854775808,\"null_count\":2,\"column_size\":3}}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
      {"{\"1\":{\"value_count\":1,\"null_count\":2,\"column_size\":3,\"lower_bound_b64\":5}}",
       "invalid type: integer `5`, expected a string at line 1 column 73"},
      {"{\"01\":[1,2,3]}", "invalid field id `01` at line 1 column 7"},
      {"{\"2147483648\":[1,2,3]}", "invalid field id `2147483648` at line 1 column 15"},
      {"{\"+1\":[1,2,3]}", "invalid field id `+1` at line 1 column 7"},
      {"{\"1\":[1,2,3],\"1\":[1,2,3]}", "duplicate field id `1` at line 1 column 18"},
      {"{\"1\":5}", "invalid type: integer `5`, expected struct FieldStats at line 1 column 7"},
      {"[]", "invalid type: sequence, expected a map of field ids to FieldStats at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto m = read_field_stats_map_json(c.input);
    EXPECT_EQ(m ? write_field_stats_map_json(*m) : m.error().to_string(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace fenwix::core
