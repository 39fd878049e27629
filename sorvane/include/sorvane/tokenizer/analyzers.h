#pragma once
// The analyzers a full-text index can name besides "default":
// - "en_stem": "default" followed by the Snowball English stemmer, so
//   "running" and "runs" both index as "run".
// - "cjk_ngram": CJK text has no spaces between words, so every run of Han
//   ideographs, kana and Hangul becomes its overlapping pairs of characters
//   (a run of one character is that character); everything else is cut and
//   lower-cased as "default" does.
#include <memory>
#include <string>

#include "sorvane/tokenizer/tokenizer.h"

namespace sorvane {

// Stems each token with a Snowball stemmer of libstemmer ("english", ...).
// Each copy has a stemmer of its own (a stemmer is not thread-safe).
class StemmerFilter final : public TokenFilter {
 public:
  explicit StemmerFilter(std::string language = "english") : language_(std::move(language)) {}
  std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<StemmerFilter>(language_); }
  BoxTokenStream filter(BoxTokenStream inner) const override;

 private:
  std::string language_;
};

class CjkBigramTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override { return std::make_unique<CjkBigramTokenizer>(); }
  BoxTokenStream token_stream(std::string_view text) override;
};

TextAnalyzer en_stem_text_analyzer();
TextAnalyzer cjk_ngram_text_analyzer();

// Registers "default", "en_stem" and "cjk_ngram".
class TokenizerManager;
void register_builtin_analyzers(const TokenizerManager& manager);

}  // namespace sorvane
