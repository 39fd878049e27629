#include "fenwix/catalog/schema_change.h"

#include <cstring>

#include <gtest/gtest.h>

namespace fenwix::catalog {
namespace {

using common::json::Value;

Value field(std::uint64_t id, const char* name, Value::Array nested = {}) {
  Value::Object f;
  f.emplace("id", Value(id));
  f.emplace("name", Value(std::string(name)));
  f.emplace("required", Value(false));
  if (nested.empty()) {
    f.emplace("type", Value(std::string("long")));
  } else {
    Value::Object t;
    t.emplace("type", Value(std::string("struct")));
    t.emplace("fields", Value(std::move(nested)));
    f.emplace("type", Value(std::move(t)));
  }
  return Value(std::move(f));
}

const Value& member(const Value& v, const char* key) { return v.as_object()->at(key); }

TEST(BuildEvolvedSchema, EmptyChangeKeepsFieldsAndBumpsTheId) {
  Value::Array fields = {field(1, "a"), field(2, "b")};
  auto ev = build_evolved_schema(fields, 4, 7, SchemaChange::new_());
  EXPECT_EQ(ev.schema_id, 5);
  EXPECT_EQ(ev.last_column_id, 7);
  EXPECT_EQ(common::json::to_string(ev.schema),
            R"({"fields":[{"id":1,"name":"a","required":false,"type":"long"},)"
            R"({"id":2,"name":"b","required":false,"type":"long"}],"schema-id":5,"type":"struct"})");
}

TEST(BuildEvolvedSchema, RenamesThenAppendsNumberedColumns) {
  // Two top-level fields named "a" both get renamed; the nested "a" keeps its name.
  Value::Array fields = {field(1, "a"), field(2, "a"), field(3, "s", {field(4, "a")})};
  SchemaChange ch;
  ch.renames = {{"a", "b"}, {"b", "c"}, {"missing", "z"}};
  ch.new_columns.push_back(NewColumn{"x", "long", false, {}, Value(std::uint64_t{0}), {}});
  ch.new_columns.push_back(NewColumn{"y", "string", true, Value(std::string("unknown")), {}, "why"});
  ch.new_columns.push_back(NewColumn{"c", "int", false, Value(nullptr), Value(nullptr), {}});
  auto ev = build_evolved_schema(fields, 0, 7, ch);
  EXPECT_EQ(ev.schema_id, 1);
  EXPECT_EQ(ev.last_column_id, 10);
  const auto& out = *member(ev.schema, "fields").as_array();
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(member(out[0], "name"), Value(std::string("c")));
  EXPECT_EQ(member(out[1], "name"), Value(std::string("c")));
  const auto& nested = *member(member(out[2], "type"), "fields").as_array();
  EXPECT_EQ(member(nested[0], "name"), Value(std::string("a")));
  // x: only a write default, which is also the initial default.
  EXPECT_EQ(common::json::to_string(out[3]),
            R"({"id":8,"initial-default":0,"name":"x","required":false,"type":"long","write-default":0})");
  // y: only an initial default, and a doc.
  EXPECT_EQ(common::json::to_string(out[4]),
            R"({"doc":"why","id":9,"initial-default":"unknown","name":"y","required":true,"type":"string"})");
  // A present null default is written as null; the rename never touches a
  // column added by the same change.
  EXPECT_EQ(common::json::to_string(out[5]),
            R"({"id":10,"initial-default":null,"name":"c","required":false,"type":"int","write-default":null})");
}

TEST(ValidateSchemaChange, RefusesUnreadableSchemas) {
  Value::Array fields = {field(1, "a"), field(2, "b")};
  struct Case {
    SchemaChange change;
    bool ok;
  };
  auto add = [](const char* name, bool required, bool with_default) {
    SchemaChange c;
    c.new_columns.push_back(NewColumn{name, "long", required,
                                      with_default ? std::optional<Value>(Value(std::uint64_t{1}))
                                                   : std::nullopt,
                                      {}, {}});
    return c;
  };
  auto rename = [](const char* from, const char* to) {
    SchemaChange c;
    c.renames.push_back({from, to});
    return c;
  };
  SchemaChange twice = add("n", false, false);
  twice.new_columns.push_back(twice.new_columns[0]);
  SchemaChange freed = rename("a", "z");
  freed.new_columns.push_back(NewColumn{"a", "long", false, {}, {}, {}});
  std::vector<Case> cases;
  cases.push_back({add("n", false, false), true});
  cases.push_back({add("a", false, false), false});  // clashes
  cases.push_back({twice, false});
  cases.push_back({add("n", true, false), false});  // required, no default
  cases.push_back({add("n", true, true), true});
  cases.push_back({rename("a", "b"), false});
  cases.push_back({rename("missing", "b"), false});  // nothing to rename
  cases.push_back({freed, true});                   // the old name is free again
  // Type texts: what Iceberg readers accept passes, anything else (Arrow or
  // SQL spellings, malformed parameters) is refused.
  auto typed = [](const char* type) {
    SchemaChange c;
    c.new_columns.push_back(NewColumn{"t", type, false, {}, {}, {}});
    return c;
  };
  for (const char* good : {"int", "long", "float", "double", "boolean", "string", "date", "time",
                           "timestamp", "timestamptz", "timestamp_ns", "timestamptz_ns", "uuid",
                           "binary", "fixed[16]", "decimal(10, 2)", "decimal(38,0)", "variant",
                           "geometry", "geography(srid:4326, spherical)"})
    cases.push_back({typed(good), true});
  for (const char* bad : {"", "integer", "Int", "int64", "varchar", "fixed[0]", "fixed[]",
                          "fixed[-3]", "decimal(0, 0)", "decimal(39, 2)", "decimal(5, 6)",
                          "decimal(10)", "long ", "geometry()", "list<int>"})
    cases.push_back({typed(bad), false});
  for (const char* bad_name : {"", "a\0b", "_distance"}) {
    cases.push_back({typed("int"), true});
    cases.back().change.new_columns[0].name = std::string(bad_name, bad_name[0] == 'a' ? 3 : std::strlen(bad_name));
    cases.back().ok = false;
    cases.push_back({rename("a", "_distance"), false});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto st = validate_schema_change(fields, cases[i].change);
    EXPECT_EQ(st.has_value(), cases[i].ok) << "case " << i;
    if (!st) {
      EXPECT_TRUE(st.error().is(CoreError::Kind::InvalidArgument));
    }
  }
}

TEST(ValidateSchemaChange, DefaultsAndTypesFollowTheFormatVersion) {
  Value::Array fields = {field(1, "embedding")};
  auto with_default = [](const char* type, Value v) {
    SchemaChange c;
    c.new_columns.push_back(NewColumn{"d", type, false, std::move(v), {}, {}});
    return c;
  };
  const SchemaRules v2{2, {}}, v3{3, {"embedding"}};
  struct Case {
    const char* type;
    Value literal;
    bool fits;
  };
  const Case cases[] = {
      {"int", Value(std::uint64_t{7}), true},          {"int", Value(std::uint64_t{1} << 40), false},
      {"long", Value(std::int64_t{-5}), true},         {"long", Value(std::string("5")), false},
      {"double", Value(0.5), true},                    {"float", Value(std::uint64_t{1}), true},
      {"boolean", Value(true), true},                  {"boolean", Value(std::uint64_t{1}), false},
      {"string", Value(std::string("x")), true},       {"string", Value(std::uint64_t{1}), false},
      {"date", Value(std::string("2022-01-08")), true}, {"date", Value(std::uint64_t{19000}), false},
      {"timestamp", Value(std::string("2022-01-08T10:00:00.123456")), true},
      {"timestamp", Value(std::string("2022-01-08T10:00:00+00:00")), false},
      {"timestamptz", Value(std::string("2022-01-08T10:00:00+00:00")), true},
      {"binary", Value(std::string("0aff")), true},     {"binary", Value(std::string("xyz")), false},
      {"fixed[2]", Value(std::string("0aff")), true},   {"fixed[3]", Value(std::string("0aff")), false},
      {"long", Value(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_fits_type(c.literal, c.type), c.fits) << c.type << " " << common::json::to_string(c.literal);
    EXPECT_EQ(validate_schema_change(fields, with_default(c.type, c.literal), v3).has_value(), c.fits) << c.type;
  }
  // Version 2 tables take no default and no version 3 type.
  EXPECT_FALSE(validate_schema_change(fields, with_default("long", Value(std::uint64_t{1})), v2));
  SchemaChange ns;
  ns.new_columns.push_back(NewColumn{"t", "timestamptz_ns", false, {}, {}, {}});
  EXPECT_FALSE(validate_schema_change(fields, ns, v2));
  EXPECT_TRUE(validate_schema_change(fields, ns, v3));
  // A name the properties refer to is not renamed.
  SchemaChange r;
  r.renames.push_back({"embedding", "e"});
  EXPECT_FALSE(validate_schema_change(fields, r, v3));
}

}  // namespace
}  // namespace fenwix::catalog
