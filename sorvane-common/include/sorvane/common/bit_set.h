#pragma once
// Bit sets of document ids: BitSet in memory, ReadOnlyBitSet over stored
// bytes (a segment's alive documents). Member x is bit x mod 64 of word
// x / 64, bit 0 the least significant.
//
// Serialised form: max_value as u32 little-endian, then every word as u64
// little-endian; no length, no padding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"
#include "sorvane/common/owned_bytes.h"

namespace sorvane {

class BitSet {
 public:
  // Empty set over [0, max_value).
  static BitSet with_max_value(uint32_t max_value);
  // Every value below max_value.
  static BitSet with_max_value_and_full(uint32_t max_value);

  // Values must be below max_value (the caller's contract, asserted).
  void insert(uint32_t x);
  void remove(uint32_t x);
  bool contains(uint32_t x) const;
  uint32_t len() const { return len_; }
  uint32_t max_value() const { return max_value_; }
  const std::vector<uint64_t>& words() const { return words_; }

  void append_to(std::vector<uint8_t>& out) const;
  // Writes the serialised form, then flushes the writer.
  IoResult<void> serialize(ByteWriter& out) const;

 private:
  uint32_t max_value_ = 0;
  uint32_t len_ = 0;
  std::vector<uint64_t> words_;
};

class ReadOnlyBitSet {
 public:
  ReadOnlyBitSet() = default;
  // Fewer than 4 bytes, or a word area whose length is not a multiple of 8,
  // is corrupt data (InvalidData). The word count is not checked against
  // max_value: ids beyond the stored words are simply not members.
  static IoResult<ReadOnlyBitSet> open(OwnedBytes bytes);
  static ReadOnlyBitSet from(const BitSet& set);

  bool contains(uint32_t x) const {
    size_t w = x / 64;
    return w < num_words() && ((word(w) >> (x % 64)) & 1u);
  }
  uint32_t max_value() const { return max_value_; }
  size_t num_words() const { return words_.len() / 8; }
  uint64_t word(size_t i) const { return load_u64_le(words_.data() + 8 * i); }
  const OwnedBytes& word_bytes() const { return words_; }
  // The number of set bits over all words.
  uint32_t len() const;

  // Members in increasing order: while (auto x = it.next()) ...
  class Iter {
   public:
    std::optional<uint32_t> next();

   private:
    friend class ReadOnlyBitSet;
    explicit Iter(const ReadOnlyBitSet* s) : set_(s) {}
    const ReadOnlyBitSet* set_;
    size_t word_index_ = 0;
    uint64_t current_ = 0;
    bool loaded_ = false;
  };
  Iter iter() const { return Iter(this); }

  // Word-wise AND. The two sets must have the same max_value and word-area
  // length (asserted: callers check shapes read from files first).
  static ReadOnlyBitSet intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b);

 private:
  ReadOnlyBitSet(OwnedBytes words, uint32_t max_value)
      : words_(std::move(words)), max_value_(max_value) {}
  OwnedBytes words_;
  uint32_t max_value_ = 0;
};

}  // namespace sorvane
