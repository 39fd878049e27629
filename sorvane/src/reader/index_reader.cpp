#include "sorvane/reader/index_reader.h"

#include "common/log.h"
#include "sorvane/index/segment.h"
#include "sorvane/index/segment_reader.h"

namespace sorvane {

namespace {
constexpr std::string_view kLogTarget = "sorvane::reader";
}  // namespace

Result<std::shared_ptr<const Searcher>> IndexReader::Inner::create_searcher() {
  std::vector<SegmentReader> readers;
  {
    auto lock = index.directory().acquire_lock(meta_lock());
    if (!lock) return fail(SorvaneError(std::move(lock.error())));
    auto meta = load_metas(index.directory(), index.inventory());
    if (!meta) return fail(meta.error());
    for (const SegmentMeta& m : meta->segments) {
      auto r = SegmentReader::open(Segment(index, m));
      if (!r) return fail(r.error());
      readers.push_back(std::move(*r));
    }
  }
  auto gen = std::make_shared<SearcherGeneration>();
  gen->generation_id = generation.fetch_add(1) + 1;
  for (const auto& r : readers) gen->segments.push_back(r.segment_id());
  auto s = Searcher::create(index.schema(), std::move(readers), executor, cache_blocks, gen);
  if (!s) return fail(s.error());
  inventory->track(gen);
  if (auto w = warming->warm(**s); !w) return fail(w.error());
  return s;
}

Result<void> IndexReader::Inner::reload() {
  auto s = create_searcher();
  if (!s) return fail(s.error());
  current.store(std::move(*s));
  return {};
}

Result<IndexReader> IndexReaderBuilder::build() {
  if (num_warming_threads_ == 0)
    return fail(SorvaneError::invalid_argument("The number of warming threads must be at least 1"));
  auto inventory = std::make_shared<GenerationInventory>();
  auto warming = std::make_shared<WarmingState>(std::move(warmers_), num_warming_threads_, inventory);
  auto executor = executor_ ? std::move(executor_) : index_.search_executor();
  auto inner = std::make_shared<IndexReader::Inner>(std::move(index_), cache_blocks_, std::move(executor),
                                                    std::move(warming), std::move(inventory));
  auto first = inner->reload();
  if (!first) return fail(first.error());
  IndexReader reader;
  reader.inner_ = inner;
  reader.policy_ = policy_;
  if (policy_ == ReloadPolicy::OnCommit) {
    // The subscription lives as long as the reader's handle; the callback's
    // own reference keeps the inner reader alive while a notification runs.
    auto handle = reader.inner_->index.directory().watch([inner] {
      auto r = inner->reload();
      if (!r)
        FX_LOG_ERROR(kLogTarget, "Error while loading searcher after commit was detected. {}", r.error().debug());
    });
    if (!handle) return fail(handle.error());
    reader.watch_ = std::move(*handle);
  }
  return reader;
}

}  // namespace sorvane
