#include "fenwix/core/partition.h"

#include <string>

#include <gtest/gtest.h>

namespace fenwix::core {
namespace {

TEST(PartitionTransform, TruncatesIntegersAndTexts) {
  struct Case {
    std::string_view column_type, transform, value, expected;
  };
  const Case cases[] = {
      // Integers round toward negative infinity.
      {"long", "truncate[10]", "123", "120"},
      {"long", "truncate[10]", "+42", "40"},
      {"long", "truncate[10]", "007", "0"},
      {"long", "truncate[5]", "-7", "-10"},
      {"long", "truncate[5]", "-10", "-10"},
      {"long", "truncate[5]", "007", "5"},
      {"integer", "truncate[+3]", "10", "9"},
      {"int", "truncate[2]", "ab9", "ab"},  // not an integer: text rule
      {"int", "truncate[2]", "-", "-"},
      {"int", "truncate[2]", "", ""},
      {"long", "truncate[2]", "1.5", "1."},
      {"long", "truncate[10]", " 12", " 12"},
      // Extremes: nothing overflows.
      {"long", "truncate[10]", "9223372036854775807", "9223372036854775800"},
      {"long", "truncate[1]", "-9223372036854775808", "-9223372036854775808"},
      {"long", "truncate[2]", "-9223372036854775808", "-9223372036854775808"},
      {"long", "truncate[3]", "-9223372036854775808", "-92"},  // -9223372036854775809 does not fit
      {"long", "truncate[3]", "9223372036854775808", "922"},  // not an i64: text rule
      {"long", "truncate[18446744073709551615]", "5", "0"},
      {"long", "truncate[18446744073709551615]", "-5", "-5"},  // -W does not fit: text rule
      {"long", "truncate[9223372036854775808]", "-9223372036854775808", "-9223372036854775808"},
      {"long", "truncate[0]", "-7", "-7"},                     // width 0: unchanged
      {"long", "truncate[0]", "+07", "7"},
      {"long", "truncate[0]", "x", ""},
      // Texts count Unicode scalar values.
      {"string", "truncate[3]", "a\xC3\xA9" "cde", "a\xC3\xA9" "c"},
      {"string", "truncate[3]", "ab", "ab"},
      {"string", "truncate[0]", "abc", ""},
      {"string", "truncate[1]", "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},
      {"Long", "truncate[2]", "123", "12"},   // other case: text rule
      {"bigint", "truncate[2]", "123", "12"},
      // Not a truncation: unchanged.
      {"long", "truncate[-3]", "123", "123"},
      {"long", "truncate[]", "123", "123"},
      {"long", "truncate[3", "123", "123"},
      {"long", "Truncate[3]", "123", "123"},
      {"long", "truncate[3 ]", "123", "123"},
      {"long", "truncate[+]", "123", "123"},
      {"long", "truncate[18446744073709551616]", "123", "123"},
      {"string", "identity", "abc", "abc"},
  };
  for (const auto& c : cases) {
    const PartitionDef def{"col", std::string(c.transform), std::string(c.column_type)};
    EXPECT_EQ(def.apply_transform(c.value), c.expected) << c.column_type << " " << c.transform << " " << c.value;
  }
}

TEST(PartitionTransform, OnlyComputableTransformsAreSupported) {
  struct Case {
    std::string_view transform, column_type;
    bool supported;
  };
  const Case cases[] = {
      {"identity", "string", true},     {"identity", "long", true},
      {"identity", "int", true},        {"truncate[4]", "string", true},
      {"truncate[+10]", "integer", true}, {"truncate[0]", "long", false},
      {"truncate[]", "string", false},  {"bucket[4]", "long", false},
      {"day", "date", false},           {"year", "timestamp", false},
      {"void", "string", false},        {"Identity", "string", false},
      {"identity", "date", false},      {"identity", "double", false},
  };
  for (const auto& c : cases) {
    const PartitionDef def{"c", std::string(c.transform), std::string(c.column_type)};
    const auto why = unsupported_partition_transform(def);
    EXPECT_EQ(!why, c.supported) << c.transform << " " << c.column_type;
    if (why) {
      EXPECT_NE(why->find(std::string(c.transform)), std::string::npos) << *why;
    }
  }
}

TEST(ModelNames, QualifiedNamesSplitBack) {
  EXPECT_EQ((EmbeddingModelInfo{"m", "3", {}, {}}).qualified_name(), "m@3");
  EXPECT_EQ((EmbeddingModelInfo{"m", {}, 4, Metric::Cosine}).qualified_name(), "m");
  EXPECT_EQ((EmbeddingModelInfo{"m", "", {}, {}}).qualified_name(), "m@");
  struct Case {
    std::string_view text, name;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"m@v@w", "m", "v@w"}, {"m@", "m", ""}, {"@v", "", "v"}, {"m", "m", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto m = split_model_qualified_name(c.text);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.version, c.version);
    EXPECT_FALSE(m.dim || m.metric);
    EXPECT_EQ(m.qualified_name(), c.text);
  }
}

}  // namespace
}  // namespace fenwix::core
