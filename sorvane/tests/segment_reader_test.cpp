// Opening a segment assembled by hand from the postings serializer, the
// field-norm writer, the columnar writer and the document store: missing
// and damaged positions, own deletes with a custom alive set, the field
// index cache, empty readers, the field-norm error, and resolving
// fast-field names.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "postings_fixture.h"
#include "sorvane/columnar/columnar/writer.h"
#include "sorvane/fieldnorm/writer.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/store/store_reader.h"
#include "sorvane/store/store_writer.h"

namespace sorvane {
namespace {

using columnar::ColumnType;
using columnar::NumericalValue;
using testing::postings;
using testing::TermSpec;

constexpr uint32_t kDocs = 6;

// 0 body (text, positions, norms, stored)   1 title (text, freq, no norms)
// 2 plain (text, not indexed)               3 id (u64, indexed, fast)
// 4 facet                                   5 json (fast, dots expanded)
// 6 raw (json, fast, dots kept)             7 tag (text, fast)
Schema schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  body.stored = true;
  TextOptions title;
  title.indexing = TextFieldIndexing{RecordOption::Freq, false, "default"};
  TextOptions plain;
  plain.stored = true;
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::flag(true);
  json.expand_dots_enabled = true;
  JsonObjectOptions raw = json;
  raw.expand_dots_enabled = false;
  TextOptions tag;
  tag.fast = FastFieldTextOptions::flag(true);
  for (auto& e : std::vector<FieldEntry>{{"body", FieldType::text(body)}, {"title", FieldType::text(title)},
                                         {"plain", FieldType::text(plain)}, {"id", FieldType::u64(id)},
                                         {"facet", FieldType::facet({})}, {"json", FieldType::json_object(json)},
                                         {"raw", FieldType::json_object(raw)}, {"tag", FieldType::text(tag)}})
    EXPECT_TRUE(b.add_field(e));
  return std::move(b).build();
}

class SegmentFixture : public ::testing::Test {
 protected:
  SegmentFixture() : fx_(schema()) {}

  void SetUp() override {
    fx_.write({{0, {TermSpec{"hello", postings(kDocs, 0, 1, [](uint32_t i) { return 1 + i; })}}},
               {1, {TermSpec{"t", postings(2, 1, 3, [](uint32_t) { return 1u; })}}}});
    const Segment& seg = fx_.segment();
    FieldNormsWriter norms = FieldNormsWriter::for_schema(seg.schema());
    for (uint32_t d = 0; d < kDocs; ++d) norms.record(d, 0, 1 + d);
    ASSERT_TRUE(norms.serialize(CompositeWrite::wrap(std::move(*seg.open_write(SegmentComponent::FieldNorms))), nullptr));

    columnar::ColumnarWriter cols;
    // As the fast-field writer declares a u64 field's column.
    ASSERT_TRUE(cols.record_column_type("id", ColumnType::U64, false));
    for (uint32_t d = 0; d < kDocs; ++d) ASSERT_TRUE(cols.record_numerical(d, "id", NumericalValue::u64(100 + d)));
    ASSERT_TRUE(cols.record_numerical(0, "json\x01" "a\x01" "b", NumericalValue::u64(1)));
    ASSERT_TRUE(cols.record_str(1, "json\x01" "a\x01" "b", "x"));
    ASSERT_TRUE(cols.record_str(2, "raw\x01" "a.b", "y"));
    ASSERT_TRUE(cols.record_str(3, "facet", "f"));
    auto fast = seg.open_write(SegmentComponent::FastFields);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(cols.serialize(kDocs, std::nullopt, *fast));
    ASSERT_TRUE(fast->terminate());

    auto store = StoreWriter::create(std::make_unique<FileWriter>(std::move(*seg.open_write(SegmentComponent::Store))),
                                     Compressor::None, 16384, false);
    ASSERT_TRUE(store.has_value());
    for (uint32_t d = 0; d < kDocs; ++d) {
      const uint8_t doc[] = {static_cast<uint8_t>(d)};
      ASSERT_TRUE(store->store_bytes(doc));
    }
    ASSERT_TRUE(store->close());
    segment_.emplace(Segment(seg).with_max_doc(kDocs));
  }

  Result<SegmentReader> open(std::optional<AliveBitSet> custom = std::nullopt) const {
    return SegmentReader::open(*segment_, std::move(custom));
  }
  const ManagedDirectory& dir() const { return fx_.index().directory(); }

