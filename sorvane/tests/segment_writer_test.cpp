#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sorvane/index/index.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/fieldnorm/reader.h"
#include "sorvane/schema/document/de.h"
#include "sorvane/store/store_reader.h"
#include "sorvane/termdict/fst_termdict/termdict.h"

namespace sorvane {
namespace {

using Bytes = std::vector<uint8_t>;

Schema build(std::vector<FieldEntry> entries) {
  SchemaBuilder b;
  for (auto& e : entries) EXPECT_TRUE(b.add_field(std::move(e)));
  return std::move(b).build();
}

NumericOptions indexed_num(bool fast = false, bool norms = false) {
  NumericOptions o;
  o.indexed = true;
  o.fast = fast;
  o.fieldnorms = norms;
  return o;
}
DateOptions indexed_date() {
  DateOptions o;
  o.indexed = true;
  return o;
}
JsonObjectOptions json(bool expand_dots) {
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing{};
  o.expand_dots_enabled = expand_dots;
  return o;
}
TextOptions text(RecordOption r, bool stored = false) {
  TextOptions o;
  o.indexing = TextFieldIndexing{r, true, "default"};
  o.stored = stored;
  return o;
}

Index make_index(Schema schema, IndexSettings settings = {}) {
  auto index = IndexBuilder().schema(std::move(schema)).settings(std::move(settings)).create_in_ram();
  EXPECT_TRUE(index) << index.error().to_string();
  return std::move(*index);
}

SegmentWriter make_writer(const Index& index, uint64_t budget = 15'000'000) {
  auto w = SegmentWriter::create(budget, index.new_segment());
  EXPECT_TRUE(w) << w.error().to_string();
  return std::move(*w);
}

Result<void> add(SegmentWriter& w, uint64_t opstamp, std::vector<std::pair<Field, OwnedValue>> values) {
  AddOperation op;
  op.opstamp = opstamp;
  op.document.field_values = std::move(values);
  return w.add_document(std::move(op));
}

// Keys as strings of bytes (easier on the compiler's bounds warnings).
std::set<std::string> term_keys(const SegmentWriter& w) {
  std::set<std::string> out;
  const auto& ctx = w.indexing_context();
  ctx.term_index.for_each_addr(ctx.term_arena,
                               [&](std::span<const uint8_t> key, uint32_t) {
                                 out.emplace(reinterpret_cast<const char*>(key.data()), key.size());
                               });
  return out;
}

std::string key(Field f, char type, const Bytes& value) {
  std::string k;
  for (int shift : {24, 16, 8, 0}) k.push_back(static_cast<char>(f >> shift));
  k.push_back(type);
  for (uint8_t b : value) k.push_back(static_cast<char>(b));
  return k;
}

TEST(SegmentWriterIntake, TermBytesPerFieldType) {
  struct Case {
    const char* name;
    FieldType type;
    OwnedValue value;
    std::set<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"u64 5", FieldType::u64(indexed_num()), OwnedValue::u64(5), {key(0, 'u', {0, 0, 0, 0, 0, 0, 0, 5})}},
      {"i64 -1", FieldType::i64(indexed_num()), OwnedValue::i64(-1),
       {key(0, 'i', {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"i64 0", FieldType::i64(indexed_num()), OwnedValue::i64(0), {key(0, 'i', {0x80, 0, 0, 0, 0, 0, 0, 0})}},
      {"f64 -0.0", FieldType::f64(indexed_num()), OwnedValue::f64(-0.0),
       {key(0, 'f', {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
      {"f64 +0.0", FieldType::f64(indexed_num()), OwnedValue::f64(0.0), {key(0, 'f', {0x80, 0, 0, 0, 0, 0, 0, 0})}},
      {"bool true", FieldType::boolean(indexed_num()), OwnedValue::boolean(true),
       {key(0, 'o', {0, 0, 0, 0, 0, 0, 0, 1})}},
      // -1.5 s is cut toward zero to -1 s: (-1e9) XOR 2^63.
      {"date -1.5 s", FieldType::date(indexed_date()), OwnedValue::date(DateTime{-1'500'000'000}),
       {key(0, 'd', {0x7F, 0xFF, 0xFF, 0xFF, 0xC4, 0x65, 0x36, 0x00})}},
      {"bytes", FieldType::bytes(BytesOptions{true, false, false, false}), OwnedValue::bytes({0, 0xFF}),
       {key(0, 'b', {0, 0xFF})}},
      {"ip", FieldType::ip_addr(IpAddrOptions{false, false, true, false}),
       OwnedValue::ip_addr(ipv4_mapped(10, 0, 0, 1)),
       {key(0, 'p', {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1})}},
      {"facet of two segments", FieldType::facet({}), OwnedValue::facet(Facet::from_text("/a/b").value()),
       {key(0, 'h', {}), key(0, 'h', {'a'}), key(0, 'h', {'a', 0, 'b'})}},
      {"text", FieldType::text(text(RecordOption::Position)), OwnedValue::str("Hello hello World"),
       {key(0, 's', {'h', 'e', 'l', 'l', 'o'}), key(0, 's', {'w', 'o', 'r', 'l', 'd'})}},
      {"text field given a u64", FieldType::text(text(RecordOption::Basic)), OwnedValue::u64(1), {}},
      {"not indexed", FieldType::u64({}), OwnedValue::u64(1), {}},
      {"json", FieldType::json_object(json(false)),
       OwnedValue::object_of({{"n", OwnedValue::i64(-1)}, {"s", OwnedValue::str("X y")}, {"z", OwnedValue::null()}}),
       {key(0, 'j', {0, 0, 0, 0, 'i', 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        key(0, 'j', {0, 0, 0, 1, 's', 'x'}), key(0, 'j', {0, 0, 0, 1, 's', 'y'})}},
  };
  for (const auto& c : cases) {
    Index index = make_index(build({{"f", c.type}}));
    SegmentWriter w = make_writer(index);
    ASSERT_TRUE(add(w, 0, {{0, c.value}})) << c.name;
    EXPECT_EQ(term_keys(w), c.keys) << c.name;
  }
}

TEST(SegmentWriterIntake, JsonPathsAndDotExpansion) {
  for (bool expand : {true, false}) {
    Index index = make_index(build({{"j", FieldType::json_object(json(expand))}}));
    SegmentWriter w = make_writer(index);
    ASSERT_TRUE(add(w, 0, {{0, OwnedValue::object_of({{"b", OwnedValue::u64(1)},
                                                      {"a.b", OwnedValue::u64(2)}})}}));
    // Keys are walked in order: "a.b" first, so it has id 0.
    const auto& paths = w.indexing_context().path_to_unordered_id;
    EXPECT_EQ(paths.ordered_id_to_path(),
              (std::vector<std::string>{expand ? "a\x01" "b" : "a.b", "b"}));
  }
  // Ids by first appearance across documents; ordered ids by path bytes.
  Index index = make_index(build({{"j", FieldType::json_object(json(false))}}));
  SegmentWriter w = make_writer(index);
  ASSERT_TRUE(add(w, 0, {{0, OwnedValue::object_of({{"b", OwnedValue::u64(1)}})}}));
  ASSERT_TRUE(add(w, 1, {{0, OwnedValue::object_of({{"a", OwnedValue::u64(1)}, {"b", OwnedValue::u64(2)}})}}));
  const auto& paths = w.indexing_context().path_to_unordered_id;
  EXPECT_EQ(paths.unordered_id_to_ordered_id(), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(paths.ordered_id_to_path(), (std::vector<std::string>{"a", "b"}));
}

TEST(SegmentWriterIntake, Errors) {
  struct Case {
    const char* name;
    FieldType type;
    OwnedValue value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"u64 field given a string", FieldType::u64(indexed_num()), OwnedValue::str("5"),
       "Schema error: 'Expected a U64 for field \"f\\\"x\"'"},
      {"date field given an array", FieldType::date(indexed_date()), OwnedValue::array({}),
       "Schema error: 'Expected a Date for field \"f\\\"x\"'"},
      {"json field given a leaf", FieldType::json_object(json(false)), OwnedValue::u64(1),
       "Schema error: 'Expected a Json for field \"f\\\"x\"'"},
      {"facet field given text", FieldType::facet({}), OwnedValue::str("/a"),
       "Schema error: 'Expected a Facet for field \"f\\\"x\"'"},
      {"bytes leaf inside json", FieldType::json_object(json(false)),
       OwnedValue::object_of({{"k", OwnedValue::bytes({1})}}),
       "Schema error: 'not implemented: Bytes support in dynamic fields is not yet implemented'"},
  };
  for (const auto& c : cases) {
    Index index = make_index(build({{"f\"x", c.type}}));
    SegmentWriter w = make_writer(index);
    auto r = add(w, 7, {{0, c.value}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(w.max_doc(), 0u) << c.name;
  }
  Index index = make_index(build({{"f", FieldType::u64(indexed_num())}}));
  SegmentWriter w = make_writer(index);
  auto r = add(w, 0, {{3, OwnedValue::u64(1)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SorvaneError::Kind::SchemaError);
}

TEST(SegmentWriterCreate, InitialTableSize) {
  const std::vector<std::pair<uint64_t, uint64_t>> ok = {
      {24'579, 1024},       {49'154, 1024},      {49'155, 2048},       {98'306, 2048},
      {98'307, 4096},       {12'582'914, 262'144}, {12'582'915, 524'288}, {15'000'000, 524'288},
      {uint64_t{1} << 40, 524'288}};
  for (auto [budget, slots] : ok) EXPECT_EQ(initial_table_size(budget).value(), slots) << budget;
  auto e = initial_table_size(24'578);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), SorvaneError::Kind::InvalidArgument);
  EXPECT_EQ(*e.error().text(),
            "per thread memory budget (=24578) is too small. Raise the memory budget or lower the number "
            "of threads.");
}

TEST(SegmentWriterCreate, RefusedSetUps) {
  {
    TextOptions t = text(RecordOption::Basic);
    t.indexing->tokenizer = "nope";
    Index index = make_index(build({{"body", FieldType::text(t)}}));
    auto w = SegmentWriter::create(15'000'000, index.new_segment());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "Schema error: 'Error getting tokenizer for field: body'");
  }
  {
    // A fast field without a numerical or date column would order nothing.
    IndexSettings s;
    s.sort_by_field = IndexSortByField{"t", Order::Asc};
    TextOptions t;
    t.fast = FastFieldTextOptions::flag(true);
    Index index = make_index(build({{"t", FieldType::text(t)}}), s);
    auto w = SegmentWriter::create(15'000'000, index.new_segment());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), SorvaneError::Kind::InvalidArgument);
    EXPECT_NE(w.error().to_string().find("\"t\""), std::string::npos);
  }
  {
    Index index = make_index(build({{"f", FieldType::u64({})}}));
    auto w = SegmentWriter::create(24'578, index.new_segment());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), SorvaneError::Kind::InvalidArgument);
  }
}

TEST(SegmentWriterIntake, MemUsageAddsItsParts) {
  const Schema schema = build({{"body", FieldType::text(text(RecordOption::Position, true))},
                               {"n", FieldType::u64(indexed_num(true, true))}});
  Index index = make_index(schema);
  SegmentWriter w = make_writer(index, 1'000'000);  // 32,768 slots
  constexpr uint64_t kPage = 1 << 20;
  const uint64_t fast = FastFieldsWriter::from_schema(schema, TokenizerManager()).value().mem_usage();
  // The table, one page in each arena, two norm buffers with room for
  // 1,000 documents, the fast fields, an empty store block.
  const uint64_t fresh = w.mem_usage();
  EXPECT_EQ(fresh, 32'768 * 8 + 2 * kPage + 2 * 1000 + fast);
  // 20 tokens of 60,000 bytes: a second page of terms, and the stored text
  // in the store's block.
  std::string body;
  for (char c = 'a'; c < 'a' + 20; ++c) body += std::string(60'000, c) + " ";
  ASSERT_TRUE(add(w, 0, {{0, OwnedValue::str(body)}, {1, OwnedValue::u64(3)}}));
  EXPECT_EQ(w.indexing_context().term_arena.num_pages(), 2u);
  EXPECT_GE(w.mem_usage(), fresh + kPage + body.size());
}

// The bytes of a component of a written segment (footer stripped).
Bytes component(const Segment& segment, SegmentComponent c) {
  auto slice = segment.open_read(c);
  EXPECT_TRUE(slice) << segment.relative_path(c);
  if (!slice) return {};
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes);
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

TEST(SegmentWriterFinalize, EmptySegment) {
  Index index = make_index(build({{"body", FieldType::text(text(RecordOption::Position))}}));
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(15'000'000, segment);
  ASSERT_TRUE(w);
  auto opstamps = std::move(*w).finalize();
  ASSERT_TRUE(opstamps) << opstamps.error().to_string();
  EXPECT_TRUE(opstamps->empty());
  for (auto c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
    auto composite = CompositeFile::open(FileSlice(component(segment, c)));
    ASSERT_TRUE(composite);
    EXPECT_EQ(composite->num_sub_files(), 0u);
  }
  auto store = StoreReader::open(FileSlice(component(segment, SegmentComponent::Store)), 0);
  ASSERT_TRUE(store);
}

// The stored documents of a written segment, decoded, in doc order.
std::vector<std::vector<std::pair<Field, OwnedValue>>> stored_docs(const Segment& segment, uint32_t n) {
  auto store = StoreReader::open(FileSlice(component(segment, SegmentComponent::Store)), 0);
  EXPECT_TRUE(store);
  std::vector<std::vector<std::pair<Field, OwnedValue>>> out;
  for (uint32_t d = 0; d < n; ++d) {
    auto bytes = store->get_document_bytes(d);
    EXPECT_TRUE(bytes);
    out.push_back(deserialize_stored_document(bytes->as_slice()).value());
  }
  return out;
}

TEST(SegmentWriterFinalize, DocumentWithoutStoredValuesWritesCountZero) {
  Index index = make_index(build({{"n", FieldType::u64(indexed_num())}}));
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(15'000'000, segment);
  ASSERT_TRUE(w);
  ASSERT_TRUE(add(*w, 0, {{0, OwnedValue::u64(1)}}));
  ASSERT_TRUE(std::move(*w).finalize());
  auto store = StoreReader::open(FileSlice(component(segment, SegmentComponent::Store)), 0);
  ASSERT_TRUE(store);
  auto bytes = store->get_document_bytes(0);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->as_slice().begin(), bytes->as_slice().end()), Bytes{0x80});
}

// Three documents with opstamps 10, 11, 12 whose sort values order them
// 2, 0, 1.
struct SortedRun {
  Segment segment;
  std::vector<uint64_t> opstamps;
};
SortedRun write_sorted(bool dedicated_thread, std::optional<Order> order) {
  IndexSettings s;
  if (order) s.sort_by_field = IndexSortByField{"n", *order};
  s.docstore_compress_dedicated_thread = dedicated_thread;
  NumericOptions n = indexed_num(true, true);
  n.stored = true;
  Index index = make_index(build({{"n", FieldType::u64(n)}, {"body", FieldType::text(text(RecordOption::Position, true))}}), s);
  index.set_segment_id_source([] { return std::array<uint8_t, 16>{1, 2, 3}; });
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(15'000'000, segment);
  EXPECT_TRUE(w);
  const std::vector<std::pair<uint64_t, std::string>> docs = {{5, "a"}, {9, "b b"}, {1, "c c c"}};
  for (uint64_t i = 0; i < docs.size(); ++i) {
    EXPECT_TRUE(add(*w, 10 + i, {{0, OwnedValue::u64(docs[i].first)}, {1, OwnedValue::str(docs[i].second)}}));
  }
  auto opstamps = std::move(*w).finalize();
  EXPECT_TRUE(opstamps) << opstamps.error().to_string();
  return {segment, opstamps.value_or(std::vector<uint64_t>{})};
}

TEST(SegmentWriterFinalize, SortedIndexRemapsDocuments) {
  SortedRun run = write_sorted(true, Order::Asc);
  EXPECT_EQ(run.opstamps, (std::vector<uint64_t>{12, 10, 11}));
  // The store, in the new order.
  auto docs = stored_docs(run.segment, 3);
  std::vector<uint64_t> ns;
  for (auto& d : docs) ns.push_back(*d.at(0).second.as_u64());
  EXPECT_EQ(ns, (std::vector<uint64_t>{1, 5, 9}));
  // The arrival order stays in the temporary store.
  EXPECT_FALSE(component(run.segment, SegmentComponent::TempStore).empty());
  // Field norms: token counts 3, 1, 2 for the body; one value each for n.
  auto norms = FieldNormReaders::open(FileSlice(component(run.segment, SegmentComponent::FieldNorms))).value();
  auto body = norms.get_field(1).value().value();
  EXPECT_EQ((std::vector<uint32_t>{body.fieldnorm(0), body.fieldnorm(1), body.fieldnorm(2)}),
            (std::vector<uint32_t>{3, 1, 2}));
  // The fast column, in the new order.
  auto columnar = columnar::ColumnarReader::open(FileSlice(component(run.segment, SegmentComponent::FastFields))).value();
  auto handles = columnar.read_columns("n").value();
  auto column = handles.at(0).open().value();
  const auto& values = std::get<columnar::Column<uint64_t>>(column.column).values;
  EXPECT_EQ((std::vector<uint64_t>{values->get_val(0), values->get_val(1), values->get_val(2)}),
            (std::vector<uint64_t>{1, 5, 9}));

  SortedRun desc = write_sorted(true, Order::Desc);
  EXPECT_EQ(desc.opstamps, (std::vector<uint64_t>{11, 10, 12}));
}

TEST(SegmentWriterFinalize, SameBytesWithAndWithoutTheCompressorThread) {
  for (std::optional<Order> order : {std::optional<Order>(), std::optional(Order::Asc)}) {
    SortedRun a = write_sorted(true, order);
    SortedRun b = write_sorted(false, order);
    EXPECT_EQ(a.opstamps, b.opstamps);
    for (SegmentComponent c : {SegmentComponent::Postings, SegmentComponent::Positions,
                               SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                               SegmentComponent::Terms, SegmentComponent::Store}) {
      EXPECT_EQ(component(a.segment, c), component(b.segment, c)) << a.segment.relative_path(c);
    }
  }
}

TEST(SegmentWriterFinalize, JsonTermsFollowThePathOrder) {
  Index index = make_index(build({{"j", FieldType::json_object(json(false))}}));
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(15'000'000, segment);
  ASSERT_TRUE(w);
  ASSERT_TRUE(add(*w, 0, {{0, OwnedValue::object_of({{"b", OwnedValue::str("x")}})}}));
  ASSERT_TRUE(add(*w, 1, {{0, OwnedValue::object_of({{"a", OwnedValue::u64(2)}, {"b", OwnedValue::str("w")}})}}));
  ASSERT_TRUE(std::move(*w).finalize());
  auto terms = CompositeFile::open(FileSlice(component(segment, SegmentComponent::Terms))).value();
  auto dict = TermDictionary::open(terms.open_read(0).value()).value();
  std::vector<std::string> keys;
  auto stream = dict.stream();
  while (stream.advance()) keys.emplace_back(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
  EXPECT_EQ(keys, (std::vector<std::string>{std::string("a\0u\0\0\0\0\0\0\0\x02", 11),
                                            std::string("b\0sw", 4), std::string("b\0sx", 4)}));
}

TEST(SegmentSerializer, AMergeOfASortedIndexWritesTheFinalStore) {
  IndexSettings s;
  s.sort_by_field = IndexSortByField{"n", Order::Asc};
  Index index = make_index(build({{"n", FieldType::u64(indexed_num(true))}}), s);
  for (bool in_merge : {false, true}) {
    Segment segment = index.new_segment();
    auto serializer = SegmentSerializer::create(segment, in_merge);
    ASSERT_TRUE(serializer) << serializer.error().to_string();
    ASSERT_TRUE(std::move(*serializer).close());
    const auto& dir = index.directory();
    EXPECT_EQ(dir.exists(segment.relative_path(SegmentComponent::Store)).value(), in_merge);
    EXPECT_EQ(dir.exists(segment.relative_path(SegmentComponent::TempStore)).value(), !in_merge);
    // Opening twice fails: the components exist.
    auto again = SegmentSerializer::create(segment, in_merge);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), SorvaneError::Kind::OpenWriteError);
  }
}

}  // namespace
}  // namespace sorvane
