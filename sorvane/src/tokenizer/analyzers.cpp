#include "sorvane/tokenizer/analyzers.h"

#include <libstemmer.h>
#include <unicode/uscript.h>

#include "code_points.h"
#include "common/panic.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {
namespace {

class StemmerStream final : public TokenStream {
 public:
  StemmerStream(BoxTokenStream inner, const std::string& language)
      : inner_(std::move(inner)), stemmer_(sb_stemmer_new(language.c_str(), "UTF_8")) {
    FX_ASSERT(stemmer_ != nullptr, "libstemmer has no stemmer for '{}'", language);
  }
  ~StemmerStream() override { sb_stemmer_delete(stemmer_); }
  StemmerStream(const StemmerStream&) = delete;
  StemmerStream& operator=(const StemmerStream&) = delete;

  bool advance() override {
    if (!inner_->advance()) return false;
    std::string& text = inner_->token_mut().text;
    const sb_symbol* out = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()),
                                           static_cast<int>(text.size()));
    // A stemmer out of memory leaves the token as it was.
    if (out != nullptr) text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_)));
    return true;
  }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  BoxTokenStream inner_;
  sb_stemmer* stemmer_;
};

bool is_cjk(UChar32 c) {
  if (c < 0x2E80) return false;
  if (c == 0x30FC) return true;  // the kana length mark
  UErrorCode err = U_ZERO_ERROR;
  const UScriptCode s = uscript_getScript(c, &err);
  return U_SUCCESS(err) &&
         (s == USCRIPT_HAN || s == USCRIPT_HIRAGANA || s == USCRIPT_KATAKANA || s == USCRIPT_HANGUL);
}

class CjkBigramStream final : public TokenStream {
 public:
  explicit CjkBigramStream(std::string_view text) : text_(text) {}

  bool advance() override {
    // Inside a CJK run: the next pair.
    if (run_next_ > 0 && run_next_ + 2 < run_.size()) {
      emit(run_[run_next_], run_[run_next_ + 2]);
      ++run_next_;
      return true;
    }
    run_.clear();
    run_next_ = 0;
    while (pos_ < text_.size()) {
      const size_t start = pos_;
      const UChar32 c = next_code_point(text_, pos_);
      if (c < 0) continue;
      if (is_cjk(c)) {
        // The run's character boundaries: run_[i] is where character i starts.
        run_.push_back(start);
        while (pos_ < text_.size()) {
          const size_t before = pos_;
          const UChar32 d = next_code_point(text_, pos_);
          if (d < 0 || !is_cjk(d)) {
            pos_ = before;
            break;
          }
          run_.push_back(before);
        }
        run_.push_back(pos_);  // the run's end
        if (run_.size() == 2) {  // one character
          emit(run_[0], run_[1]);
          run_.clear();
        } else {
          emit(run_[0], run_[2]);
          run_next_ = 1;
        }
        return true;
      }
      if (!is_letter_or_number(c)) continue;
      size_t end = pos_;
      while (pos_ < text_.size()) {
        const size_t before = pos_;
        const UChar32 d = next_code_point(text_, pos_);
        if (d < 0 || !is_letter_or_number(d) || is_cjk(d)) {
          pos_ = before;
          break;
        }
        end = pos_;
      }
      emit(start, end);
      return true;
    }
    return false;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  void emit(size_t from, size_t to) {
    token_.offset_from = from;
    token_.offset_to = to;
    token_.position = next_position_++;
    token_.position_length = 1;
    token_.text.assign(text_.substr(from, to - from));
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t next_position_ = 0;
  // Character starts of the current CJK run and its end; pairs are
  // (run_[i], run_[i + 2]) for i = run_next_ ...
  std::vector<size_t> run_;
  size_t run_next_ = 0;
  Token token_;
};

}  // namespace

BoxTokenStream StemmerFilter::filter(BoxTokenStream inner) const {
  return std::make_unique<StemmerStream>(std::move(inner), language_);
}

BoxTokenStream CjkBigramTokenizer::token_stream(std::string_view text) {
  return std::make_unique<CjkBigramStream>(text);
}

TextAnalyzer en_stem_text_analyzer() {
  TextAnalyzer a = default_text_analyzer();
  a.filter(std::make_unique<StemmerFilter>("english"));
  return a;
}

TextAnalyzer cjk_ngram_text_analyzer() {
  TextAnalyzer a(std::make_unique<CjkBigramTokenizer>());
  a.filter(std::make_unique<LowerCaser>());
  return a;
}

void register_builtin_analyzers(const TokenizerManager& manager) {
  manager.register_("default", default_text_analyzer());
  manager.register_("en_stem", en_stem_text_analyzer());
  manager.register_("cjk_ngram", cjk_ngram_text_analyzer());
}

}  // namespace sorvane
