#pragma once
// Searcher: a fixed set of segment readers (one commit's), with a store
// reader per segment and the BM25 statistics over all of them. A search
// makes the query's weight once and collects every segment through the
// executor, then merges the per-segment fruits in segment order.
//
// Immutable once built; any number of threads may search one searcher.
#include <cstdint>
#include <memory>
#include <vector>

#include "sorvane/collector/top_docs.h"
#include "sorvane/core/executor.h"
#include "sorvane/index/segment_reader.h"
#include "sorvane/query/bm25.h"
#include "sorvane/query/weight.h"
#include "sorvane/reader/warming.h"
#include "sorvane/schema/document/owned_value.h"
#include "sorvane/store/store_reader.h"

namespace sorvane {

class Searcher final : public Bm25StatisticsProvider {
 public:
  // Opens each segment's store reader keeping `doc_store_cache_blocks`
  // decompressed blocks; its error is returned.
  static Result<std::shared_ptr<const Searcher>> create(Schema schema, std::vector<SegmentReader> readers,
                                                        std::shared_ptr<const Executor> executor,
                                                        size_t doc_store_cache_blocks = 100,
                                                        std::shared_ptr<const SearcherGeneration> generation = nullptr);
  // The generation this searcher belongs to (set by index readers); it
  // stays live while the searcher does.
  const std::shared_ptr<const SearcherGeneration>& generation() const { return generation_; }

  const Schema& schema() const { return schema_; }
  const std::vector<SegmentReader>& segment_readers() const { return readers_; }
  const Executor& executor() const { return *executor_; }
  const SegmentReader& segment_reader(uint32_t ord) const { return readers_.at(ord); }

  // Statistics over every segment: alive documents, the field's tokens,
  // and the documents holding the term (deleted ones included).
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> doc_freq(const Term& term) const override;
  uint64_t num_docs() const;

  // The stored fields of a document; InvalidArgument for an address
  // outside the searcher.
  Result<std::vector<std::pair<Field, OwnedValue>>> doc(DocAddress address) const;

  template <class Collector>
  Result<typename Collector::Fruit> search(const Query& query, const Collector& collector) const {
    auto weight = query.weight(collector.requires_scoring() ? EnableScoring::enabled(*this, schema_)
                                                            : EnableScoring::disabled(schema_));
    if (!weight) return fail(weight.error());
    return search_with_weight(**weight, collector);
  }
  template <class Collector>
  Result<typename Collector::Fruit> search_with_weight(const Weight& weight, const Collector& collector) const {
    using Fruit = typename Collector::SegmentFruit;
    auto fruits = executor_->map<Fruit>(
        [&](uint32_t ord) -> Result<Fruit> {
          auto fruit = collector.collect_segment(weight, ord, readers_[ord]);
          if (fruit && readers_[ord].postings_damaged()) return fail(damaged_postings(readers_[ord]));
          return fruit;
        },
        static_cast<uint32_t>(readers_.size()));
    if (!fruits) return fail(fruits.error());
    return collector.merge_fruits(std::move(*fruits));
  }

 private:
  Searcher() = default;
  Schema schema_;
  std::vector<SegmentReader> readers_;
  std::vector<StoreReader> stores_;
  std::shared_ptr<const Executor> executor_;
  std::shared_ptr<const SearcherGeneration> generation_;
};

}  // namespace sorvane
