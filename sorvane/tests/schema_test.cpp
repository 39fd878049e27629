// Schema: reading defaults and required keys per options record, the
// written forms, the builder's refusals and find_field_with_path.
#include <gtest/gtest.h>

#include <string>

#include "sorvane/schema/schema.h"

namespace sorvane {
namespace {

// Reads a schema array and writes it back compactly, or "ERR: message".
std::string round_trip(std::string_view text) {
  auto s = schema_from_json(text);
  if (!s) return "ERR: " + s.error().message;
  return schema_to_json(*s);
}

std::string one(std::string_view type, std::string_view options) {
  return "[{\"name\":\"f\",\"type\":" + std::string(type) + ",\"options\":" + std::string(options) + "}]";
}

struct Case {
  std::string input;
  std::string expected;  // the written-back options object, or "ERR: ..."
};

TEST(SchemaJson, OptionsRecordsReadWithDefaultsAndRequiredKeys) {
  const Case cases[] = {
      // u64: fieldnorms follows indexed, no coerce key unless true.
      {one("\"u64\"", R"({"indexed": true, "stored": false})"),
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})"},
      {one("\"i64\"", R"({"indexed": false, "stored": true, "coerce": true, "fieldnorms": null})"),
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":true,"coerce":true})"},
      {one("\"f64\"", R"({"stored": true})"), "ERR: missing field `indexed`"},
      {one("\"bool\"", R"({"indexed": true})"), "ERR: missing field `stored`"},
      // text: everything has a default; indexing {} is basic/true/default.
      {one("\"text\"", "{}"), R"({"stored":false,"fast":false})"},
      {one("\"text\"", R"({"indexing": {}})"),
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})"},
      {one("\"text\"", R"({"indexing": null, "coerce": true})"), R"({"stored":false,"fast":false,"coerce":true})"},
      {one("\"text\"", R"({"indexing": {"record": 2, "tokenizer": "raw"}, "fast": {"with_tokenizer": "default", "x": 1}})"),
       R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"raw"},"stored":false,"fast":{"with_tokenizer":"default"}})"},
      {one("\"text\"", R"({"indexing": {"record": {"freq": null}}})"),
       R"({"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})"},
      {one("\"text\"", R"({"fast": true})"), R"({"stored":false,"fast":true})"},
      {one("\"text\"", R"({"fast": "yes"})"), "ERR: data did not match any variant of untagged enum FastFieldTextOptions"},
      {one("\"text\"", R"({"fast": {"tokenizer": "x"}})"), "ERR: data did not match any variant of untagged enum FastFieldTextOptions"},
      {one("\"text\"", R"({"indexing": {"record": "positions"}})"),
       "ERR: unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {one("\"text\"", R"({"indexing": {"record": 3}})"),
       "ERR: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {one("\"text\"", R"({"indexing": {"record": true}})"), "ERR: invalid type: boolean `true`, expected string or map"},
      // Unknown keys skipped however often; own keys at most once.
      {one("\"text\"", R"({"foo": 1, "foo": [2], "stored": true})"), R"({"stored":true,"fast":false})"},
      {one("\"text\"", R"({"stored": true, "stored": false})"), "ERR: duplicate field `stored`"},
      {one("\"text\"", R"({"stored": 1})"), "ERR: invalid type: integer `1`, expected a boolean"},
      // date: fieldnorms required, precision by name or number.
      {one("\"date\"", R"({"indexed": true, "stored": true})"), "ERR: missing field `fieldnorms`"},
      {one("\"date\"", R"({"indexed": true, "fieldnorms": false, "stored": true, "precision": 3})"),
       R"({"indexed":true,"fieldnorms":false,"fast":false,"stored":true,"precision":"nanoseconds"})"},
      {one("\"date\"", R"([true, true])"), "ERR: invalid length 3, expected struct DateOptions with 5 elements"},
      {one("\"date\"", R"([true, true, true, false])"),
       R"({"indexed":true,"fieldnorms":true,"fast":true,"stored":false,"precision":"seconds"})"},
      {one("\"u64\"", R"([true])"), "ERR: invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {one("\"u64\"", R"([true, null, false, true, false, 1])"), "ERR: trailing characters"},
      // bytes: fast required, fieldnorms follows indexed.
      {one("\"bytes\"", R"({"indexed": true, "stored": true})"), "ERR: missing field `fast`"},
      {one("\"bytes\"", R"({"indexed": true, "stored": true, "fast": false})"),
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":true})"},
      // ip_addr: all four required.
      {one("\"ip_addr\"", R"({"fast": true, "stored": true, "indexed": true})"), "ERR: missing field `fieldnorms`"},
      {one("\"ip_addr\"", R"({"fieldnorms": false, "indexed": true, "stored": true, "fast": true})"),
       R"({"fast":true,"stored":true,"indexed":true,"fieldnorms":false})"},
      // json_object: fast required, indexing null when absent.
      {one("\"json_object\"", R"({"stored": true})"), "ERR: missing field `fast`"},
      {one("\"json_object\"", R"({"stored": true, "fast": false, "indexing": null})"),
       R"({"stored":true,"indexing":null,"fast":false,"expand_dots_enabled":false})"},
      {one("\"facet\"", R"({})"), "ERR: missing field `stored`"},
      {one("\"facet\"", R"({"stored": true})"), R"({"stored":true})"},
      // Kinds by number and as one-member objects; names are case-sensitive.
      {one("1", R"({"indexed": true, "stored": false})"),
       R"({"indexed":true,"fieldnorms":true,"fast":false,"stored":false})"},
      {one(R"({"facet": null})", R"({"stored": false})"), R"({"stored":false})"},
      {one("10", "{}"), "ERR: invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {one("\"Text\"", "{}"),
       "ERR: unknown variant `Text`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr`"},
  };
  for (const auto& c : cases) {
    std::string got = round_trip(c.input);
    if (!c.expected.starts_with("ERR")) {
      // Compare the options object only.
      const auto at = got.find("\"options\":");
      ASSERT_NE(at, std::string::npos) << c.input << " -> " << got;
      got = got.substr(at + 10, got.size() - at - 10 - 2);
    } else if (auto at = got.find(" at line"); at != std::string::npos) {
      got.resize(at);
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(SchemaJson, FieldEntriesAndTheSchemaArray) {
  const Case cases[] = {
      {"[]", "[]"},
      {R"([{"options": {"stored": true}, "type": "facet", "name": "a", "extra": 1}])",
       R"([{"name":"a","type":"facet","options":{"stored":true}}])"},
      {R"([{"type": "facet", "options": {"stored": true}}])", "ERR: missing field `name`"},
      {R"([{"name": "a", "options": {"stored": true}}])", "ERR: missing field `type`"},
      {R"([{"name": "a", "type": "facet"}])", "ERR: missing field `options`"},
      {R"([{"name": "a", "name": "b", "type": "facet", "options": {"stored": true}}])", "ERR: duplicate field `name`"},
      {R"([{"name": "a", "type": "facet", "type": "text", "options": {}}])", "ERR: duplicate field `type`"},
      {R"([["a", "facet", {"stored": true}]])", "ERR: invalid type: sequence, expected struct FieldEntry"},
      {R"({"name": "a"})", "ERR: invalid type: map, expected struct Schema"},
      {R"([{"name": "a", "type": "facet", "options": {"stored": true}},
           {"name": "a", "type": "facet", "options": {"stored": false}}])",
       "ERR: Field already exists in schema a"},
      {R"([{"name": "a\u0000b", "type": "facet", "options": {"stored": true}}])",
       "ERR: Field name \"a\\0b\" contains the byte 0x00"},
  };
  for (const auto& c : cases) {
    std::string got = round_trip(c.input);
    if (auto at = got.find(" at line"); c.expected.starts_with("ERR") && at != std::string::npos) got.resize(at);
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

TEST(SchemaJson, ErrorsInsideHeldMembersPointIntoTheDocument) {
  auto s = schema_from_json("[\n {\"options\": {\"stored\": 7},\n  \"type\": \"facet\", \"name\": \"a\"}]");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: integer `7`, expected a boolean");
  EXPECT_EQ(s.error().line, 2u);
  EXPECT_EQ(s.error().column, 26u);  // just past the 7
}

Schema make_schema(std::initializer_list<std::string_view> names) {
  SchemaBuilder b;
  for (auto n : names) EXPECT_TRUE(b.add_field({std::string(n), FieldType::json_object({})}));
  return std::move(b).build();
}

TEST(Schema, BuilderAndLookups) {
  SchemaBuilder b;
  EXPECT_EQ(b.add_field({"title", FieldType::text({})}).value(), 0u);
  EXPECT_EQ(b.add_field({"id", FieldType::u64({})}).value(), 1u);
  auto dup = b.add_field({"title", FieldType::u64({})});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "Schema error: 'Field already exists in schema title'");
  EXPECT_FALSE(b.add_field({std::string("x\0y", 3), FieldType::u64({})}));
  EXPECT_EQ(b.num_fields(), 2u);
  const Schema s = std::move(b).build();
  EXPECT_EQ(s.get_field("id").value(), 1u);
  EXPECT_EQ(s.get_field("ID").error().kind(), SorvaneError::Kind::FieldNotFound);
  EXPECT_EQ(s.get_field_name(0), "title");
  const Schema copy = s;
  EXPECT_EQ(&copy.fields(), &s.fields());  // copies share the record
  EXPECT_FALSE(Schema().get_field("").has_value());
}

TEST(Schema, FindFieldWithPath) {
  const Schema s = make_schema({"a", "a.b", "k.v", "x"});
  struct PathCase {
    std::string_view path;
    std::optional<Field> field;
    std::string_view rest;
  };
  const PathCase cases[] = {
      {"a.b.c", 1, "c"},     // the longest candidate wins
      {"a", 0, ""},          // the whole path first
      {"a.b", 1, ""},
      {"a.c.d", 0, "c.d"},
      {"k\\.v.x", 2, "x"},   // through unescaping
      {"k\\.v", std::nullopt, ""},  // no unescaped dot, no exact match
      {"x.y\\.z", 3, "y\\.z"},      // the rest keeps its escapes
      {"", std::nullopt, ""},
      {"nope.a", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = s.find_field_with_path(c.path);
    ASSERT_EQ(got.has_value(), c.field.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->first, *c.field) << c.path;
      EXPECT_EQ(got->second, c.rest) << c.path;
    }
  }
}

TEST(Schema, FlagsReadByIndexing) {
  TextOptions indexed_text;
  indexed_text.indexing = TextFieldIndexing{RecordOption::Position, false, "default"};
  const FieldType t = FieldType::text(indexed_text);
  EXPECT_TRUE(t.is_indexed());
  EXPECT_FALSE(t.has_fieldnorms());
  EXPECT_EQ(t.index_record_option(), RecordOption::Position);
  EXPECT_TRUE(FieldType::facet({}).is_fast());
  EXPECT_EQ(FieldType::u64({.indexed = true}).index_record_option(), RecordOption::Basic);
  EXPECT_FALSE(FieldType::u64({.fast = true}).index_record_option().has_value());
}

}  // namespace
}  // namespace sorvane
