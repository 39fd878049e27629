#pragma once
// Facets: paths in a hierarchy of categories ("/electronics/phones"). The
// encoded form (the value bytes of an 'h' term) is the segments joined by
// 0x00 without a leading separator; the root "/" is empty.
#include <expected>
#include <string>
#include <string_view>

namespace sorvane {

struct FacetParseError {
  std::string text;  // the text that was refused
  // "Failed to parse the facet string: {quoted text}"
  std::string to_string() const;
  bool operator==(const FacetParseError&) const = default;
};

class Facet {
 public:
  // The root.
  Facet() = default;
  static Facet root() { return Facet(); }
  // The text must start with '/'; '\' makes the next character literal, an
  // unescaped '/' separates segments, a trailing lone '\' is dropped.
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);
  // The encoded bytes as they are (stored values, terms).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }

  const std::string& encoded() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }
  // "/" then the segments joined by "/", with '/' and '\' inside a segment
  // escaped by '\', so from_text gives the facet back.
  std::string to_string() const;

  bool operator==(const Facet&) const = default;
  auto operator<=>(const Facet&) const = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace sorvane
