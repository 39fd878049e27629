// Indexing hot path: SegmentWriter::add_document for every document, then
// finalize (postings, norms, fast fields, store), on one thread, over a
// seeded Zipf corpus. Documents are built before timing; each iteration
// writes a fresh segment into an in-memory index of the integration's
// shape (a stored, fast u64 row id and a text field with positions).
//   BM_SegmentWriter/N      N documents, add + finalize
//   BM_AddDocumentOnly/N    the same adds without finalize
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sorvane/index/index.h"
#include "sorvane/indexer/segment_writer.h"

namespace {

using namespace sorvane;

constexpr uint32_t kVocabulary = 50'000;
constexpr double kZipfExponent = 1.07;
constexpr uint64_t kBudget = 50'000'000;

std::string word(uint32_t rank) {
  std::string w;
  for (uint32_t x = rank + 1; x > 0; x /= 26) w.push_back(static_cast<char>('a' + x % 26));
  return w;
}

// Deterministic corpus: lengths around 60 tokens, words by Zipf rank.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    for (uint32_t r = 0; r < kVocabulary; ++r) cdf[r] = sum += 1.0 / std::pow(r + 1.0, kZipfExponent);
    std::vector<std::string> words(kVocabulary);
    for (uint32_t r = 0; r < kVocabulary; ++r) words[r] = word(r);
    std::mt19937_64 rng(42);
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    std::vector<std::string> out;
    for (int d = 0; d < 10'000; ++d) {
      const int len = 20 + static_cast<int>(uniform() * 80);
      std::string text;
      for (int t = 0; t < len; ++t) {
        const double u = uniform() * sum;
        const auto rank = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
        if (t) text += (t % 11 == 0) ? ". " : " ";
        text += words[std::min<size_t>(rank, kVocabulary - 1)];
      }
      out.push_back(std::move(text));
    }
    return out;
  }();
  return docs;
}

Schema schema() {
  SchemaBuilder b;
  NumericOptions row_id;
  row_id.indexed = true;
  row_id.fast = true;
  row_id.stored = true;
  (void)b.add_field({"row_id", FieldType::u64(row_id)});
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::Position, true, "default"};
  (void)b.add_field({"text", FieldType::text(text)});
  return std::move(b).build();
}

std::vector<AddOperation> operations(size_t n) {
  std::vector<AddOperation> ops(n);
  const auto& docs = corpus();
  for (size_t i = 0; i < n; ++i) {
    ops[i].opstamp = i;
    ops[i].document.add_field_value(0, OwnedValue::u64(i));
    ops[i].document.add_field_value(1, OwnedValue::str(docs[i % docs.size()]));
  }
  return ops;
}

void run(benchmark::State& state, bool finalize) {
  const auto n = static_cast<size_t>(state.range(0));
  const std::vector<AddOperation> ops = operations(n);
  uint64_t text_bytes = 0;
  for (const auto& op : ops) text_bytes += op.document.field_values[1].second.as_str()->size();
  Index index = IndexBuilder().schema(schema()).create_in_ram().value();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<AddOperation> batch = ops;
    state.ResumeTiming();
    auto w = SegmentWriter::create(kBudget, index.new_segment());
    if (!w) state.SkipWithError(w.error().to_string().c_str());
    for (auto& op : batch) {
      if (auto r = w->add_document(std::move(op)); !r) state.SkipWithError(r.error().to_string().c_str());
    }
    if (finalize) {
      auto opstamps = std::move(*w).finalize();
      if (!opstamps) state.SkipWithError(opstamps.error().to_string().c_str());
      benchmark::DoNotOptimize(opstamps);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
}

void BM_SegmentWriter(benchmark::State& state) { run(state, true); }
void BM_AddDocumentOnly(benchmark::State& state) { run(state, false); }

// Nanoseconds, as the runner's JSON line reports every benchmark.
BENCHMARK(BM_SegmentWriter)->Arg(1'000)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_AddDocumentOnly)->Arg(1'000)->Arg(10'000)->UseRealTime();

}  // namespace
