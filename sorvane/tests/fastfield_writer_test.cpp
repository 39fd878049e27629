#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/fastfield/writer.h"

namespace sorvane {
namespace {

using columnar::ColumnType;

Schema build(std::vector<FieldEntry> entries) {
  SchemaBuilder b;
  for (auto& e : entries) EXPECT_TRUE(b.add_field(std::move(e)));
  return std::move(b).build();
}

FieldEntry fast_u64(std::string name) {
  NumericOptions o;
  o.fast = true;
  return {std::move(name), FieldType::u64(o)};
}
FieldEntry fast_json(std::string name, bool expand_dots = false,
                     std::optional<std::string> tokenizer = std::nullopt) {
  JsonObjectOptions o;
  o.fast = tokenizer ? FastFieldTextOptions::tokenized(*tokenizer) : FastFieldTextOptions::flag(true);
  o.expand_dots_enabled = expand_dots;
  return {std::move(name), FieldType::json_object(o)};
}

// The columns of the serialized columnar: (name, type) in key order.
std::vector<std::pair<std::string, ColumnType>> columns(FastFieldsWriter& w) {
  VecWriter out;
  EXPECT_TRUE(w.serialize(w.num_docs(), std::nullopt, out));
  auto reader = columnar::ColumnarReader::open(FileSlice(out.take()));
  EXPECT_TRUE(reader);
  std::vector<std::pair<std::string, ColumnType>> got;
  auto listed = reader->list_all_columns();
  EXPECT_TRUE(listed);
  for (auto& [name, h] : *listed) got.emplace_back(name, h.column_type());
  return got;
}

TEST(FastFieldsWriter, SetUpFromSchema) {
  const TokenizerManager tokenizers = TokenizerManager::with_default();
  {
    auto w = FastFieldsWriter::from_schema(build({{"f", FieldType::facet({})}}), tokenizers);
    ASSERT_TRUE(w);
    EXPECT_EQ(columns(*w), (std::vector<std::pair<std::string, ColumnType>>{{"f", ColumnType::Str}}));
  }
  {
    DateOptions d;
    d.fast = true;
    d.precision = DatePrecision::Milliseconds;
    TextOptions t;
    t.fast = FastFieldTextOptions::tokenized("default");
    auto w = FastFieldsWriter::from_schema(
        build({{"d", FieldType::date(d)}, {"t", FieldType::text(t)}, fast_json("j", true, "default"),
               {"n", FieldType::u64({})}}),
        tokenizers);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->date_precision(0), DatePrecision::Milliseconds);
    EXPECT_EQ(w->date_precision(1), DatePrecision::Seconds);
    EXPECT_TRUE(w->has_tokenizer(1));
    EXPECT_TRUE(w->has_tokenizer(2));
    EXPECT_TRUE(w->expand_dots(2));
    EXPECT_FALSE(w->fast_field_name(3));
    // JSON fields register no column.
    EXPECT_EQ(columns(*w), (std::vector<std::pair<std::string, ColumnType>>{
                               {"d", ColumnType::DateTime}, {"t", ColumnType::Str}}));
  }
  {
    TextOptions t;
    t.fast = FastFieldTextOptions::tokenized("no\"such");
    auto w = FastFieldsWriter::from_schema(build({{"t", FieldType::text(t)}}), tokenizers);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), SorvaneError::Kind::InvalidArgument);
    EXPECT_EQ(*w.error().text(), "Tokenizer \"no\\\"such\" not found");
  }
  {
    auto w = FastFieldsWriter::from_schema(build({{"n", FieldType::u64({})}}), tokenizers);
    ASSERT_TRUE(w);
    EXPECT_TRUE(columns(*w).empty());
  }
}

OwnedValue nested(int levels, OwnedValue leaf) {
  // levels - 1 objects around a member "k" holding the leaf, so the leaf is
  // at `levels` below the field.
  OwnedValue v = std::move(leaf);
  for (int i = 0; i < levels; ++i) v = OwnedValue::object_of({{"k", std::move(v)}});
  return v;
}

