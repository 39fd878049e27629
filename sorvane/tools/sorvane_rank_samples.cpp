// Indexes a corpus into several segments, commits, copies the files one
// by one into a fresh in-memory directory, reopens the index there and
// answers queries; a Python test compares the hits with BM25 in numpy.
//
// stdin:  "segments n1 n2 ..." (segments of these sizes, written one by
//         one) or "writer THREADS DOCS" (DOCS documents through an index
//         writer of that many threads) | one document per line |
//         "queries" | one query per line: "or|and|phrase word word ..."
// stdout: the 256 field-norm lengths on one line, the number of segments
//         searched, then per query one line of "id:score" pairs, best
//         first (top 10). In writer mode the queries are answered again
//         after merging every segment into one: a line "merged", then the
//         same lines.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/panic.h"
#include "sorvane/directory/ram_directory.h"
#include "sorvane/fieldnorm/fieldnorm.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/index_writer.h"
#include "sorvane/indexer/merger.h"
#include "sorvane/indexer/segment_serializer.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/phrase_query.h"
#include "sorvane/query/term_query.h"
#include "sorvane/reader/index_reader.h"

using namespace sorvane;

namespace {

Schema schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  NumericOptions id;
  id.stored = true;
  FX_ASSERT(b.add_field({"body", FieldType::text(body)}).has_value(), "body");
  FX_ASSERT(b.add_field({"id", FieldType::u64(id)}).has_value(), "id");
  return std::move(b).build();
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The committed files, copied byte for byte into a new directory.
Index reopen(const Index& index, const IndexMeta& meta) {
  RamDirectory fresh;
  std::vector<std::string> files = {"meta.json"};
  for (const SegmentMeta& m : meta.segments)
    for (const std::string& f : m.list_files()) files.push_back(f);
  for (const std::string& f : files) {
    auto bytes = index.directory().atomic_read(f);
    if (!bytes) continue;  // components a segment does not have
    FX_ASSERT(fresh.atomic_write(f, *bytes).has_value(), "copy {}", f);
  }
  auto managed = ManagedDirectory::wrap(fresh.box_clone());
  FX_ASSERT(managed.has_value(), "wrap");
  SegmentMetaInventory inventory;
  auto loaded = load_metas(*managed, inventory);
  FX_ASSERT(loaded.has_value(), "load_metas");
  return Index::open_with_directory(std::move(*managed), *loaded, inventory);
}

// Answers every query line of stdin on `searcher`, keeping the lines for
// a second pass.
void answer(const Searcher& searcher, const std::vector<std::string>& lines) {
  const TopDocs top = TopDocs::with_limit(10).value();
  for (const std::string& line : lines) {
    std::vector<std::string> q = words(line);
    FX_ASSERT(q.size() >= 2, "a query has a kind and a word");
    std::unique_ptr<Query> query;
    if (q[0] == "phrase") {
      std::vector<std::pair<uint32_t, Term>> terms;
      for (size_t i = 1; i < q.size(); ++i) terms.emplace_back(static_cast<uint32_t>(i - 1), term_from_text(0, q[i]));
      query = std::make_unique<PhraseQuery>(std::move(terms));
    } else {
      const Occur occur = q[0] == "and" ? Occur::Must : Occur::Should;
      std::vector<BooleanQuery::Clause> clauses;
      for (size_t i = 1; i < q.size(); ++i)
        clauses.emplace_back(occur, std::make_unique<TermQuery>(term_from_text(0, q[i]), IndexRecordOption::Freq));
      query = std::make_unique<BooleanQuery>(std::move(clauses));
    }
    auto hits = searcher.search(*query, top);
    FX_ASSERT(hits.has_value(), "{}", hits ? "" : hits.error().to_string());
    for (const auto& [score, address] : *hits) {
      auto doc = searcher.doc(address);
      FX_ASSERT(doc.has_value() && doc->size() == 1, "stored id");
      std::printf("%llu:%.9g ", static_cast<unsigned long long>(*(*doc)[0].second.as_u64()), score);
    }
    std::printf("\n");
  }
}

AddOperation document(uint64_t id, const std::string& line) {
  AddOperation op;
  op.opstamp = id;
  op.document.field_values.emplace_back(0, OwnedValue::str(line));
  op.document.field_values.emplace_back(1, OwnedValue::u64(id));
  return op;
}

}  // namespace

