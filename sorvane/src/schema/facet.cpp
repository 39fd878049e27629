#include "sorvane/schema/facet.h"

#include <fmt/format.h>

#include "sorvane/common/debug_text.h"

namespace sorvane {

std::string FacetParseError::to_string() const {
  return fmt::format("Failed to parse the facet string: {}", debug_quote(text));
}

std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text[0] != '/') return std::unexpected(FacetParseError{std::string(text)});
  std::string out;
  bool escaped = false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      out += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '/') {
      out += '\0';
    } else {
      out += c;
    }
  }
  return Facet(std::move(out));
}

std::string Facet::to_string() const {
  // Every '/' and '\' inside a segment gets a '\' in front (a plain scan:
  // the two characters are single bytes in UTF-8).
  std::string out = "/";
  for (char c : encoded_) {
    if (c == '\0') {
      out += '/';
    } else {
      if (c == '/' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace sorvane