  testing::PostingsFixture fx_;
  std::optional<Segment> segment_;
};

TEST_F(SegmentFixture, OpensEveryComponent) {
  auto r = open();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->max_doc(), kDocs);
  EXPECT_EQ(r->num_docs(), kDocs);
  EXPECT_FALSE(r->alive_bitset().has_value());
  auto index = r->inverted_index(0);
  ASSERT_TRUE(index.has_value());
  auto info = (*index)->terms().get(std::span(reinterpret_cast<const uint8_t*>("hello"), 5));
  ASSERT_TRUE(info.has_value() && info->has_value());
  auto p = (*index)->postings_for_term_info(**info, IndexRecordOption::Position);
  ASSERT_TRUE(p.has_value());
  const auto got = testing::read_all(std::move(*p), true);
  ASSERT_EQ(got.size(), kDocs);
  EXPECT_EQ(got[5].tf, 6u);
  EXPECT_EQ(got[5].deltas, std::vector<uint32_t>(6, 1));
  auto norms = r->get_fieldnorms_reader(0);
  ASSERT_TRUE(norms.has_value());
  EXPECT_EQ(norms->fieldnorm(4), 5u);
  auto store = StoreReader::open(r->store_file(), 1);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store->get_document_bytes(3))[0], 3);
}

TEST_F(SegmentFixture, FieldIndexCacheEmptyReadersAndWarnings) {
  auto r = *open();
  common::log::CaptureSink logs;
  auto a = r.inverted_index(0), b = r.inverted_index(0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // cached
  EXPECT_EQ((*a)->record_option(), IndexRecordOption::Position);
  EXPECT_TRUE(logs.events().empty());

  // Not indexed: a warning naming the field, a fresh empty basic reader.
  auto p1 = r.inverted_index(2), p2 = r.inverted_index(2);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->get(), p2->get());
  EXPECT_EQ((*p1)->record_option(), IndexRecordOption::Basic);
  EXPECT_EQ((*p1)->terms().num_terms(), 0u);
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, common::log::Level::Warn);
  EXPECT_EQ(events[0].target, "sorvane::index::segment_reader");
  EXPECT_EQ(events[0].message, "Field \"plain\" does not seem indexed.");

  // Indexed but without terms in this segment: empty, its own option, no warning.
  logs.clear();
  auto id = r.inverted_index(3);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)->record_option(), IndexRecordOption::Basic);
  EXPECT_EQ((*id)->total_num_tokens(), 0u);
  EXPECT_TRUE(logs.events().empty());

  auto title = r.inverted_index(1);
  ASSERT_TRUE(title.has_value());
  auto info = *(*title)->terms().term_info_from_ord(0);
  auto p = (*title)->postings_for_term_info(info, IndexRecordOption::Position);
  ASSERT_TRUE(p.has_value());
  std::vector<uint32_t> pos{9};
  p->positions(pos);
  EXPECT_TRUE(pos.empty());  // a freq field read with positions asked for: none

  auto missing = r.get_fieldnorms_reader(1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SorvaneError::Kind::SchemaError);
  EXPECT_EQ(*missing.error().text(),
            "Field norm not found for field \"title\". Was the field set to record norm during indexing?");
}

TEST_F(SegmentFixture, ThreadsOpeningOneFieldAllGetAReader) {
  const SegmentReader r = *open();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto index = r.inverted_index(0);
        if (index && (*index)->terms().num_terms() == 1) ok.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
  // Afterwards one reader is cached and handed out.
  EXPECT_EQ(r.inverted_index(0)->get(), r.inverted_index(0)->get());
}

TEST_F(SegmentFixture, MissingPositionsAreEmptyDamagedOnesAnError) {
  const std::string pos = segment_->relative_path(SegmentComponent::Positions);
  const auto body = *dir().atomic_read(pos);
  ASSERT_TRUE(dir().delete_(pos).has_value());
  auto r = open();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->positions_composite().num_sub_files(), 0u);
  // The positions of a field that has postings are then missing.
  auto index = r->inverted_index(0);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().kind(), SorvaneError::Kind::DataCorruption);
  EXPECT_EQ(index.error().data_corruption()->comment,
            "Failed to open field \"body\"'s positions in the composite file. Has the schema been modified?");

  std::vector<uint8_t> damaged = body;
  damaged[damaged.size() - 10] ^= 0xFF;  // inside the footer
  ASSERT_TRUE(dir().atomic_write(pos, damaged).has_value());
  auto bad = open();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SorvaneError::Kind::OpenReadError);
}

AliveBitSet alive_of(uint32_t max, std::initializer_list<uint32_t> docs) {
  BitSet s = BitSet::with_max_value(max);
  for (uint32_t d : docs) s.insert(d);
  return AliveBitSet::from_bitset(s);
}

