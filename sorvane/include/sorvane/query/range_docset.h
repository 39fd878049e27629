#pragma once
// RangeDocSet: the documents of one segment whose fast-field value lies in
// an inclusive range. Matches are fetched a window of document ids at a
// time from the column's range filter; the window starts at 128 documents
// and doubles after every window that matched nothing, up to 100,000, so
// sparse matches cost few calls. A seek of 128 documents or more starts
// again at 128.
//
// Instances: 64-bit columns (u64, i64, f64, bool, date codes) and 128-bit
// ones (IP addresses). One search thread owns it.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sorvane/columnar/columnar/reader.h"
#include "sorvane/query/docset.h"

namespace sorvane {

inline constexpr uint32_t kRangeFirstHorizon = 128;
inline constexpr uint32_t kRangeMaxHorizon = 100'000;

template <class T>
class RangeDocSet final : public DocSet {
 public:
  RangeDocSet(columnar::ValueRange<T> range, columnar::Column<T> column)
      : range_(range), column_(std::move(column)) {
    const auto n = column_.index.num_docs();
    num_docs_ = n ? *n : (column_.values ? column_.values->num_vals() : 0);
    fetch();
  }

  uint32_t doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  uint32_t advance() override {
    if (cursor_ < loaded_.size()) ++cursor_;
    if (cursor_ >= loaded_.size()) fetch();
    return doc();
  }
  uint32_t seek(uint32_t target) override {
    const uint32_t current = doc();
    if (current >= target) return current;
    auto it = std::lower_bound(loaded_.begin() + static_cast<ptrdiff_t>(cursor_), loaded_.end(), target);
    if (it != loaded_.end()) {
      cursor_ = static_cast<size_t>(it - loaded_.begin());
      return doc();
    }
    // Past the loaded documents: fetch from the target on.
    if (target - current >= kRangeFirstHorizon) fetch_horizon_ = kRangeFirstHorizon;
    next_fetch_start_ = std::max(next_fetch_start_, target);
    cursor_ = loaded_.size();
    fetch();
    return doc();
  }
  uint32_t size_hint() const override { return num_docs_; }

  // The windows fetched so far, [start, end) each.
  const std::vector<std::pair<uint32_t, uint32_t>>& windows() const { return windows_; }
  uint32_t fetch_horizon() const { return fetch_horizon_; }

 private:
  // Loads the next matching documents, or leaves the set exhausted.
  void fetch() {
    while (cursor_ >= loaded_.size()) {
      if (next_fetch_start_ >= num_docs_) return;
      uint64_t end = uint64_t{next_fetch_start_} + fetch_horizon_;
      const bool last = end >= num_docs_;
      if (last) end = num_docs_;
      const std::optional<uint32_t> previous_last =
          loaded_.empty() ? std::nullopt : std::optional<uint32_t>(loaded_.back());
      loaded_.clear();
      cursor_ = 0;
      windows_.emplace_back(next_fetch_start_, static_cast<uint32_t>(end));
      const columnar::RowRange rows =
          column_.index.docid_range_to_rowids({next_fetch_start_, static_cast<uint32_t>(end)});
      if (column_.values && rows.start < rows.end) {
        column_.values->get_row_ids_for_value_range(range_, rows, loaded_);
        column_.index.select_batch_in_place(next_fetch_start_, loaded_);
      }
      // A document matched in two windows (several values) comes once.
      if (previous_last)
        while (cursor_ < loaded_.size() && loaded_[cursor_] == *previous_last) ++cursor_;
      next_fetch_start_ = static_cast<uint32_t>(end);
      if (last) return;
      fetch_horizon_ = std::min(2 * fetch_horizon_, kRangeMaxHorizon);
    }
  }

  columnar::ValueRange<T> range_;
  columnar::Column<T> column_;
  uint32_t num_docs_ = 0;
  std::vector<uint32_t> loaded_;
  size_t cursor_ = 0;
  uint32_t next_fetch_start_ = 0;
  uint32_t fetch_horizon_ = kRangeFirstHorizon;
  std::vector<std::pair<uint32_t, uint32_t>> windows_;
};

}  // namespace sorvane
