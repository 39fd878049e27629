// The merger, checked by reading segments back: a merge of many segments
// of random documents equals one fresh segment of the same documents (the
// alive ones, in the mapping's order) in terms, postings with positions,
// field norms, stored documents and fast-field values; stores stacked from
// 6 blocks and re-stored below; sorted indexes stacked when their ranges
// are in order and shuffled when they overlap; documents deleted through
// custom alive sets vanish with their own terms; the document limit; and a
// merge started by the updater after the eighth commit; queued deletes
// applied to a new segment, written to its delete file and merged away.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "sorvane/index/index.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/indexer/deletes.h"
#include "sorvane/indexer/index_writer.h"
#include "sorvane/indexer/merger.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/store/store_reader.h"
#include "schema_fixture.h"

namespace sorvane {
namespace {

enum F : Field { kBody, kTitle, kNum, kNeg, kJson };

Schema schema() {
  SchemaBuilder b;
  const auto text = text_field;
  NumericOptions num;
  num.indexed = num.fast = num.stored = num.fieldnorms = true;
  NumericOptions neg;
  neg.indexed = neg.fast = true;
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  json.fast = FastFieldTextOptions::flag(true);
  EXPECT_TRUE(b.add_field({"body", text(RecordOption::Position, true)}));
  EXPECT_TRUE(b.add_field({"title", text(RecordOption::Freq, false)}));
  EXPECT_TRUE(b.add_field({"num", FieldType::u64(num)}));
  EXPECT_TRUE(b.add_field({"neg", FieldType::i64(neg)}));
  EXPECT_TRUE(b.add_field({"json", FieldType::json_object(json)}));
  return std::move(b).build();
}

// `own` is a word only this document holds; num is absent from every
// fifth document and neg repeated in every third.
Document random_doc(std::mt19937& rng, uint32_t id, std::optional<uint64_t> num = std::nullopt) {
  static const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
  Document d;
  std::string body;
  const int len = 1 + static_cast<int>(rng() % 12);
  for (int i = 0; i < len; ++i) body += words[rng() % words.size()] + " ";
  body += "own" + std::to_string(id);
  d.add_field_value(kBody, OwnedValue::str(body));
  d.add_field_value(kTitle, OwnedValue::str(words[rng() % 3] + " " + words[rng() % 3]));
  if (num) {
    d.add_field_value(kNum, OwnedValue::u64(*num));
  } else if (id % 5) {
    d.add_field_value(kNum, OwnedValue::u64(rng() % 1000));
  }
  for (uint32_t k = 0; k < 1 + (id % 3 == 0); ++k) d.add_field_value(kNeg, OwnedValue::i64(-static_cast<int64_t>(rng() % 50)));
  d.add_field_value(kJson, OwnedValue::object_of({{"k", OwnedValue::str(words[rng() % words.size()])},
                                                  {"n", OwnedValue::u64(rng() % 4)}}));
  return d;
}

Segment write_segment(const Index& index, const std::vector<Document>& docs) {
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(15'000'000, segment);
  EXPECT_TRUE(w) << w.error().to_string();
  for (uint32_t i = 0; i < docs.size(); ++i) EXPECT_TRUE(w->add_document(AddOperation{i, docs[i]}));
  EXPECT_TRUE(std::move(*w).finalize());
  return std::move(segment).with_max_doc(static_cast<uint32_t>(docs.size()));
}

Segment merge(const Index& index, const std::vector<Segment>& segments,
              std::vector<std::optional<AliveBitSet>> alive = {}, MappingType* type = nullptr) {
  auto merger = IndexMerger::open(index.schema(), index.settings(), segments, std::move(alive));
  EXPECT_TRUE(merger) << merger.error().to_string();
  if (type) *type = merger->get_doc_id_mapping().value().mapping_type;
  Segment out = index.new_segment();
  auto written = merger->write(SegmentSerializer::create(out, true).value());
  EXPECT_TRUE(written) << written.error().to_string();
  return std::move(out).with_max_doc(*written);
}

// Everything a search could read back, by new document id.
struct Dump {
  std::map<std::pair<Field, std::string>, std::map<uint32_t, std::pair<uint32_t, std::vector<uint32_t>>>> postings;
  std::map<Field, std::vector<uint8_t>> norms;
  std::vector<std::string> stored;
  std::map<std::string, std::vector<std::vector<uint64_t>>> columns;
  bool operator==(const Dump&) const = default;
};

Dump dump(const Segment& segment) {
  Dump d;
  auto r = SegmentReader::open(segment);
  EXPECT_TRUE(r) << r.error().to_string();
  const Schema& s = segment.schema();
  for (Field f = 0; f < s.num_fields(); ++f) {
    if (!s.get_field_entry(f).is_indexed()) continue;
    auto inv = r->inverted_index(f).value();
    auto stream = inv->terms().stream();
    while (stream.advance()) {
      auto p = inv->postings_for_term_info(stream.value(), RecordOption::Position).value();
      auto& docs = d.postings[{f, std::string(stream.key().begin(), stream.key().end())}];
      int64_t prev = -1;
      for (uint32_t doc = p.doc(); doc != TERMINATED; doc = p.advance()) {
        EXPECT_GT(doc, prev) << "postings out of order";
        prev = doc;
        std::vector<uint32_t> positions;
        p.positions(positions);
        docs[doc] = {p.term_freq(), positions};
      }
    }
    EXPECT_FALSE(stream.error());
    if (auto n = r->get_fieldnorms_reader(f)) {
      for (uint32_t doc = 0; doc < r->max_doc(); ++doc) d.norms[f].push_back(n->fieldnorm_id(doc));
    }
  }
  auto store = StoreReader::open(r->store_file(), 0).value();
  for (uint32_t doc = 0; doc < r->max_doc(); ++doc) {
    auto bytes = store.get_document_bytes(doc).value();
    d.stored.emplace_back(reinterpret_cast<const char*>(bytes.as_slice().data()), bytes.as_slice().size());
  }
  const auto columns = r->fast_fields().columnar().list_all_columns().value();
  for (const auto& [name, handle] : columns) {
    auto col = handle.open().value().coerce_to_u64();
    if (!col) continue;  // text columns: their terms are checked through the postings
    auto& rows = d.columns[name + "/" + std::to_string(static_cast<int>(handle.column_type()))];
    for (uint32_t doc = 0; doc < r->max_doc(); ++doc) {
      std::vector<uint64_t> vals;
      auto range = col->index.value_row_ids(doc);
      for (uint32_t i = range.start; i < range.end; ++i) vals.push_back(col->values->get_val(i));
      rows.push_back(vals);
    }
  }
  return d;
}

void expect_same(const Dump& got, const Dump& want) {
  EXPECT_EQ(got.postings.size(), want.postings.size());
  for (const auto& [key, docs] : want.postings) {
    auto it = got.postings.find(key);
    if (it == got.postings.end()) {
      ADD_FAILURE() << "missing term of field " << key.first << ": " << testing::PrintToString(key.second);
      continue;
    }
    EXPECT_EQ(it->second, docs) << "field " << key.first << " term " << testing::PrintToString(key.second);
  }
  EXPECT_EQ(got.norms, want.norms);
  EXPECT_EQ(got.stored, want.stored);
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_FALSE(want.columns.empty());
}

TEST(Merger, ManySegmentsMergeIntoTheSegmentOfAllTheirDocuments) {
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  std::mt19937 rng(3);
  std::vector<Document> all;
  std::vector<Segment> segments;
  for (int s = 0; s < 9; ++s) {
    std::vector<Document> docs;
    const uint32_t n = 1 + rng() % 300;
    for (uint32_t i = 0; i < n; ++i) docs.push_back(random_doc(rng, static_cast<uint32_t>(all.size() + i)));
    segments.push_back(write_segment(index, docs));
    all.insert(all.end(), docs.begin(), docs.end());
  }
  MappingType type;
  const Segment merged = merge(index, segments, {}, &type);
  EXPECT_EQ(type, MappingType::Stacked);
  ASSERT_EQ(merged.meta().max_doc(), all.size());
  expect_same(dump(merged), dump(write_segment(index, all)));
}

TEST(Merger, DeletedDocumentsVanishWithTheirOwnTerms) {
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  std::mt19937 rng(8);
  std::vector<Document> docs[3];
  std::vector<Segment> segments;
  std::vector<std::optional<AliveBitSet>> alive;
  std::vector<Document> kept;
  uint32_t id = 0;
  for (int s = 0; s < 3; ++s) {
    const uint32_t n = 150 + 40 * s;
    BitSet set = BitSet::with_max_value_and_full(n);
    for (uint32_t i = 0; i < n; ++i, ++id) {
      docs[s].push_back(random_doc(rng, id));
      // Segment 1 keeps everything; the others lose every third document
      // (segment 2 all but its last).
      const bool gone = (s == 0 && i % 3 == 0) || (s == 2 && i + 1 < n);
      if (gone) {
        set.remove(i);
      } else {
        kept.push_back(docs[s].back());
      }
    }
    segments.push_back(write_segment(index, docs[s]));
    alive.push_back(s == 1 ? std::nullopt : std::optional(AliveBitSet::from_bitset(set)));
  }
  MappingType type;
  const Segment merged = merge(index, segments, alive, &type);
  EXPECT_EQ(type, MappingType::StackedWithDeletes);
  const Dump got = dump(merged);
  expect_same(got, dump(write_segment(index, kept)));
  // Segment 0's document 0 was deleted: its own word is gone.
  EXPECT_FALSE(got.postings.contains({kBody, "own0"}));
  EXPECT_TRUE(got.postings.contains({kBody, "own1"}));
}

TEST(Merger, StoresOfSixBlocksAreStackedAndSmallerOnesReStored) {
  IndexSettings settings;
  settings.docstore_blocksize = 100;  // about 3 stored documents a block
  Index index = IndexBuilder().schema(schema()).settings(settings).create_in_ram().value();
  auto body_doc = [](int i) {
    Document d;
    d.add_field_value(kBody, OwnedValue::str("word" + std::to_string(100 + i) + " padding"));
    return d;
  };
  auto blocks_of = [](const Segment& s) {
    auto r = SegmentReader::open(s).value();
    return StoreReader::open(r.store_file(), 0).value().skip_index().checkpoints().value();
  };
  // The documents one block holds; the 5-block store ends with a partly
  // filled block, so re-storing what follows it would move every boundary.
  std::vector<Document> probe, five, six;
  for (int i = 0; i < 30; ++i) probe.push_back(body_doc(i));
  const uint32_t per_block = blocks_of(write_segment(index, probe)).front().doc_end;
  ASSERT_GE(per_block, 2u);
  for (uint32_t i = 0; i < 5 * per_block - 1; ++i) five.push_back(body_doc(static_cast<int>(i)));
  for (uint32_t i = 0; i < 6 * per_block; ++i) six.push_back(body_doc(static_cast<int>(100 + i)));
  const Segment s5 = write_segment(index, five), s6 = write_segment(index, six);
  ASSERT_EQ(blocks_of(s5).size(), 5u);
  ASSERT_EQ(blocks_of(s6).size(), 6u);
  const auto six_blocks = blocks_of(s6);
  {
    // After the partly filled block, the 6-block store keeps its
    // boundaries, shifted by the documents before it.
    const Segment merged = merge(index, {s5, s6});
    size_t found = 0;
    for (const auto& b : blocks_of(merged)) {
      for (const auto& c : six_blocks) found += b.doc_start == c.doc_start + five.size() && b.doc_end == c.doc_end + five.size();
    }
    EXPECT_EQ(found, 6u);
    std::vector<Document> docs = five;
    docs.insert(docs.end(), six.begin(), six.end());
    EXPECT_EQ(dump(merged).stored, dump(write_segment(index, docs)).stored);
  }
  {
    // A second 5-block store is re-stored: its documents fill the partly
    // filled block, so every block but the last is full.
    const Segment merged = merge(index, {s5, write_segment(index, five)});
    const auto blocks = blocks_of(merged);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].doc_end - blocks[i].doc_start, per_block) << i;
    std::vector<Document> docs = five;
    docs.insert(docs.end(), five.begin(), five.end());
    EXPECT_EQ(dump(merged).stored, dump(write_segment(index, docs)).stored);
  }
}

