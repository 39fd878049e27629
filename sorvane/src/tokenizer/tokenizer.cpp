#include "sorvane/tokenizer/tokenizer.h"

#include <array>
#include <cstdint>
#include <typeinfo>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {
BoxTokenStream lower_case_letter_number_stream(std::string_view text);
}  // namespace

BoxTokenStream TextAnalyzer::token_stream(std::string_view text) {
  size_t first = 0;
  BoxTokenStream s;
  // The default chain, letter and number runs then lower-casing, in one
  // stream: one pass over each token and one virtual call per token fewer.
  if (typeid(*tokenizer_) == typeid(LetterNumberTokenizer) && !filters_.empty() &&
      typeid(*filters_[0]) == typeid(LowerCaser)) {
    s = lower_case_letter_number_stream(text);
    first = 1;
  } else {
    s = tokenizer_->token_stream(text);
  }
  for (size_t i = first; i < filters_.size(); ++i) s = filters_[i]->filter(std::move(s));
  return s;
}

namespace {

// A stream of runs cut from one text: the state both run streams keep, and
// the token a run makes.
class RunStream : public TokenStream {
 public:
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 protected:
  explicit RunStream(std::string_view text) : text_(text) {}
  // The token of the run [start, end), its text left to the caller.
  std::string& emit(size_t start, size_t end) {
    token_.offset_from = start;
    token_.offset_to = end;
    token_.position = next_position_++;
    token_.position_length = 1;
    return token_.text;
  }

  std::string_view text_;
  size_t pos_ = 0;

 private:
  uint64_t next_position_ = 0;
  Token token_;
};

class LetterNumberStream final : public RunStream {
 public:
  explicit LetterNumberStream(std::string_view text) : RunStream(text) {}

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
    emit(start, end).assign(text_.substr(start, end - start));
    return true;
  }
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

// 1 for the ASCII letters and digits.
constexpr std::array<uint8_t, 128> kAsciiAlnum = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return t;
}();

// LetterNumberStream then LowerCaserStream, the same tokens: ASCII bytes are
// classified by table and lower-cased while they are copied; a token with
// other code points goes through lower_case_in_place as well.
class LowerCaseLetterNumberStream final : public RunStream {
 public:
  explicit LowerCaseLetterNumberStream(std::string_view text) : RunStream(text) {}

  bool advance() override {
    const auto* s = reinterpret_cast<const uint8_t*>(text_.data());
    const size_t n = text_.size();
    size_t p = pos_;
#if defined(__SSE2__)
    if (advance_ascii16(s, n, p)) return true;
#endif
    // Skip separators.
    for (;;) {
      while (p < n && s[p] < 0x80 && !kAsciiAlnum[s[p]]) ++p;
      if (p >= n) {
        pos_ = p;
        return false;
      }
      if (s[p] < 0x80) break;
      size_t q = p;
      const UChar32 c = next_code_point(text_, q);
      if (c >= 0 && is_letter_or_number(c)) break;
      p = q;
    }
    const size_t start = p;
    bool ascii = true;
    for (;;) {
      while (p < n && s[p] < 0x80 && kAsciiAlnum[s[p]]) ++p;
      if (p >= n || s[p] < 0x80) break;
      size_t q = p;
      const UChar32 c = next_code_point(text_, q);
      if (c < 0 || !is_letter_or_number(c)) break;
      ascii = false;
      p = q;
    }
    pos_ = p;
    std::string& out = emit(start, p);
    out.resize(p - start);
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t c = s[start + i];
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    if (!ascii) lower_case_in_place(out, scratch_);
    return true;
  }

 private:
#if defined(__SSE2__)
  // The common case sixteen bytes at a time: ASCII separators, then a run
  // of ASCII letters and digits that ends inside the same sixteen bytes at
  // an ASCII byte. Anything else (a byte of 0x80 or more where it matters,
  // a longer run, the text's last bytes) is left to the byte loop, from the
  // first byte this did not settle (`p`). Scanning byte by byte cost two
  // mispredicted loop exits per token.
  bool advance_ascii16(const uint8_t* s, size_t n, size_t& p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i digit_lo = _mm_set1_epi8('0' - 1), digit_hi = _mm_set1_epi8('9' + 1);
    const __m128i alpha_lo = _mm_set1_epi8('a' - 1), alpha_hi = _mm_set1_epi8('z' + 1);
    const __m128i case_bit = _mm_set1_epi8(0x20);
    // Bytes of 0x80 and more are negative: outside both ranges, and in `high`.
    auto classify = [&](__m128i v, unsigned& alnum, unsigned& high) {
      const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, digit_lo), _mm_cmplt_epi8(v, digit_hi));
      const __m128i folded = _mm_or_si128(v, case_bit);
      const __m128i alpha = _mm_and_si128(_mm_cmpgt_epi8(folded, alpha_lo), _mm_cmplt_epi8(folded, alpha_hi));
      alnum = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, alpha)));
      high = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, zero)));
    };
    // The token [start, start + len) at offset `at` of the window `v`.
    auto take = [&](__m128i v, unsigned at, size_t start, unsigned len) {
      // Upper-case letters get the case bit: 'A'..'Z' folded are 'a'..'z',
      // and digits already carry it.
      const __m128i upper = _mm_and_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)),
                                          _mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)));
      alignas(16) char buf[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(buf), _mm_or_si128(v, _mm_and_si128(upper, case_bit)));
      pos_ = start + len;
      emit(start, pos_).assign(buf + at, len);
    };
    for (;;) {
      if (p > n || n - p < 16) return false;
      unsigned alnum = 0, high = 0;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
      classify(v, alnum, high);
      const unsigned settled = alnum | high;
      if (settled == 0) {
        p += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(settled));
      p += k;
      if (high >> k & 1) return false;
      // Most runs end inside the window that holds their start.
      const unsigned stop = ~(alnum >> k) & (0xFFFFu >> k);
      if (stop == 0) break;
      const unsigned len = static_cast<unsigned>(__builtin_ctz(stop));
      if (high >> (k + len) & 1) return false;
      take(v, k, p, len);
      return true;
    }
    const size_t start = p;
    if (n - start < 16) return false;
    unsigned alnum = 0, high = 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + start));
    classify(v, alnum, high);
    const unsigned stop = ~alnum & 0xFFFFu;
    if (stop == 0) return false;
    const unsigned len = static_cast<unsigned>(__builtin_ctz(stop));
    if (high >> len & 1) return false;
    take(v, 0, start, len);
    return true;
  }
#endif

  std::string scratch_;
};

BoxTokenStream lower_case_letter_number_stream(std::string_view text) {
  return std::make_unique<LowerCaseLetterNumberStream>(text);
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