TEST(FastFieldsWriter, JsonDepthAndPaths) {
  auto w = FastFieldsWriter::from_schema(build({fast_json("j", true)}), TokenizerManager());
  ASSERT_TRUE(w);
  Document doc;
  doc.add_field_value(0, nested(20, OwnedValue::u64(1)));
  doc.add_field_value(0, nested(21, OwnedValue::u64(2)));
  // An array counts as a level too.
  doc.add_field_value(
      0, OwnedValue::object_of({{"a.b", OwnedValue::array({OwnedValue::boolean(true)})}}));
  ASSERT_TRUE(w->add_document(doc));
  std::string k20 = "j";
  for (int i = 0; i < 20; ++i) k20 += "\x01k";
  auto cols = columns(*w);
  EXPECT_EQ(cols, (std::vector<std::pair<std::string, ColumnType>>{
                      {"j\x01" "a\x01" "b", ColumnType::Bool}, {k20, ColumnType::I64}}));  // open columns prefer I64
}

TEST(FastFieldsWriter, ValueErrors) {
  struct Case {
    const char* name;
    OwnedValue value;
    std::string error;
  };
  std::vector<Case> cases;
  auto obj = [](OwnedValue v) { return OwnedValue::object_of({{"x", std::move(v)}}); };
  cases.push_back({"facet leaf", obj(OwnedValue::facet(Facet::from_text("/a").value())),
                   "Schema error: 'not implemented: Facet support in dynamic fields is not yet implemented'"});
  cases.push_back({"bytes leaf", obj(OwnedValue::bytes({1})),
                   "Schema error: 'not implemented: Bytes support in dynamic fields is not yet implemented'"});
  cases.push_back({"ip leaf", obj(OwnedValue::ip_addr({})),
                   "Schema error: 'not implemented: IP address support in dynamic fields is not yet implemented'"});
  cases.push_back({"pre-tokenized leaf", obj(OwnedValue::pre_tok_str({})),
                   "Schema error: 'not implemented: Pre-tokenized string support in dynamic fields is not yet implemented'"});
  cases.push_back({"0 byte in key", OwnedValue::object_of({{std::string("a\0b", 3), OwnedValue::u64(1)}}),
                   "An IO error occurred: 'key may not contain the 0 byte'"});
  for (auto& c : cases) {
    auto w = FastFieldsWriter::from_schema(build({fast_json("j")}), TokenizerManager());
    ASSERT_TRUE(w);
    Document doc;
    doc.add_field_value(0, std::move(c.value));
    auto r = w->add_document(doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(w->num_docs(), 1u);
  }
  // A forced column takes only its own type.
  auto w = FastFieldsWriter::from_schema(build({fast_u64("n")}), TokenizerManager());
  ASSERT_TRUE(w);
  Document doc;
  doc.add_field_value(0, OwnedValue::i64(-1));
  auto r = w->add_document(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "An IO error occurred: 'Input type forbidden. This column has been forced to type U64, "
            "received I64'");
}

TEST(FastFieldsWriter, DatePrecisionAndTokenizedText) {
  DateOptions d;
  d.fast = true;
  d.precision = DatePrecision::Milliseconds;
  TextOptions t;
  t.fast = FastFieldTextOptions::tokenized("default");
  auto w = FastFieldsWriter::from_schema(build({{"d", FieldType::date(d)}, {"t", FieldType::text(t)}}),
                                         TokenizerManager::with_default());
  ASSERT_TRUE(w);
  Document doc;
  doc.add_field_value(0, OwnedValue::date(DateTime{-1'500'999}));
  doc.add_field_value(1, OwnedValue::str("Big cat"));
  ASSERT_TRUE(w->add_document(doc));
  VecWriter out;
  ASSERT_TRUE(w->serialize(1, std::nullopt, out));
  auto reader = columnar::ColumnarReader::open(FileSlice(out.take())).value();
  auto date_handles = reader.read_columns("d").value();
  auto date = date_handles.at(0).open().value();
  const auto& dc = std::get<columnar::Column<DateTime>>(date.column);
  EXPECT_EQ(dc.values->get_val(0).timestamp_nanos, -1'000'000);  // toward zero
  auto text_handles = reader.read_columns("t").value();
  auto text = text_handles.at(0).open().value();
  EXPECT_EQ(std::get<columnar::BytesColumn>(text.column).num_terms(), 2u);  // "big", "cat"
}

}  // namespace
}  // namespace sorvane
