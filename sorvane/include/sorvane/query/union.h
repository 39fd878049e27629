#pragma once
// Union: the documents of any of its children, window by window. A refill
// pours the next 4,096 document ids of every child into a bit set (and, in
// the scoring forms, each document's combined score into its slot); the
// walk then takes the set bits in order, clearing each one it returns.
//
// Children are term scorers held by value (their postings advance inline)
// or any scorer or doc set held through its interface; `kScoring` says
// whether scores are combined. A union belongs to one search thread.
#include <array>
#include <bit>
#include <memory>
#include <type_traits>
#include <vector>

#include "sorvane/query/docset.h"
#include "sorvane/query/term_query.h"
#include "sorvane/query/weight.h"

namespace sorvane {

inline constexpr uint32_t kHorizon = 4096;
inline constexpr size_t kHorizonWords = kHorizon / 64;

template <class Child, bool kScoring>
class Union final : public Scorer {
 public:
  explicit Union(std::vector<Child> children) : children_(std::move(children)) {
    if constexpr (kScoring) scores_ = std::make_unique<std::array<ScoreCombiner, kHorizon>>();
    std::erase_if(children_, [](const Child& c) { return doc_of(c) == TERMINATED; });
    if (refill()) {
      advance();
    } else {
      doc_ = TERMINATED;
    }
  }

  uint32_t doc() const override { return doc_; }
  float score() override { return score_; }
  uint32_t size_hint() const override {
    uint32_t m = 0;
    for (const Child& c : children_) m = std::max(m, size_hint_of(c));
    return m;
  }

  uint32_t advance() override {
    while (true) {
      while (cursor_ < kHorizonWords) {
        uint64_t& word = bitset_[cursor_];
        if (word) {
          const uint32_t bit = static_cast<uint32_t>(std::countr_zero(word));
          word &= word - 1;
          const uint32_t slot = static_cast<uint32_t>(cursor_) * 64 + bit;
          doc_ = offset_ + slot;
          if constexpr (kScoring) {
            ScoreCombiner& c = (*scores_)[slot];
            score_ = c.score();
            last_count_ = c.count;
            c.clear();
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) return doc_ = TERMINATED;
    }
  }

  uint32_t seek(uint32_t target) override {
    if (doc_ >= target) return doc_;
    if (uint64_t{target} < uint64_t{offset_} + kHorizon) {
      uint32_t d = doc_;
      while (d < target) d = advance();
      return d;
    }
    // Far: drop what is left of the window, move every child, refill.
    for (; cursor_ < kHorizonWords; ++cursor_) {
      if constexpr (kScoring) {
        for (uint64_t w = bitset_[cursor_]; w; w &= w - 1)
          (*scores_)[cursor_ * 64 + static_cast<size_t>(std::countr_zero(w))].clear();
      }
      bitset_[cursor_] = 0;
    }
    for (size_t i = 0; i < children_.size();) {
      if (seek_of(children_[i], target) == TERMINATED) {
        children_[i] = std::move(children_.back());
        children_.pop_back();
      } else {
        ++i;
      }
    }
    if (!refill()) return doc_ = TERMINATED;
    return advance();
  }

  // How many children matched the current document (scoring forms).
  uint64_t last_count() const { return last_count_; }
  const std::vector<Child>& children() const { return children_; }

  // Fills the next window; false when no child is left.
  bool refill() {
    if (children_.empty()) return false;
    uint32_t min_doc = TERMINATED;
    for (const Child& c : children_) min_doc = std::min(min_doc, doc_of(c));
    offset_ = min_doc;
    doc_ = min_doc;
    cursor_ = 0;
    const uint64_t horizon = uint64_t{min_doc} + kHorizon;
    for (size_t i = 0; i < children_.size();) {
      Child& c = children_[i];
      uint32_t d = doc_of(c);
      bool removed = false;
      while (d < horizon) {
        // A child never goes back below the window; if damaged postings
        // made one, its document is dropped rather than written outside.
        const uint32_t slot = d - min_doc;
        if (slot < kHorizon) {
          bitset_[slot / 64] |= uint64_t{1} << (slot % 64);
          if constexpr (kScoring) (*scores_)[slot].update(score_of(c));
        }
        d = advance_of(c);
        if (d == TERMINATED) {
          children_[i] = std::move(children_.back());
          children_.pop_back();
          removed = true;
          break;
        }
      }
      if (!removed) ++i;
    }
    return true;
  }

 private:
  static constexpr bool kByValue = std::is_same_v<Child, TermScorer>;
  static uint32_t doc_of(const Child& c) {
    if constexpr (kByValue) return c.doc(); else return c->doc();
  }
  static uint32_t advance_of(Child& c) {
    if constexpr (kByValue) return c.advance(); else return c->advance();
  }
  static uint32_t seek_of(Child& c, uint32_t t) {
    if constexpr (kByValue) return c.seek(t); else return c->seek(t);
  }
  static uint32_t size_hint_of(const Child& c) {
    if constexpr (kByValue) return c.size_hint(); else return c->size_hint();
  }
  static float score_of(Child& c) {
    if constexpr (kByValue) return c.score(); else return c->score();
  }

  std::vector<Child> children_;
  std::array<uint64_t, kHorizonWords> bitset_{};
  std::unique_ptr<std::array<ScoreCombiner, kHorizon>> scores_;
  size_t cursor_ = 0;
  uint32_t offset_ = 0;
  uint32_t doc_ = 0;
  float score_ = 0.0f;
  uint64_t last_count_ = 0;
};

}  // namespace sorvane
