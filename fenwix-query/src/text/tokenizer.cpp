#include "fenwix/query/text/tokenizer.h"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace fenwix::query::text {
namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool alnum(UChar32 c) {
  if (c < 0x80) return ascii_alnum(static_cast<unsigned char>(c));
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The code point at `pos` and the position after it; a byte that does not
// start a well-formed sequence reads as one separator byte.
UChar32 next_char(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto c0 = s[pos];
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  auto i = static_cast<std::int32_t>(pos);
  const auto n = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  pos = static_cast<std::size_t>(i);
  return c;  // negative for an ill-formed sequence
}

void lower_into(std::string_view piece, bool ascii, std::string& out) {
  out.clear();
  if (ascii) {
    out.resize(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const auto c = static_cast<unsigned char>(piece[i]);
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
    return;
  }
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(piece.size()));
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the default full mapping with Final_Sigma as its only
  // context rule (no Turkish or Lithuanian tailoring).
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())),
                            sink, nullptr, err);
  if (U_FAILURE(err)) out.assign(piece);  // only on allocation failure; keep the piece
}

}  // namespace

bool next_term_piece(std::string_view text, std::size_t& pos, std::string& out) {
  while (pos < text.size()) {
    // Skip separators.
    std::size_t start = pos;
    bool found = false;
    while (pos < text.size()) {
      start = pos;
      const UChar32 c = next_char(text, pos);
      if (c >= 0 && alnum(c)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    bool ascii = static_cast<unsigned char>(text[start]) < 0x80;
    std::size_t end = pos;
    while (pos < text.size()) {
      std::size_t before = pos;
      const UChar32 c = next_char(text, pos);
      if (c < 0 || !alnum(c)) {
        end = before;
        break;
      }
      if (c >= 0x80) ascii = false;
      end = pos;
    }
    if (end - start >= 2) {
      lower_into(text.substr(start, end - start), ascii, out);
      return true;
    }
  }
  pos = text.size();
  return false;
}

std::vector<std::string> tokenize_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t pos = 0;
  std::string piece;
  while (next_term_piece(text, pos, piece)) terms.push_back(std::move(piece));
  return terms;
}

}  // namespace fenwix::query::text
