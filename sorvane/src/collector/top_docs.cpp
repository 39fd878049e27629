#include "sorvane/collector/top_docs.h"

#include <algorithm>

#include "common/panic.h"

namespace sorvane {

namespace {
// Best first; equal scores by ascending doc id.
bool ranks_before(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}
}  // namespace

TopNComputer::TopNComputer(size_t top_n) : top_n_(top_n) {
  FX_ASSERT(top_n > 0, "a top-N computer needs N > 0");
  buffer_.reserve(2 * top_n);
}

float TopNComputer::push(float score, uint32_t doc) {
  if (threshold_ && score < *threshold_) return *threshold_;
  if (buffer_.size() == 2 * top_n_) threshold_ = truncate_top_n();
  buffer_.emplace_back(score, doc);
  return threshold_ ? *threshold_ : kLowestScore;
}

float TopNComputer::truncate_top_n() {
  FX_ASSERT(buffer_.size() > top_n_, "truncating a buffer that is not over N");
  std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(top_n_), buffer_.end(), ranks_before);
  const float next = buffer_[top_n_].first;
  buffer_.resize(top_n_);
  return next;
}

std::vector<std::pair<float, uint32_t>> TopNComputer::into_sorted_vec() && {
  if (buffer_.size() > top_n_) threshold_ = truncate_top_n();
  std::sort(buffer_.begin(), buffer_.end(), ranks_before);
  return std::move(buffer_);
}

Result<TopDocs> TopDocs::with_limit(size_t limit) {
  if (limit == 0)
    return fail(SorvaneError::invalid_argument("The limit of a top-docs collector must be at least 1"));
  return TopDocs(limit);
}

Result<TopDocs::SegmentFruit> TopDocs::collect_segment(const Weight& weight, uint32_t segment_ord,
                                                       const SegmentReader& reader) const {
  TopNComputer computer(limit_);
  Result<void> r;
  if (const auto& alive = reader.alive_bitset(); alive && reader.has_deletes()) {
    AliveTopNCallback callback(computer, *alive);
    r = weight.for_each_pruning_top_n(limit_, kLowestScore, reader,
                                      [&](uint32_t d, float s) { return callback(d, s); });
  } else {
    r = weight.for_each_pruning_top_n(limit_, kLowestScore, reader,
                                      [&](uint32_t d, float s) { return computer.push(s, d); });
  }
  if (!r) return fail(r.error());
  SegmentFruit out;
  for (auto [score, doc] : std::move(computer).into_sorted_vec()) out.emplace_back(score, DocAddress{segment_ord, doc});
  return out;
}

TopDocs::Fruit TopDocs::merge_fruits(std::vector<SegmentFruit> fruits) const {
  Fruit all;
  for (auto& f : fruits) all.insert(all.end(), f.begin(), f.end());
  auto before = [](const std::pair<float, DocAddress>& a, const std::pair<float, DocAddress>& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.segment_ord != b.second.segment_ord) return a.second.segment_ord < b.second.segment_ord;
    return a.second.doc_id < b.second.doc_id;
  };
  const size_t n = std::min(limit_, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(), before);
  all.resize(n);
  return all;
}

}  // namespace sorvane
