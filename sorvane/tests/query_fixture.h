#pragma once
// Segments written straight through the segment writer into one in-memory
// index, opened as segment readers and gathered into a searcher. Fields:
// 0 "body" (text with positions and norms), 1 "id" (u64, stored),
// 2 "plain" (text with frequencies, no norms), 3 "raw" (u64, not indexed).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/panic.h"
#include "sorvane/core/searcher.h"
#include "sorvane/index/index.h"
#include "sorvane/index/segment.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/query/term_query.h"

namespace sorvane::testing {

inline constexpr Field kBody = 0, kId = 1, kPlain = 2, kRaw = 3;

inline Schema query_schema() {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  NumericOptions id;
  id.indexed = true;
  id.stored = true;
  id.fast = true;
  TextOptions plain;
  plain.indexing = TextFieldIndexing{RecordOption::Freq, false, "default"};
  FX_ASSERT(b.add_field({"body", FieldType::text(body)}).has_value(), "body");
  FX_ASSERT(b.add_field({"id", FieldType::u64(id)}).has_value(), "id");
  FX_ASSERT(b.add_field({"plain", FieldType::text(plain)}).has_value(), "plain");
  FX_ASSERT(b.add_field({"raw", FieldType::u64(NumericOptions{})}).has_value(), "raw");
  return std::move(b).build();
}

struct Doc {
  std::string body;
  std::string plain;
};

class QueryFixture {
 public:
  QueryFixture() : index_(IndexBuilder().schema(query_schema()).create_in_ram().value()) {}

  // Writes one segment of `docs` (their ids continue from the segment
  // before); `deleted` lists the segment's doc ids to hide.
  void add_segment(const std::vector<Doc>& docs, const std::vector<uint32_t>& deleted = {}) {
    Segment segment = index_.new_segment();
    auto w = SegmentWriter::create(50'000'000, segment);
    FX_ASSERT(w.has_value(), "writer");
    for (const Doc& d : docs) {
      AddOperation op;
      op.opstamp = next_id_;
      op.document.field_values.emplace_back(kBody, OwnedValue::str(d.body));
      op.document.field_values.emplace_back(kId, OwnedValue::u64(next_id_++));
      if (!d.plain.empty()) op.document.field_values.emplace_back(kPlain, OwnedValue::str(d.plain));
      auto r = w->add_document(std::move(op));
      FX_ASSERT(r.has_value(), "add");
    }
    FX_ASSERT(std::move(*w).finalize().has_value(), "finalize");
    const uint32_t n = static_cast<uint32_t>(docs.size());
    std::optional<AliveBitSet> alive;
    if (!deleted.empty()) {
      BitSet bits = BitSet::with_max_value_and_full(n);
      for (uint32_t d : deleted) bits.remove(d);
      alive = AliveBitSet::from_bitset(bits);
    }
    Segment written = Segment(segment).with_max_doc(n);
    metas_.push_back(written.meta());
    auto reader = SegmentReader::open(written, alive);
    FX_ASSERT(reader.has_value(), "{}", reader ? "" : reader.error().to_string());
    readers_.push_back(std::move(*reader));
  }

  std::shared_ptr<const Searcher> searcher(std::shared_ptr<const Executor> executor = nullptr) const {
    auto s = Searcher::create(index_.schema(), readers_, std::move(executor));
    FX_ASSERT(s.has_value(), "searcher");
    return *s;
  }
  // Saves meta.json listing the segments written so far (their deletes
  // are not part of it), as a commit does.
  void commit() {
    IndexMeta meta;
    meta.index_settings = index_.settings();
    meta.segments = metas_;
    meta.schema = index_.schema();
    meta.opstamp = next_id_;
    FX_ASSERT(save_metas(meta, index_.directory()).has_value(), "save_metas");
  }
  const Index& index() const { return index_; }
  const std::vector<SegmentReader>& readers() const { return readers_; }

 private:
  Index index_;
  std::vector<SegmentReader> readers_;
  std::vector<SegmentMeta> metas_;
  uint64_t next_id_ = 0;
};

inline std::unique_ptr<Query> term(std::string_view text, Field field = kBody,
                                   IndexRecordOption option = IndexRecordOption::Freq) {
  return std::make_unique<TermQuery>(term_from_text(field, text), option);
}

}  // namespace sorvane::testing