TEST(Merger, SortedSegmentsStackWhenInOrderAndShuffleWhenOverlapping) {
  struct Case {
    Order order;
    std::vector<uint64_t> a, b;
    MappingType want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Order::Asc, {1, 2, 3, 5}, {5, 6, 9}, MappingType::Stacked},
           {Order::Asc, {5, 6, 9}, {1, 2, 3, 5}, MappingType::Stacked},  // readers re-ordered by minimum
           {Order::Asc, {1, 2, 4, 6}, {5, 7, 8, 9}, MappingType::Shuffled},
           {Order::Desc, {9, 7, 5}, {6, 3, 1}, MappingType::Shuffled},
           {Order::Desc, {5, 3, 1}, {9, 7, 5}, MappingType::Stacked},
       }) {
    IndexSettings settings;
    settings.sort_by_field = IndexSortByField{"num", c.order};
    Index index = IndexBuilder().schema(schema()).settings(settings).create_in_ram().value();
    std::mt19937 rng(1);
    std::vector<Document> a, b, all;
    uint32_t id = 0;
    for (uint64_t v : c.a) a.push_back(random_doc(rng, id++, v));
    for (uint64_t v : c.b) b.push_back(random_doc(rng, id++, v));
    MappingType type;
    const Segment merged = merge(index, {write_segment(index, a), write_segment(index, b)}, {}, &type);
    EXPECT_EQ(type, c.want);
    // A fresh sorted segment keeps equal values in arrival order; the
    // readers come smallest (largest with Desc) first.
    const bool a_first = c.order == Order::Asc ? c.a.front() <= c.b.front() : c.a.front() >= c.b.front();
    all = a_first ? a : b;
    for (const Document& d : a_first ? b : a) all.push_back(d);
    expect_same(dump(merged), dump(write_segment(index, all)));
  }
}

