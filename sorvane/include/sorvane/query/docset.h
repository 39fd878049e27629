#pragma once
// DocSet: a cursor over increasing document ids of one segment, ending on
// TERMINATED; Scorer: a doc set that also scores its current document.
// A new doc set is already on its first document. Doc sets belong to one
// search thread.
#include <cstdint>
#include <memory>
#include <optional>

#include "sorvane/common/bit_set.h"
#include "sorvane/fastfield/alive_bitset.h"
#include "sorvane/postings/compression.h"

namespace sorvane {

class DocSet {
 public:
  virtual ~DocSet() = default;
  // Moves to the next document and returns it (TERMINATED at the end).
  virtual uint32_t advance() = 0;
  // The first document at or after `target` (TERMINATED when none); a
  // target at or before the current document leaves the set where it is.
  virtual uint32_t seek(uint32_t target);
  virtual uint32_t doc() const = 0;
  // An estimate of the number of documents (never a promise).
  virtual uint32_t size_hint() const = 0;
  // Documents from the current one on that are alive (all of them without
  // an alive set); consumes the set.
  uint32_t count(const std::optional<AliveBitSet>& alive);
};

class Scorer : public DocSet {
 public:
  // The current document's score; only valid on a document.
  virtual float score() = 0;
};

using BoxedScorer = std::unique_ptr<Scorer>;
using BoxedDocSet = std::unique_ptr<DocSet>;

// Matches nothing.
class EmptyScorer final : public Scorer {
 public:
  uint32_t advance() override { return TERMINATED; }
  uint32_t doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  float score() override { return 0.0f; }
};

// Every document of a doc set, with one score.
class ConstScorer final : public Scorer {
 public:
  ConstScorer(BoxedDocSet docs, float score) : docs_(std::move(docs)), score_(score) {}
  uint32_t advance() override { return docs_->advance(); }
  uint32_t seek(uint32_t target) override { return docs_->seek(target); }
  uint32_t doc() const override { return docs_->doc(); }
  uint32_t size_hint() const override { return docs_->size_hint(); }
  float score() override { return score_; }

 private:
  BoxedDocSet docs_;
  float score_;
};

// The set bits of a bit set, in increasing order.
class BitSetDocSet final : public DocSet {
 public:
  static BitSetDocSet from_bitset(BitSet bits);
  uint32_t advance() override;
  uint32_t seek(uint32_t target) override;
  uint32_t doc() const override { return doc_; }
  uint32_t size_hint() const override { return bits_.len(); }

 private:
  explicit BitSetDocSet(BitSet bits) : bits_(std::move(bits)) {}
  // The first set bit at or after `from`, or TERMINATED.
  uint32_t next_set(uint64_t from) const;
  BitSet bits_;
  uint32_t doc_ = TERMINATED;
};

}  // namespace sorvane
