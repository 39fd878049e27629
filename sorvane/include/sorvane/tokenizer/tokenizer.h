#pragma once
// Text analysis: a Tokenizer cuts a text into a token stream, TokenFilters
// rewrite the stream token by token, and a TextAnalyzer is one tokenizer
// with its filters. Analyzers are values: copying one asks the tokenizer
// and each filter for a boxed copy, so a copy shares nothing with the
// original and each indexing thread tokenizes with its own.
//
// A stream refers to the text it was made from; the text must outlive it.
#include <memory>
#include <string_view>
#include <vector>

#include "sorvane/tokenizer/tokenized_string.h"

namespace sorvane {

using BoxTokenStream = std::unique_ptr<TokenStream>;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::unique_ptr<Tokenizer> box_clone() const = 0;
  virtual BoxTokenStream token_stream(std::string_view text) = 0;
};

class TokenFilter {
 public:
  virtual ~TokenFilter() = default;
  virtual std::unique_ptr<TokenFilter> box_clone() const = 0;
  // The stream with this filter applied to each of its tokens.
  virtual BoxTokenStream filter(BoxTokenStream inner) const = 0;
};

class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
                        std::vector<std::unique_ptr<TokenFilter>> filters = {});
  TextAnalyzer(const TextAnalyzer& o);
  TextAnalyzer& operator=(const TextAnalyzer& o);
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // Adds a filter after those already there.
  TextAnalyzer& filter(std::unique_ptr<TokenFilter> f) {
    filters_.push_back(std::move(f));
    return *this;
  }
  BoxTokenStream token_stream(std::string_view text);

 private:
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
};

// Splits at every code point that is neither a Unicode letter (general
// category L) nor a number (Nd, Nl, No); an ill-formed UTF-8 byte is a
// separator. Tokens carry byte offsets and positions 0, 1, 2, ...; there is
// no length limit (the postings writer drops over-long tokens).
class LetterNumberTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<Tokenizer> box_clone() const override {
    return std::make_unique<LetterNumberTokenizer>();
  }
  BoxTokenStream token_stream(std::string_view text) override;
};

// Lower-cases each token with the simple (one code point to one code point)
// Unicode mapping.
class LowerCaser final : public TokenFilter {
 public:
  std::unique_ptr<TokenFilter> box_clone() const override { return std::make_unique<LowerCaser>(); }
  BoxTokenStream filter(BoxTokenStream inner) const override;
};

// The analyzer registered as "default": LetterNumberTokenizer, LowerCaser.
TextAnalyzer default_text_analyzer();

}  // namespace sorvane
