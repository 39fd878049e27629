// Per-data-file bloom filters of text terms. A writer with a BM25 text
// column gives every single-column data file one filter of that column's
// terms (tokenizer.h); the commit stores the filters in the snapshot's
// statistics file, and hybrid search skips files whose filter says none of
// the query's terms can occur.
//
// Sizing: n = max(10 x rows, 128) expected terms, bits = ceil(n x -ln 0.01 /
// (ln 2)^2), at least 64, rounded up to a multiple of 64; 4 positions per
// term: p_i = (h1 + i x h2) mod bits (wrapping u64), h1 = FNV-1a 64 of the
// term's bytes, h2 = the same loop started from 0.
// Bytes (little-endian): u64 bit count, then the words (bit p is bit p % 64
// of word p / 64).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/record_batch.h>

namespace fenwix::query::text {

// FNV-1a 64 over the bytes from `seed` (the offset basis 0xcbf29ce484222325
// gives h1, 0 gives h2).
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t seed);

class BloomFilter {
 public:
  // An all-zero filter sized for a batch of `rows` rows.
  static BloomFilter for_rows(std::uint64_t rows);
  // The bit count for a batch of `rows` rows.
  static std::uint64_t bits_for_rows(std::uint64_t rows);

  void insert(std::string_view term);
  bool might_contain(std::string_view term) const;

  std::vector<std::uint8_t> to_bytes() const;
  // None for fewer than 8 bytes, a bit count of 0 or not a multiple of 64,
  // or fewer bytes than the words need; bytes after the words are ignored.
  static std::optional<BloomFilter> from_bytes(std::span<const std::uint8_t> bytes);

  // The term's four bit positions.
  std::array<std::uint64_t, 4> positions(std::string_view term) const;

  std::uint64_t bit_count() const { return bit_count_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t bit_count_ = 0;
};

// The filter of a batch's text column: every term of every non-null value,
// sized from the batch's row count. None when `column` is absent or not a
// Utf8 column with 32-bit offsets (nothing is logged).
std::optional<BloomFilter> build_column_bloom_filter(const arrow::RecordBatch& batch,
                                                     std::string_view column);

// Probe rule: true when the filter may hold at least one of the query's
// terms (tokenize_terms of the query); a query without terms probes nothing
// and answers true (the file cannot be pruned by terms).
bool bloom_may_match(const BloomFilter& filter, std::span<const std::string> query_terms);

}  // namespace fenwix::query::text
