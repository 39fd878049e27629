// Table-wide BM25 corpus statistics: how many texts were counted, how many
// terms they held, and in how many texts each term occurs; the stored blob;
// and BM25 scoring (k1 1.2, b 0.75) against them. Terms are those of
// tokenize_terms (tokenizer.h).
//
// Stored object "metadata/fenwix_bm25_stats.bin" under the table location:
// one zstd frame (level 3) of, little-endian u64 throughout,
//   num_docs | total_tokens | n | n x (term length | term bytes | df)
// in no particular entry order. At most 16 MiB compressed and 64 MiB
// decompressed; no magic, version or checksum.
//
// The write-time update (read, fold, write back under the stats lock) lives
// with the table writer (writer/bm25_update.h); this file is pure apart from
// load_bm25_stats, which reads through a Store and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/store/store.h"

namespace fenwix::query::text {

inline constexpr std::string_view kBm25StatsKey = "metadata/fenwix_bm25_stats.bin";
inline constexpr std::size_t kBm25MaxTerms = 50000;
inline constexpr std::size_t kBm25MaxCompressed = 16777216;    // 16 MiB
inline constexpr std::size_t kBm25MaxPayload = 67108864;       // 64 MiB

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Bm25Stats {
  std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> df;
  std::uint64_t num_docs = 0;
  std::uint64_t total_tokens = 0;

  // ln((N - df + 0.5) / (df + 0.5) + 1) in single precision; df 0 for an
  // unknown term (empty statistics give ln 2 for every term).
  float idf(std::string_view term) const;
  // The term's document frequency (0 when absent).
  std::uint64_t doc_freq(std::string_view term) const;

  bool operator==(const Bm25Stats&) const = default;
};

// Folds the texts into `stats`: per text num_docs + 1, total_tokens + its
// term count, df + 1 per distinct term. Then keeps the 50,000 terms of
// highest df (ties at the cut broken by term bytes, so the result is
// deterministic); the counts are not changed by the cut.
void accumulate_bm25_stats(Bm25Stats& stats, std::span<const std::string_view> texts);

// The stored blob. Entries are written in ascending term order, so equal
// statistics give equal bytes. A compression failure is an Io error.
Result<std::vector<std::uint8_t>> encode_bm25_stats(const Bm25Stats& stats);

// Errors, in order: more than 16 MiB of input (InvalidArgument "BM25 stats
// blob exceeds compressed size limit of 16777216 bytes"); a zstd failure or
// an incomplete frame (Io); more than 64 MiB decompressed (InvalidArgument
// "BM25 stats payload exceeds decompressed size limit of 67108864 bytes");
// a payload under 24 bytes, an entry running past the end or a term that is
// not UTF-8 (Serialization). A repeated term keeps the later frequency;
// bytes after the last entry are ignored. Never allocates more than the
// limits allow, whatever the counts claim.
Result<Bm25Stats> decode_bm25_stats(std::span<const std::uint8_t> bytes);

// The statistics stored under `key`, for a search. Every failure (no
// object, an oversized one, which is never read, a read or decode error)
// gives empty statistics and one log line (target fenwix_query::scanner).
Bm25Stats load_bm25_stats(store::Store& store, std::string_view key);

// load_bm25_stats in two halves, for callers that keep decoded statistics:
// the stored blob (one size request, then one ranged read), or nothing
// when the statistics are to be empty (logged as above)...
std::optional<store::Bytes> read_bm25_stats_blob(store::Store& store, std::string_view key);
// ...and its decoding, nothing (after the warning) when it fails.
std::optional<Bm25Stats> decode_bm25_stats_logged(std::span<const std::uint8_t> blob,
                                                  std::string_view key);

// BM25 of one text for the query terms (duplicates count twice), single
// precision: avgdl = total_tokens / num_docs (1 without documents),
// norm = (dl * 0.75 / avgdl + 0.25) * 1.2, and per query term present in
// the text tf * 2.2 / (norm + tf) * idf. 0 for no query terms or a text
// without terms.
float bm25_score_text(const Bm25Stats& stats, std::span<const std::string> query_terms,
                      std::string_view text);

// The two halves of bm25_score_text once a text's terms are counted, for
// callers that count them ahead of time (the same arithmetic, so the same
// bits): avgdl of the statistics, and the score of a text of `dl` terms in
// which query term i occurs tf[i] times and has idf[i].
float bm25_avgdl(const Bm25Stats& stats);
float bm25_score_counts(float avgdl, std::uint64_t dl, std::span<const std::uint32_t> tf,
                        std::span<const float> idf);

}  // namespace fenwix::query::text