int main() {
  std::string line;
  std::getline(std::cin, line);
  std::vector<std::string> head = words(line);
  FX_ASSERT(head.size() >= 2 && (head[0] == "segments" || head[0] == "writer"), "input starts with its mode");
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  IndexMeta meta;
  meta.schema = index.schema();
  if (head[0] == "writer") {
    const size_t threads = std::stoul(head[1]);
    const uint64_t n = std::stoull(head.at(2));
    {
      auto w = IndexWriter::create_with_cpus(index, threads * 20'000'000, threads);
      FX_ASSERT(w.has_value(), "{}", w ? "" : w.error().to_string());
      for (uint64_t id = 0; id < n; ++id) {
        FX_ASSERT(static_cast<bool>(std::getline(std::cin, line)), "document");
        FX_ASSERT(w->add_document(std::move(document(id, line).document)).has_value(), "add");
      }
      FX_ASSERT(w->commit().has_value(), "commit");
    }
    SegmentMetaInventory inventory;
    meta = load_metas(index.directory(), inventory).value();
  } else {
    uint64_t id = 0;
    for (size_t s = 1; s < head.size(); ++s) {
      const uint32_t n = static_cast<uint32_t>(std::stoul(head[s]));
      Segment segment = index.new_segment();
      auto w = SegmentWriter::create(200'000'000, segment);
      FX_ASSERT(w.has_value(), "writer");
      for (uint32_t i = 0; i < n; ++i) {
        FX_ASSERT(static_cast<bool>(std::getline(std::cin, line)), "document");
        FX_ASSERT(w->add_document(document(id, line)).has_value(), "add");
        ++id;
      }
      FX_ASSERT(std::move(*w).finalize().has_value(), "finalize");
      meta.segments.push_back(Segment(segment).with_max_doc(n).meta());
    }
    meta.opstamp = id;
    FX_ASSERT(save_metas(meta, index.directory()).has_value(), "commit");
  }
  Index reopened = reopen(index, meta);
  auto reader = IndexReaderBuilder(reopened).reload_policy(ReloadPolicy::Manual).build();
  FX_ASSERT(reader.has_value(), "{}", reader ? "" : reader.error().to_string());
  auto searcher = reader->searcher();
  FX_ASSERT(searcher->segment_readers().size() == meta.segments.size(), "segments reopened");

  for (int i = 0; i < 256; ++i) std::printf("%u ", id_to_fieldnorm(static_cast<uint8_t>(i)));
  std::printf("\n%zu\n", meta.segments.size());
  std::getline(std::cin, line);
  FX_ASSERT(line == "queries", "queries follow the documents");
  std::vector<std::string> queries;
  while (std::getline(std::cin, line)) queries.push_back(line);
  answer(*searcher, queries);
  if (head[0] == "writer") {
    std::vector<Segment> segments;
    for (const SegmentMeta& m : meta.segments) segments.emplace_back(reopened, m);
    auto merger = IndexMerger::open(reopened.schema(), reopened.settings(), segments, {});
    FX_ASSERT(merger.has_value(), "merger");
    Segment out = reopened.new_segment();
    auto written = merger->write(SegmentSerializer::create(out, true).value());
    FX_ASSERT(written.has_value(), "{}", written ? "" : written.error().to_string());
    auto merged_reader = SegmentReader::open(std::move(out).with_max_doc(*written));
    FX_ASSERT(merged_reader.has_value(), "merged segment opens");
    std::vector<SegmentReader> one = {std::move(*merged_reader)};
    auto merged = Searcher::create(reopened.schema(), std::move(one), nullptr).value();
    std::printf("merged\n");
    answer(*merged, queries);
  }
  return 0;
}