TEST_F(SegmentFixture, OwnDeletesIntersectACustomAliveSet) {
  // Documents 1 and 3 deleted at opstamp 7.
  Segment with_deletes = Segment(*segment_).with_delete_meta(2, 7);
  {
    auto w = with_deletes.open_write(SegmentComponent::Delete);
    ASSERT_TRUE(w.has_value());
    BitSet own = BitSet::with_max_value(kDocs);
    for (uint32_t d : {0, 2, 4, 5}) own.insert(d);
    ASSERT_TRUE(own.serialize(*w));
    ASSERT_TRUE(w->terminate());
  }
  auto own_only = SegmentReader::open(with_deletes);
  ASSERT_TRUE(own_only.has_value());
  EXPECT_EQ(own_only->num_docs(), 4u);
  EXPECT_EQ(own_only->delete_opstamp(), std::optional<uint64_t>(7));
  EXPECT_TRUE(own_only->is_deleted(3));

  auto both = SegmentReader::open(with_deletes, alive_of(kDocs, {1, 2, 3, 4}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->num_docs(), 2u);  // 2 and 4
  for (uint32_t d = 0; d < kDocs; ++d) EXPECT_EQ(both->is_deleted(d), d != 2 && d != 4) << d;

  auto custom_only = open(alive_of(kDocs, {5}));
  ASSERT_TRUE(custom_only.has_value());
  EXPECT_EQ(custom_only->num_docs(), 1u);

  auto other_shape = open(alive_of(kDocs + 1, {5}));
  ASSERT_FALSE(other_shape.has_value());
  EXPECT_EQ(other_shape.error().kind(), SorvaneError::Kind::InvalidArgument);

  // A deletes file of another document count is corrupt; one with fewer
  // words than documents deletes the documents past them.
  for (auto [max, words, ok] : {std::tuple{kDocs + 64, 2, false}, std::tuple{kDocs, 0, true}}) {
    Segment s = Segment(*segment_).with_delete_meta(1, 8 + words);
    std::vector<uint8_t> file;
    append_u32_le(file, max);
    for (int i = 0; i < words; ++i) append_u64_le(file, ~uint64_t{0});
    auto w = s.open_write(SegmentComponent::Delete);
    ASSERT_TRUE(w && w->write_all(file) && w->terminate());
    auto r = SegmentReader::open(s);
    ASSERT_EQ(r.has_value(), ok);
    if (ok) {
      EXPECT_EQ(r->num_docs(), 0u);
    } else {
      EXPECT_EQ(r.error().kind(), SorvaneError::Kind::DataCorruption);
    }
  }
}

TEST_F(SegmentFixture, FastFieldNameResolution) {
  auto r = *open();
  const FastFieldReaders& ff = r.fast_fields();
  struct Case {
    const char* name;
    std::optional<std::string> column;  // nothing: no column
    bool error = false;
  };
  const Case cases[] = {
      {"id", "id"},
      {"facet", "facet"},  // facets are fast without a flag
      {"body", std::nullopt, true},
      {"json", std::nullopt},
      {"json.a.b", "json\x01" "a\x01" "b"},
      {"json.a\\.b", "json\x01" "a\x01" "b"},  // dots expanded: the escape is only a dot
      {"raw.a\\.b", "raw\x01" "a.b"},
      {"raw.a.b", "raw\x01" "a\x01" "b"},
      {"id.x", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ff.resolve_column_name(c.name);
    ASSERT_EQ(got.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(got.error().kind(), SorvaneError::Kind::InvalidArgument);
      EXPECT_EQ(*got.error().text(), std::string("Field \"") + c.name + "\" is not configured as fast field");
      continue;
    }
    EXPECT_EQ(*got, c.column) << c.name;
  }
  // A path stored as numbers and strings has two handles; the number 1 is
  // stored as I64, so asking for U64 finds nothing.
  auto num = ff.fast_field_column_for_key("json.a.b", ColumnType::I64);
  auto str = ff.fast_field_column_for_key("json.a.b", ColumnType::Str);
  ASSERT_TRUE(num && str && *num && *str);
  EXPECT_EQ(ff.columnar().read_columns("json\x01" "a\x01" "b")->size(), 2u);
  EXPECT_FALSE(ff.fast_field_column_for_key("json.a.b", ColumnType::U64)->has_value());
  const ColumnType only_str[] = {ColumnType::Str};
  auto first = ff.first_u64_column(std::span<const ColumnType>(only_str), "json.a.b");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->second, ColumnType::Str);
  const ColumnType only_bool[] = {ColumnType::Bool};
  EXPECT_FALSE(ff.first_u64_column(std::span<const ColumnType>(only_bool), "json.a.b")->has_value());
  auto any = ff.first_u64_column(std::nullopt, "id");
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->second, ColumnType::U64);
}

TEST_F(SegmentFixture, EveryComponentButPositionsMustBePresent) {
  for (SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
                             SegmentComponent::FastFields, SegmentComponent::FieldNorms}) {
    const std::string path = segment_->relative_path(c);
    const auto bytes = *dir().atomic_read(path);
    ASSERT_TRUE(dir().delete_(path).has_value());
    auto r = open();
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), SorvaneError::Kind::OpenReadError) << path;
    ASSERT_TRUE(dir().atomic_write(path, bytes).has_value());
  }
  EXPECT_TRUE(open().has_value());
}

}  // namespace
}  // namespace sorvane
