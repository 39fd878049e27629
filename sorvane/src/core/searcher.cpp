#include "sorvane/core/searcher.h"

#include <fmt/format.h>

#include "sorvane/schema/document/de.h"

namespace sorvane {

Result<std::shared_ptr<const Searcher>> Searcher::create(Schema schema, std::vector<SegmentReader> readers,
                                                         std::shared_ptr<const Executor> executor,
                                                         size_t doc_store_cache_blocks,
                                                         std::shared_ptr<const SearcherGeneration> generation) {
  auto s = std::shared_ptr<Searcher>(new Searcher());
  s->generation_ = std::move(generation);
  s->schema_ = std::move(schema);
  for (const SegmentReader& r : readers) {
    auto store = StoreReader::open(r.store_file(), doc_store_cache_blocks);
    if (!store) return fail(store.error());
    s->stores_.push_back(std::move(*store));
  }
  s->readers_ = std::move(readers);
  s->executor_ = executor ? std::move(executor) : Executor::single_thread();
  return std::shared_ptr<const Searcher>(std::move(s));
}

uint64_t Searcher::num_docs() const {
  uint64_t n = 0;
  for (const auto& r : readers_) n += r.num_docs();
  return n;
}

Result<uint64_t> Searcher::total_num_docs() const { return num_docs(); }

Result<uint64_t> Searcher::total_num_tokens(Field field) const {
  uint64_t n = 0;
  for (const auto& r : readers_) {
    auto index = r.inverted_index(field);
    if (!index) return fail(index.error());
    n += (*index)->total_num_tokens();
  }
  return n;
}

Result<uint64_t> Searcher::doc_freq(const Term& term) const {
  uint64_t n = 0;
  for (const auto& r : readers_) {
    auto index = r.inverted_index(term.field());
    if (!index) return fail(index.error());
    auto info = (*index)->terms().get(term.value_bytes());
    if (!info) return fail(SorvaneError(std::move(info.error())));
    if (*info) n += (*info)->doc_freq;
  }
  return n;
}

Result<std::vector<std::pair<Field, OwnedValue>>> Searcher::doc(DocAddress address) const {
  if (address.segment_ord >= readers_.size() || address.doc_id >= readers_[address.segment_ord].max_doc())
    return fail(SorvaneError::invalid_argument(
        fmt::format("No document at segment {} doc {}", address.segment_ord, address.doc_id)));
  auto bytes = stores_[address.segment_ord].get_document_bytes(address.doc_id);
  if (!bytes) return fail(bytes.error());
  auto doc = deserialize_stored_document(bytes->as_slice());
  if (!doc) return fail(SorvaneError(std::move(doc.error())));
  return std::move(*doc);
}

}  // namespace sorvane
