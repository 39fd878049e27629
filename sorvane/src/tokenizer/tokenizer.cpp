#include "sorvane/tokenizer/tokenizer.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "code_points.h"

namespace sorvane {

TextAnalyzer::TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer,
                           std::vector<std::unique_ptr<TokenFilter>> filters)
    : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}

TextAnalyzer::TextAnalyzer(const TextAnalyzer& o) : tokenizer_(o.tokenizer_->box_clone()) {
  filters_.reserve(o.filters_.size());
  for (const auto& f : o.filters_) filters_.push_back(f->box_clone());
}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& o) {
  if (this != &o) *this = TextAnalyzer(o);
  return *this;
}

BoxTokenStream TextAnalyzer::token_stream(std::string_view text) {
  BoxTokenStream s = tokenizer_->token_stream(text);
  for (const auto& f : filters_) s = f->filter(std::move(s));
  return s;
}

namespace {

class LetterNumberStream final : public TokenStream {
 public:
  explicit LetterNumberStream(std::string_view text) : text_(text) {}

  bool advance() override {
    size_t start = pos_;
    // Skip separators.
    while (pos_ < text_.size()) {
      start = pos_;
      const UChar32 c = next_code_point(text_, pos_);
      if (c >= 0 && is_letter_or_number(c)) break;
      start = pos_;
    }
    if (start >= text_.size()) return false;
    size_t end = pos_;
    while (pos_ < text_.size()) {
      const size_t before = pos_;
      const UChar32 c = next_code_point(text_, pos_);
      if (c < 0 || !is_letter_or_number(c)) {
        pos_ = before;
        break;
      }
      end = pos_;
    }
    token_.offset_from = start;
    token_.offset_to = end;
    token_.position = next_position_++;
    token_.position_length = 1;
    token_.text.assign(text_.substr(start, end - start));
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t next_position_ = 0;
  Token token_;
};

void lower_case_in_place(std::string& text, std::string& scratch) {
  bool ascii = true;
  for (char& ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c + 32);
  }
  if (ascii) return;
  scratch.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t before = pos;
    const UChar32 c = next_code_point(text, pos);
    if (c < 0) {
      scratch.append(text, before, pos - before);  // kept as it is
      continue;
    }
    const UChar32 lower = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // u_tolower returns a valid scalar value, which always fits the buffer.
    U8_APPEND_UNSAFE(buf, n, lower);
    scratch.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  text.swap(scratch);
}

class LowerCaserStream final : public TokenStream {
 public:
  explicit LowerCaserStream(BoxTokenStream inner) : inner_(std::move(inner)) {}
  bool advance() override {
    if (!inner_->advance()) return false;
    lower_case_in_place(inner_->token_mut().text, scratch_);
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  BoxTokenStream inner_;
  std::string scratch_;
};

}  // namespace

BoxTokenStream LetterNumberTokenizer::token_stream(std::string_view text) {
  return std::make_unique<LetterNumberStream>(text);
}

BoxTokenStream LowerCaser::filter(BoxTokenStream inner) const {
  return std::make_unique<LowerCaserStream>(std::move(inner));
}

TextAnalyzer default_text_analyzer() {
  TextAnalyzer a(std::make_unique<LetterNumberTokenizer>());
  a.filter(std::make_unique<LowerCaser>());
  return a;
}

}  // namespace sorvane
