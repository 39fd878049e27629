#include "sorvane/query/weight.h"

#include <fmt/format.h>

#include <array>

namespace sorvane {

Result<uint32_t> Weight::count(const SegmentReader& reader) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  return (*s)->count(reader.alive_bitset());
}

Result<void> Weight::for_each(const SegmentReader& reader, const DocScoreCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  Scorer& sc = **s;
  for (uint32_t d = sc.doc(); d != TERMINATED; d = sc.advance()) callback(d, sc.score());
  return {};
}

Result<void> Weight::for_each_no_score(const SegmentReader& reader, const DocBatchCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  Scorer& sc = **s;
  std::array<uint32_t, 64> buffer;
  size_t n = 0;
  for (uint32_t d = sc.doc(); d != TERMINATED; d = sc.advance()) {
    buffer[n++] = d;
    if (n == buffer.size()) {
      callback(std::span<const uint32_t>(buffer.data(), n));
      n = 0;
    }
  }
  if (n) callback(std::span<const uint32_t>(buffer.data(), n));
  return {};
}

void for_each_pruning_scorer(Scorer& scorer, float threshold, const PruningCallback& callback) {
  for (uint32_t d = scorer.doc(); d != TERMINATED; d = scorer.advance()) {
    const float s = scorer.score();
    // A score equal to the threshold cannot enter: it ties with a document
    // of a lower id already ranked before it.
    if (s > threshold) threshold = callback(d, s);
  }
}

Result<void> Weight::for_each_pruning(float threshold, const SegmentReader& reader,
                                      const PruningCallback& callback) const {
  auto s = scorer(reader, 1.0f);
  if (!s) return fail(s.error());
  for_each_pruning_scorer(**s, threshold, callback);
  return {};
}

SorvaneError does_not_match(uint32_t doc) {
  return SorvaneError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

Result<Explanation> EmptyWeight::explain(const SegmentReader&, uint32_t doc) const {
  return fail(does_not_match(doc));
}

}  // namespace sorvane
