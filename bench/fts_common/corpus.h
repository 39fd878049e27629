// Shared corpora of the full-text benchmarks, so that every engine, in C++
// or in Python, indexes the very same tokens. A corpus is tokenized once
// (lower-cased runs of ASCII letters and digits, at most kMaxTokenBytes
// long) and handed to each engine as space-joined text, which every peer's
// own tokenizer splits back into the same tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fts_bench {

// Longer runs are dropped: some peers skip or cut long words, so keeping
// them would give the engines different token streams.
inline constexpr size_t kMaxTokenBytes = 64;

struct Corpus {
  std::string name;
  std::vector<std::string> vocab;            // token id -> token
  std::vector<std::vector<uint32_t>> docs;   // token ids in order
  std::vector<uint32_t> df;                  // documents holding each token

  // The document as every engine receives it: tokens joined by one space.
  std::string text(size_t doc) const;
  void append_text(size_t doc, std::string& out) const;
  uint64_t total_tokens() const;
  // Writes one document per line (its text), for the Python peers.
  void write_lines(const std::string& path) const;
};

// Seeded Zipf corpus: `vocab_size` tokens ("t0", "t1", ...; rank i drawn
// with weight 1 / (i + 1)^exponent), log-normal document lengths with
// mean `mean_len`. The same seed gives the same corpus on every machine.
Corpus zipf_corpus(size_t num_docs, uint64_t seed = 42, size_t vocab_size = 200'000, double exponent = 1.07,
                   double mean_len = 60.0);

// Real English: the gzipped man pages listed one path a line in
// `list_file` (see manpages.sh), roff requests and escapes stripped, one
// document per paragraph. Empty paragraphs are skipped.
Corpus man_corpus(const std::string& list_file);

// Lower-cased runs of ASCII letters and digits; any other byte separates.
void tokenize(std::string_view text, std::vector<std::string>& out);

// Plain text of one roff source: requests dropped (text-carrying macros
// keep their arguments), escapes removed, paragraphs separated by "\n\n".
std::string strip_roff(std::string_view roff);

// "zipf" (num_docs documents) or "man" (from list_file); exits on anything else.
Corpus load_corpus(const std::string& kind, size_t num_docs, const std::string& man_list);

}  // namespace fts_bench
