#include "fenwix/file/fts.h"

#include <atomic>

namespace fenwix::file {

namespace {
std::atomic<FtsIndexBuilder> g_builder{nullptr};
}  // namespace

void set_fts_index_builder(FtsIndexBuilder builder) {
  g_builder.store(builder, std::memory_order_release);
}

FtsBuildResult build_fts_index(const FtsSettings& settings, const arrow::RecordBatch& batch) {
  FtsIndexBuilder b = g_builder.load(std::memory_order_acquire);
  if (!b) return core::fail(CoreError::fts("full-text index builder not available"));
  return b(settings, batch);
}

}  // namespace fenwix::file
