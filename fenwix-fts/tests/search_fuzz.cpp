// Any query text against a small index: the fallbacks always end in a
// query or an error value, and searching it never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <arrow/api.h>

#include "common/panic.h"
#include "fenwix/fts/fts.h"

namespace {

const fenwix::fts::FtsIndex& fixture() {
  static const fenwix::fts::FtsIndex index = [] {
    arrow::StringBuilder b;
    for (const char* t : {"the quick brown fox", "e-mail c++ draft", "東京都に行く", "AND OR NOT", "a b c"})
      FX_ASSERT(b.Append(t).ok(), "append");
    auto column = b.Finish().ValueOrDie();
    auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("t", arrow::utf8())}), 5, {column});
    fenwix::file::FtsSettings s;
    s.enabled = true;
    s.text_columns = {"t"};
    s.tokenizer = "cjk_ngram";
    auto blob = fenwix::fts::build_fts_index(s, *batch);
    FX_ASSERT(blob && *blob, "blob");
    auto opened = fenwix::fts::open_fts_index(fenwix::parquet::as_span(**blob));
    FX_ASSERT(opened.has_value(), "open");
    return std::move(*opened);
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto hits = fenwix::fts::search_fts_blob(fixture(), std::string_view(reinterpret_cast<const char*>(data), size), 5);
  if (hits) FX_ASSERT(hits->size() <= 5, "limit");
  return 0;
}