TEST(Merger, MergedSegmentsStayBelowTwoToTheThirtyOneDocuments) {
  EXPECT_TRUE(check_merged_doc_count(2'147'483'647));
  auto r = check_merged_doc_count(2'147'483'648);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SorvaneError::Kind::InvalidArgument);
  EXPECT_EQ(*r.error().text(),
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the limit 2147483648.");
  EXPECT_EQ((DocAddress{1, 7}.debug()), "DocAddress { segment_ord: 1, doc_id: 7 }");
}

TEST(Merger, UpdaterMergesEightCommittedSegments) {
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  auto w = IndexWriter::create_with_cpus(index, 15'000'000, 1);
  ASSERT_TRUE(w);
  std::mt19937 rng(4);
  for (uint32_t c = 0; c < 8; ++c) {
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(w->add_document(random_doc(rng, c * 10 + i)));
    ASSERT_TRUE(w->commit());
  }
  // The eighth commit starts a merge of all eight; its end saves meta.json.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  IndexMeta meta;
  while ((meta = load_metas(index.directory(), index.inventory()).value()).segments.size() != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 80u);
  const Dump got = dump(Segment(index, meta.segments[0]));
  EXPECT_EQ(got.stored.size(), 80u);
  EXPECT_TRUE(got.postings.contains({kBody, "own79"}));
}

// A delete selecting fixed documents.
struct DocsTarget final : DeleteTarget {
  explicit DocsTarget(std::vector<uint32_t> d) : docs(std::move(d)) {}
  Result<void> for_each_no_score(const SegmentReader&,
                                 const std::function<void(std::span<const uint32_t>)>& on_docs) const override {
    on_docs(docs);
    return {};
  }
  std::vector<uint32_t> docs;
};

TEST(Merger, QueuedDeletesReachTheSegmentItsDeleteFileAndTheMerge) {
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  std::mt19937 rng(2);
  std::vector<Document> docs;
  for (uint32_t i = 0; i < 6; ++i) docs.push_back(random_doc(rng, i));
  const Segment segment = write_segment(index, docs);  // documents stamped 0..5
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  // Nothing queued: answered without opening the segment (never written).
  EXPECT_FALSE(apply_deletes(index.new_segment().with_max_doc(3), cursor, std::vector<uint64_t>{0}).value());
  queue.push({3, std::make_shared<DocsTarget>(std::vector<uint32_t>{0, 4})});  // 4 was added after it
  queue.push({9, std::make_shared<DocsTarget>(std::vector<uint32_t>{1})});     // newer than every document
  const std::vector<uint64_t> stamps = {0, 1, 2, 3, 4, 5};
  auto alive = apply_deletes(segment, cursor, stamps).value();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->len(), 5u);
  EXPECT_FALSE(alive->contains(0));
  EXPECT_TRUE(alive->contains(4));
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 9u);
  // Committing at 10 applies the rest and writes the delete file.
  SegmentEntry entry(segment.meta(), cursor, std::move(alive));
  ASSERT_TRUE(advance_deletes(segment, entry, 10));
  EXPECT_EQ(entry.meta().num_deleted_docs(), 2u);
  EXPECT_EQ(entry.meta().delete_opstamp(), 10u);
  EXPECT_EQ(entry.delete_cursor().get(), nullptr);
  const Segment updated(index, entry.meta());
  auto reader = SegmentReader::open(updated).value();
  EXPECT_EQ(reader.num_docs(), 4u);
  EXPECT_TRUE(reader.is_deleted(0) && reader.is_deleted(1) && !reader.is_deleted(4));
  // The merge reads the delete file: the deleted documents are gone.
  const Segment merged = merge(index, {updated});
  std::vector<Document> kept(docs.begin() + 2, docs.end());
  expect_same(dump(merged), dump(write_segment(index, kept)));
}

}  // namespace
}  // namespace sorvane
