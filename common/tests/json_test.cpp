#include "common/json.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace common::json {
namespace {

// Reads one whole document and writes it back compactly; "ERR: <error>" on
// failure.
std::string roundtrip(std::string_view text) {
  auto v = parse(text);
  if (!v) return "ERR: " + v.error().to_string();
  return to_string(*v);
}

TEST(JsonReader, AcceptsAndRejectsDocuments) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // compact rewrite, or "ERR: <text>"
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"[1,-2,3.5,0,-0,1e2,1E-2]", "[1,-2,3.5,0,0,100.0,0.01]"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616.0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775808.0"},
      {"1e-400", "0.0"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"\"\\u00e9\\ud83d\\ude00\\/\"", "\"\xC3\xA9\xF0\x9F\x98\x80/\""},
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      // Errors, with the position where reading stopped.
      {"", "ERR: EOF while parsing a value at line 1 column 1"},
      {"[1,]", "ERR: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "ERR: trailing comma at line 1 column 8"},
      {"[1 2]", "ERR: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "ERR: expected `:` at line 1 column 6"},
      {"{1:2}", "ERR: key must be a string at line 1 column 2"},
      {"{\"a\":1", "ERR: EOF while parsing an object at line 1 column 7"},
      {"[\n  1,\n  nul]", "ERR: invalid literal at line 3 column 6"},
      {"tru", "ERR: EOF while parsing a value at line 1 column 4"},
      {"01", "ERR: trailing characters at line 1 column 2"},
      {"1.", "ERR: EOF while parsing a value at line 1 column 3"},
      {"-a", "ERR: invalid number at line 1 column 2"},
      {"+1", "ERR: expected value at line 1 column 1"},
      {"1e999", "ERR: number out of range at line 1 column 6"},
      {"NaN", "ERR: expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "ERR: expected value at line 1 column 1"},
      {"{} {}", "ERR: trailing characters at line 1 column 4"},
      {"// c\n1", "ERR: expected value at line 1 column 1"},
      {"\"a\nb\"", "ERR: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "ERR: invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "ERR: invalid \\u escape at line 1 column 6"},
      {"\"\\ud800\"", "ERR: lone surrogate in \\u escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "ERR: lone surrogate in \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "ERR: lone surrogate in \\u escape at line 1 column 2"},
      {"\"\xC0\xAF\"", "ERR: invalid UTF-8 in string at line 1 column 2"},       // overlong
      {"\"\xED\xA0\x80\"", "ERR: invalid UTF-8 in string at line 1 column 2"},   // surrogate
      {"\"\xF4\x90\x80\x80\"", "ERR: invalid UTF-8 in string at line 1 column 2"},  // > U+10FFFF
      {"\"\xE2\x82\"", "ERR: invalid UTF-8 in string at line 1 column 2"},       // truncated
      {"\"abc", "ERR: EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.input), c.expected) << c.input;
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReader, NestingBudgetHoldsEverywhereWithoutRecursion) {
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  auto too_deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(too_deep.error().column, kMaxDepth + 1);

  // Skipping a hostile value far deeper than any stack tolerates fails
  // cleanly at the budget; objects count as levels too.
  const std::string deep = "{\"k\":" + nested(100000) + "}";
  Reader r(deep);
  auto s = r.skip_value();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "recursion limit exceeded");
  EXPECT_EQ(s.error().column, 6 + kMaxDepth - 1);

  const std::string max_ok = nested(kMaxDepth);
  Reader ok(max_ok);
  EXPECT_TRUE(ok.skip_value().has_value());
  EXPECT_TRUE(ok.finish().has_value());
  EXPECT_EQ(ok.depth(), 0u);
}

TEST(JsonReader, AGivenBudgetIsCutAtTheLimit) {
  struct Case {
    std::size_t budget, levels;
    bool reads;
  };
  for (const Case& c : {Case{1, 1, true}, Case{1, 2, false}, Case{kMaxDepthLimit, kMaxDepthLimit, true},
                        Case{kMaxDepthLimit, kMaxDepthLimit + 1, false},
                        Case{1000, kMaxDepthLimit + 1, false}}) {
    const std::string text = nested(c.levels);
    Reader r(text, c.budget);
    EXPECT_EQ(r.read_value().has_value(), c.reads) << c.budget << " " << c.levels;
  }
}

TEST(JsonReader, IntegersAreCheckedAgainstTheExactRange) {
  struct Case {
    std::string_view input;
    int type;  // 0 u8, 1 u32, 2 u64, 3 i32, 4 i64
    std::string_view expected;
  };
  const Case cases[] = {
      {"255", 0, "255"},
      {"256", 0, "invalid value: integer `256`, expected u8"},
      {"-1", 0, "invalid value: integer `-1`, expected u8"},
      {"-0", 0, "0"},
      {"4294967295", 1, "4294967295"},
      {"4294967296", 1, "invalid value: integer `4294967296`, expected u32"},
      {"4.0", 1, "invalid type: floating point `4.0`, expected u32"},
      {"4e0", 1, "invalid type: floating point `4e0`, expected u32"},
      {"\"4\"", 1, "invalid type: string, expected u32"},
      {"null", 1, "invalid type: null, expected u32"},
      {"true", 1, "invalid type: boolean `true`, expected u32"},
      {"[4]", 1, "invalid type: sequence, expected u32"},
      {"18446744073709551615", 2, "18446744073709551615"},
      {"18446744073709551616", 2, "invalid value: integer `18446744073709551616`, expected u64"},
      {"-2147483648", 3, "-2147483648"},
      {"2147483648", 3, "invalid value: integer `2147483648`, expected i32"},
      {"-9223372036854775808", 4, "-9223372036854775808"},
      {"9223372036854775808", 4, "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    std::string got;
    auto render = [&](auto res) {
      got = res ? std::to_string(*res) : res.error().message;
    };
    switch (c.type) {
      case 0: render(r.read_u8()); break;
      case 1: render(r.read_u32()); break;
      case 2: render(r.read_u64()); break;
      case 3: render(r.read_i32()); break;
      case 4: render(r.read_i64()); break;
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(JsonReader, PullApiWalksMembersAndCapturesRawValues) {
  const std::string text = "{\"a\\u0062\": [1, {\"x\": null}],\n \"n\": -1.5, \"s\": \"q\\\"\"}";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  std::string_view key;
  ASSERT_TRUE(r.next_member(key).value());
  EXPECT_EQ(key, "ab");
  auto raw = r.capture_value();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "[1, {\"x\": null}]");
  ASSERT_TRUE(r.next_member(key).value());
  EXPECT_EQ(key, "n");
  auto num = r.read_number();
  ASSERT_TRUE(num);
  EXPECT_EQ(num->type, Number::Type::F64);
  EXPECT_EQ(num->d, -1.5);
  ASSERT_TRUE(r.next_member(key).value());
  EXPECT_EQ(r.read_string().value(), "q\"");
  EXPECT_FALSE(r.next_member(key).value());
  EXPECT_TRUE(r.finish());

  // A type error leaves the value unread, so the caller may try another type.
  Reader t("  null");
  auto s = t.read_string();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "invalid type: null, expected a string at line 1 column 7");
  EXPECT_TRUE(t.try_null().value());
}

TEST(JsonReader, GenericValuesKeepNumberKinds) {
  auto v = parse("{\"u\":5,\"i\":-5,\"d\":5.0,\"z\":[true,\"s\"]}");
  ASSERT_TRUE(v);
  const auto& o = *v->as_object();
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(o.at("u").data));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(o.at("i").data));
  EXPECT_TRUE(std::holds_alternative<double>(o.at("d").data));
  EXPECT_EQ(to_string(*v), "{\"d\":5.0,\"i\":-5,\"u\":5,\"z\":[true,\"s\"]}");
  // Keys sort bytewise: non-ASCII after ASCII, upper case before lower.
  EXPECT_EQ(roundtrip("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}"), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, EscapesExactly) {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
  s += "\"\\/\x7F\xC3\xA9";
  std::string out;
  append_escaped(out, s);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019"
            "\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7F\xC3\xA9\"");
  // And the reader gives the original bytes back.
  Reader r(out);
  EXPECT_EQ(r.read_string().value(), s);
}

TEST(JsonWriter, DoublesAreShortestAndRoundTrip) {
  const std::pair<double, std::string_view> cases[] = {
      {100.0, "100.0"}, {1.5, "1.5"},     {-0.0, "-0.0"},       {0.1, "0.1"},
      {1e20, "1e+20"},  {1e-7, "1e-07"},  {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) {
    std::string out;
    Writer(out).number(d);
    EXPECT_EQ(out, text);
    if (std::isfinite(d)) {
      Reader r(out);
      EXPECT_EQ(r.read_f64().value(), d) << out;
    }
  }
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("a");
    w.unsigned_integer(18446744073709551615u);
    w.key("b");
    w.begin_array();
    w.integer(-9223372036854775807 - 1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.raw("{\"r\": 1}");
    w.end_array();
    w.key("c");
    w.null();
    w.end_object();
  };
  std::string compact, pretty;
  Writer c(compact);
  build(c);
  Writer p(pretty, Writer::Style::Pretty);
  build(p);
  EXPECT_EQ(compact, "{\"a\":18446744073709551615,\"b\":[-9223372036854775808,{},[],{\"r\": 1}],\"c\":null}");
  EXPECT_EQ(pretty,
            "{\n  \"a\": 18446744073709551615,\n  \"b\": [\n    -9223372036854775808,\n    {},\n"
            "    [],\n    {\"r\": 1}\n  ],\n  \"c\": null\n}");
}

// A small record standing in for the table layer's records.
constexpr std::array<std::string_view, 4> kFields = {"id", "name", "opt", "flag"};
const RecordShape kShape{"Thing", kFields, 0b0011, 2};

std::string read_thing(std::string_view text, const RecordShape& shape = kShape) {
  Reader r(text);
  auto rec = RecordReader::begin(r, shape);
  if (!rec) return "ERR: " + rec.error().to_string();
  std::string out;
  while (true) {
    auto f = rec->next();
    if (!f) return "ERR: " + f.error().to_string();
    if (*f == RecordReader::kEnd) break;
    auto raw = r.capture_value();
    if (!raw) return "ERR: " + raw.error().to_string();
    out += std::string(kFields[*f]) + "=" + std::string(*raw) + ";";
  }
  if (auto s = r.finish(); !s) return "ERR: " + s.error().to_string();
  return out;
}

TEST(JsonRecords, ObjectAndArrayFormsFollowTheRecordRules) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"{\"name\":\"n\",\"id\":1}", "name=\"n\";id=1;"},
      {"[1,\"n\"]", "id=1;name=\"n\";"},
      {"[1,\"n\",null,true]", "id=1;name=\"n\";opt=null;flag=true;"},
      {"{\"id\":1,\"x\":{\"deep\":[1,[2]]},\"name\":\"n\",\"x\":3}", "id=1;name=\"n\";"},
      {"{\"id\":1}", "ERR: missing field `name` at line 1 column 9"},
      {"{}", "ERR: missing field `id` at line 1 column 3"},
      {"{\"id\":null,\"id\":1,\"name\":2}", "ERR: duplicate field `id` at line 1 column 17"},
      {"{\"Id\":1,\"name\":\"n\"}", "ERR: missing field `id` at line 1 column 20"},
      {"[1]", "ERR: invalid length 1, expected struct Thing with 4 elements at line 1 column 4"},
      {"[1,\"n\",null,true,5]", "ERR: trailing characters at line 1 column 18"},
      {"[1,\"n\",]", "ERR: trailing comma at line 1 column 8"},
      {"5", "ERR: invalid type: integer `5`, expected struct Thing at line 1 column 2"},
      {"\"s\"", "ERR: invalid type: string, expected struct Thing at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_thing(c.input), c.expected) << c.input;

  // The other way of reporting a short array: the first missing required
  // position.
  constexpr std::array<std::string_view, 4> fields = {"a", "b", "c", "d"};
  const RecordShape first_missing{"Doc", fields, 0b1001, 4, ShortArray::FirstMissing};
  Reader r("[1]");
  auto rec = RecordReader::begin(r, first_missing);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->next().value(), 0u);
  ASSERT_TRUE(r.skip_value());
  auto end = rec->next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "invalid length 3, expected struct Doc with 4 elements");

  // And the third: only fields with an array default are passed over, so an
  // optional field without one (d) is reported where it is missing.
  const RecordShape no_default{"Doc", fields, 0b0001, 4, ShortArray::FirstWithoutDefault, 0b0110};
  Reader r2("[1]");
  auto rec2 = RecordReader::begin(r2, no_default);
  ASSERT_TRUE(rec2);
  ASSERT_EQ(rec2->next().value(), 0u);
  ASSERT_TRUE(r2.skip_value());
  auto end2 = rec2->next();
  ASSERT_FALSE(end2);
  EXPECT_EQ(end2.error().message, "invalid length 3, expected struct Doc with 4 elements");
}

TEST(JsonRecords, EnumerationsReadInBothForms) {
  constexpr std::array<std::string_view, 3> spellings = {"F32", "F16", "I8"};
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"\"F16\"", "1"},
      {" { \"I8\" : null } ", "2"},
      {"\"f16\"", "ERR: unknown variant `f16`, expected one of `F32`, `F16`, `I8`"},
      {"{\"F16\":true}", "ERR: invalid type: boolean `true`, expected null"},
      {"{\"F16\":null,\"F32\":null}", "ERR: invalid length 2, expected enum Precision"},
      {"{}", "ERR: invalid length 0, expected enum Precision"},
      {"{\"F16\":null", "ERR: EOF while parsing an object"},
      {"2", "ERR: invalid type: integer `2`, expected enum Precision"},
      {"", "ERR: EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto v = read_enum(r, spellings, "enum Precision");
    EXPECT_EQ(v ? std::to_string(*v) : "ERR: " + v.error().message, c.expected) << c.input;
  }
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  Reader r("\"c\"");
  EXPECT_EQ(read_enum(r, two, "enum X").error().message, "unknown variant `c`, expected `a` or `b`");
}

}  // namespace
}  // namespace common::json
