// Term bytes of every type, JSON paths and typed JSON terms, path ids,
// facets and the debugging text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/panic.h"
#include "sorvane/common/json_path_writer.h"
#include "sorvane/common/rfc3339.h"
#include "sorvane/schema/facet.h"
#include "sorvane/schema/json_term.h"
#include "sorvane/schema/path_to_unordered_id.h"
#include "sorvane/schema/term.h"

namespace sorvane {
namespace {

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}
std::string hex(const Term& t) { return hex(t.serialized()); }
std::string value_hex(const Term& t) { return hex(t.value_bytes()); }

TEST(Term, FixedWidthGoldens) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Term term;
    std::string expected;
  };
  const Case cases[] = {
      {term_from_u64(3, 5), "00 00 00 03 75 00 00 00 00 00 00 00 05"},
      {term_from_u64(0, 0), "00 00 00 00 75 00 00 00 00 00 00 00 00"},
      {term_from_u64(0, UINT64_MAX), "00 00 00 00 75 FF FF FF FF FF FF FF FF"},
      {term_from_i64(1, -1), "00 00 00 01 69 7F FF FF FF FF FF FF FF"},
      {term_from_i64(1, 0), "00 00 00 01 69 80 00 00 00 00 00 00 00"},
      {term_from_i64(1, INT64_MIN), "00 00 00 01 69 00 00 00 00 00 00 00 00"},
      {term_from_i64(1, INT64_MAX), "00 00 00 01 69 FF FF FF FF FF FF FF FF"},
      {term_from_bool(2, true), "00 00 00 02 6F 00 00 00 00 00 00 00 01"},
      {term_from_f64(0, 1.0), "00 00 00 00 66 BF F0 00 00 00 00 00 00"},
      {term_from_f64(0, -1.0), "00 00 00 00 66 40 0F FF FF FF FF FF FF"},
      {term_from_f64(0, 0.0), "00 00 00 00 66 80 00 00 00 00 00 00 00"},
      {term_from_f64(0, -0.0), "00 00 00 00 66 7F FF FF FF FF FF FF FF"},
      {term_from_f64(0, inf), "00 00 00 00 66 FF F0 00 00 00 00 00 00"},
      {term_from_f64(0, -inf), "00 00 00 00 66 00 0F FF FF FF FF FF FF"},
      // Dates are cut toward zero to whole seconds: -1.5 s is -1 s.
      {term_from_date(0, DateTime::from_timestamp_nanos(-1'500'000'000)),
       "00 00 00 00 64 7F FF FF FF C4 65 36 00"},
      {term_from_ip_addr(0, ipv4_mapped(192, 168, 1, 1)),
       "00 00 00 00 70 00 00 00 00 00 00 00 00 00 00 FF FF C0 A8 01 01"},
      {term_from_ip_addr(0, Ipv6Addr::from_u128(1)),
       "00 00 00 00 70 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {term_from_text(7, "ab"), "00 00 00 07 73 61 62"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.term), c.expected) << c.term.debug();
}

TEST(Term, OrdersAndDecodes) {
  // Byte order equals value order.
  const std::vector<int64_t> ints = {INT64_MIN, -2, -1, 0, 1, INT64_MAX};
  for (size_t i = 1; i < ints.size(); ++i) EXPECT_LT(term_from_i64(0, ints[i - 1]), term_from_i64(0, ints[i]));
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> floats = {-inf, -1e300, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, std::nan("")};
  for (size_t i = 1; i < floats.size(); ++i) {
    EXPECT_LT(term_from_f64(0, floats[i - 1]), term_from_f64(0, floats[i])) << floats[i];
  }
  for (double f : {-inf, -1.5, -0.0, 0.0, 2.25, inf}) {
    const double back = *term_from_f64(0, f).as_f64();
    EXPECT_EQ(std::signbit(back), std::signbit(f));
    EXPECT_EQ(back, f);
  }
  EXPECT_EQ(term_from_i64(0, -7).as_i64(), -7);
  EXPECT_EQ(term_from_u64(0, 9).as_i64(), std::nullopt);  // another type
  EXPECT_EQ(term_from_date(0, DateTime::from_timestamp_nanos(1'900'000'000)),
            term_from_date(0, DateTime::from_timestamp_nanos(1'100'000'000)));
  EXPECT_EQ(term_from_date(0, DateTime::from_timestamp_nanos(-500'000'000)),
            term_from_date(0, DateTime::from_timestamp_nanos(0)));
  EXPECT_EQ(term_from_date(0, DateTime::from_timestamp_nanos(1'500'000'000)).as_date()->timestamp_nanos,
            1'000'000'000);
  EXPECT_EQ(term_from_ip_addr(0, ipv4_mapped(10, 0, 0, 1)).as_ip_addr(), ipv4_mapped(10, 0, 0, 1));
  EXPECT_EQ(new_term_buffer(8).len(), 5u);
}

TEST(Term, DebugText) {
  struct Case {
    Term term;
    std::string expected;
  };
  Term json;
  JsonPathStack stack(2, "a.b", false, json);
  stack.set_end_and_type(Type::U64);
  json.append_u64_be(7);
  Term bad_text = term_from_bytes(Type::Str, 1, std::vector<uint8_t>{0xFF});
  Term short_u64 = term_from_bytes(Type::U64, 1, std::vector<uint8_t>{1, 2});
  const Case cases[] = {
      {term_from_u64(3, 5), "Term(field=3, type=U64, 5)"},
      {term_from_i64(0, -4), "Term(field=0, type=I64, -4)"},
      {term_from_f64(0, 1.5), "Term(field=0, type=F64, 1.5)"},
      {term_from_bool(0, false), "Term(field=0, type=Bool, false)"},
      {term_from_date(0, DateTime::from_timestamp_nanos(1'577'836'800'000'000'000)),
       "Term(field=0, type=Date, 2020-01-01T00:00:00Z)"},
      {term_from_text(1, "hé"), "Term(field=1, type=Str, \"hé\")"},
      {bad_text, "Term(field=1, type=Str, )"},
      {short_u64, "Term(field=1, type=U64, )"},
      {term_from_bytes(Type::Bytes, 1, std::vector<uint8_t>{1, 200}), "Term(field=1, type=Bytes, [1, 200])"},
      {term_from_facet(1, *Facet::from_text("/a/b\\/c")), "Term(field=1, type=Facet, /a/b\\/c)"},
      {term_from_ip_addr(1, ipv4_mapped(192, 168, 1, 1)), "Term(field=1, type=IpAddr, ::ffff:192.168.1.1)"},
      {json, "Term(field=2, type=Json, path=a.b, type=U64, 7)"},
      {term_from_bytes(Type::Json, 2, std::vector<uint8_t>{'a', 1}), "Term(field=2, type=Json, )"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.term.debug(), c.expected);
  EXPECT_THROW((void)term_from_bytes(static_cast<Type>('x'), 0, {}).debug(), common::Panic);
}

TEST(JsonPath, SplitTable) {
  struct Case {
    std::string_view path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"a.b", {"a", "b"}},
      {"a\\.b", {"a.b"}},
      {"a.", {"a", ""}},
      {"", {""}},
      {"a..b", {"a", "", "b"}},
      {"a\\\\b", {"a\\b"}},
      {"ab\\", {"ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_json_path(c.path), c.segments) << c.path;
}

TEST(JsonPath, StackBuildsTermsInPlace) {
  Term t;
  JsonPathStack s(2, "a", false, t);
  s.push("b");
  s.set_end_and_type(Type::U64);
  t.append_u64_be(7);
  EXPECT_EQ(hex(t), "00 00 00 02 6A 61 01 62 00 75 00 00 00 00 00 00 00 07");
  // Pushing after the end cuts the leaf away and restores the separator.
  s.push("c");
  EXPECT_EQ(value_hex(t), "61 01 62 01 63 01");
  EXPECT_EQ(s.ends(), (std::vector<size_t>{0, 2, 4, 6}));

  // A key with a dot: kept without expand dots, a separator with it.
  Term off, on, nested;
  JsonPathStack(0, "a\\.b", false, off).set_end_and_type(Type::Str);
  JsonPathStack(0, "a\\.b", true, on).set_end_and_type(Type::Str);
  JsonPathStack(0, "a.b", false, nested).set_end_and_type(Type::Str);
  EXPECT_EQ(value_hex(off), "61 2E 62 00 73");
  EXPECT_EQ(value_hex(on), "61 01 62 00 73");
  EXPECT_EQ(on, nested);

  // A leaf right under the field: the empty path is the byte 0x00.
  Term leaf;
  JsonPathStack(0, "", false, leaf).set_end_and_type(Type::Bool);
  EXPECT_EQ(value_hex(leaf), "00 6F");

  Term full = term_from_u64(0, 1);
  EXPECT_THROW(JsonPathStack(0, "a", false, full), common::Panic);

  // The indexer's form of a path: 0x00 written as '0'.
  Term p;
  const std::vector<uint8_t> path = {'a', 0, 'b'};
  auto appended = term_append_json_path(p, path);
  EXPECT_EQ(hex(appended), "61 30 62");
}

TEST(JsonPath, TypedTermsFromText) {
  struct Case {
    std::string_view text;
    std::string expected;  // type code and value bytes after the path, or "none"
  };
  const Case cases[] = {
      {"42", "69 80 00 00 00 00 00 00 2A"},
      {"-1", "69 7F FF FF FF FF FF FF FF"},
      {"+7", "69 80 00 00 00 00 00 00 07"},
      {"18446744073709551615", "75 FF FF FF FF FF FF FF FF"},
      {"18446744073709551616", "66 C3 F0 00 00 00 00 00 00"},  // too big for u64: a float
      {"1.5", "66 BF F8 00 00 00 00 00 00"},
      {"1e3", "66 C0 8F 40 00 00 00 00 00"},
      {"true", "6F 00 00 00 00 00 00 00 01"},
      {"false", "6F 00 00 00 00 00 00 00 00"},
      {"True", "none"},
      {"inf", "none"},
      {"-infinity", "none"},
      {"NaN", "none"},
      {"1e400", "none"},
      {"+-1", "none"},
      {"0x10", "none"},
      {"", "none"},
      {"hello", "none"},
      // 2020-01-01T00:00:00Z is 1577836800 s (python: hex(1577836800 * 10**9 ^ 1 << 63)); fractions
      // and offsets agree.
      {"2020-01-01T00:00:00Z", "64 95 E5 9A 35 B9 8A 00 00"},
      {"2020-01-01T00:00:00.9Z", "64 95 E5 9A 35 B9 8A 00 00"},
      {"2020-01-01T01:00:00+01:00", "64 95 E5 9A 35 B9 8A 00 00"},
      // Before 1970, fractions cut toward zero: -0.5 s is 0 s.
      {"1969-12-31T23:59:59.5Z", "64 80 00 00 00 00 00 00 00"},
      // Outside the nanosecond range: no date, and no other kind either.
      {"9999-12-31T23:59:59Z", "none"},
      {"2020-02-30T00:00:00Z", "none"},
  };
  for (const auto& c : cases) {
    Term t;
    JsonPathStack s(1, "k", false, t);
    auto got = typed_json_term_from_text(s, c.text);
    if (c.expected == "none") {
      EXPECT_FALSE(got) << c.text;
      EXPECT_EQ(value_hex(t), "6B 01") << c.text;  // unchanged
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, t);
    EXPECT_EQ(value_hex(*got), "6B 00 " + c.expected) << c.text;
  }
}

TEST(Rfc3339, ParsesAndFormats) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("1970-01-01t00:00:01.000000001z"), 1'000'000'001);
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00.1234567891Z"), 123'456'789);
  EXPECT_EQ(parse_rfc3339("2000-02-29T12:00:00-05:30"), 951'845'400'000'000'000);
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775807Z"), INT64_MAX);
  EXPECT_EQ(parse_rfc3339("2262-04-11T23:47:16.854775808Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339("1677-09-21T00:12:43.145224192Z"), INT64_MIN);
  for (auto bad : {"1900-02-29T00:00:00Z", "2020-01-01 00:00:00Z", "2020-01-01T24:00:00Z",
                   "2020-01-01T00:00:60Z", "2020-01-01T00:00:00", "2020-01-01T00:00:00.Z",
                   "2020-01-01T00:00:00+0100", "20-01-01T00:00:00Z", "2020-01-01T00:00:00Zx"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(format_rfc3339(-1), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(format_rfc3339(951'845'400'000'000'000), "2000-02-29T17:30:00Z");
}

TEST(JsonPath, PathWriter) {
  JsonPathWriter w;
  w.push("a");
  w.push("b");
  EXPECT_EQ(w.as_str(), "a\x01" "b");
  w.pop();
  EXPECT_EQ(w.as_str(), "a");
  w.pop();
  EXPECT_EQ(w.as_str(), "");
  w.pop();
  EXPECT_EQ(w.as_str(), "");
  w.set_expand_dots(true);
  w.push("x.y");
  EXPECT_EQ(w.as_str(), "x\x01y");
  w.pop();
  EXPECT_EQ(w.as_str(), "");
  w.set_expand_dots(false);
  w.push("a");
  w.push("");
  EXPECT_EQ(w.as_str(), "a\x01");
  w.clear();
  EXPECT_EQ(w.as_str(), "");
}

TEST(PathToUnorderedId, NumbersPathsInOrderWithFnv) {
  EXPECT_EQ(path_hash(""), 0xaf64724c8602eb6eull);
  PathToUnorderedId ids;
  EXPECT_EQ(ids.get_or_allocate_unordered_id("a\x01" "b"), 0u);
  EXPECT_EQ(ids.get_or_allocate_unordered_id("c"), 1u);
  EXPECT_EQ(ids.get_or_allocate_unordered_id("a\x01" "b"), 0u);
  EXPECT_EQ(ids.insert_new_path(""), 2u);
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Facet, ParseAndTextForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string> encoded;
    std::string_view text_form;
  };
  const Case cases[] = {
      {"/", "", "/"},
      {"/a/b", std::string("a\0b", 3), "/a/b"},
      {"/a\\/b", "a/b", "/a\\/b"},
      {"/a/", std::string("a\0", 2), "/a/"},
      {"/a\\\\b", "a\\b", "/a\\\\b"},
      {"/ab\\", "ab", "/ab"},
      {"a/b", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto f = Facet::from_text(c.text);
    ASSERT_EQ(f.has_value(), c.encoded.has_value()) << c.text;
    if (!f) {
      EXPECT_EQ(f.error().text, c.text);
      continue;
    }
    EXPECT_EQ(f->encoded(), *c.encoded) << c.text;
    EXPECT_EQ(f->to_string(), c.text_form) << c.text;
    EXPECT_EQ(Facet::from_text(f->to_string()), f);
  }
  EXPECT_TRUE(Facet::root().is_root());
  EXPECT_EQ(Facet::from_text("x").error().to_string(), "Failed to parse the facet string: \"x\"");
}

}  // namespace
}  // namespace sorvane
