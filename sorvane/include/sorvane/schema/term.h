#pragma once
// Terms: the unit of the inverted index. A term is a growable byte string
//   bytes 0-3  field id, u32 big-endian
//   byte  4    type code, one letter of "suifodhbjp"
//   bytes 5..  value bytes, encoded so that byte order equals value order
// The term dictionary of a field is keyed by the value bytes. Terms compare
// and hash as byte strings. A term buffer is made once and reused: callers
// cut it back to its header (or a recorded JSON path end) and append.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/common/values.h"
#include "sorvane/schema/facet.h"
#include "sorvane/schema/schema.h"

namespace sorvane {

// The value types and their code letters.
enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
const char* type_name(Type t);
// The type of a code byte; nothing for a byte outside "suifodhbjp".
std::optional<Type> type_from_code(uint8_t code);
// The value type of a field kind (text 's', json_object 'j', ...).
Type value_type_of(FieldKind kind);

// The order-preserving 64-bit forms (big-endian inside terms).
constexpr uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
constexpr int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ (uint64_t{1} << 63)); }
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);
// Nanoseconds cut toward zero to a whole second.
constexpr int64_t truncate_to_seconds(int64_t nanos) { return nanos / 1'000'000'000 * 1'000'000'000; }
// a.b.c.d as ::ffff:a.b.c.d.
Ipv6Addr ipv4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

class Term {
 public:
  static constexpr size_t kHeaderLen = 5;

  // The empty term: field 0, type code 0, no value bytes.
  Term() : bytes_(kHeaderLen, 0) {}
  // The raw bytes of a term (at least the 5-byte header; a panic otherwise).
  static Term wrap(std::vector<uint8_t> bytes);

  Field field() const;
  uint8_t type_code() const { return bytes_[4]; }
  // The type; nothing when the code byte is not a valid code.
  std::optional<Type> typ() const { return type_from_code(bytes_[4]); }
  std::span<const uint8_t> value_bytes() const { return std::span(bytes_).subspan(kHeaderLen); }
  std::span<const uint8_t> serialized() const { return bytes_; }
  size_t len() const { return bytes_.size(); }
  // No value bytes.
  bool is_empty() const { return bytes_.size() == kHeaderLen; }

  // Typed readers of the value: nothing unless the type matches and (for
  // the fixed-width types) there are exactly 8 (16 for IpAddr) value bytes.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<DateTime> as_date() const;
  std::optional<std::string_view> as_str() const;  // valid UTF-8 only
  std::optional<Facet> as_facet() const;           // valid UTF-8 only
  std::optional<std::span<const uint8_t>> as_bytes() const;
  std::optional<Ipv6Addr> as_ip_addr() const;

  // Rewrites the header.
  void set_field_and_type(Field field, Type typ);
  // Cuts the value bytes back to `len` bytes (no-op when shorter).
  void truncate_value_bytes(size_t len);
  // Appends bytes to the value and returns the appended range.
  std::span<uint8_t> append_bytes(std::span<const uint8_t> bytes);
  void append_bytes(std::string_view text) {
    append_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  void append_u64_be(uint64_t v);
  std::vector<uint8_t>& mutable_bytes() { return bytes_; }

  // "Term(field=3, type=U64, 5)"; a JSON term shows "path=a.b, " and then
  // its leaf's type and value. A value is shown only when its bytes fit its
  // type. A term whose type code is invalid is a panic ("The term has an
  // invalid type code").
  std::string debug() const;

  friend bool operator==(const Term&, const Term&) = default;
  friend std::strong_ordering operator<=>(const Term& a, const Term& b) {
    return a.bytes_ <=> b.bytes_;
  }

 private:
  explicit Term(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  friend Term new_term_buffer(size_t value_capacity);
  std::vector<uint8_t> bytes_;
};

struct TermHash {
  size_t operator()(const Term& t) const noexcept;
};

// A term of 5 zero bytes with room for `value_capacity` value bytes.
Term new_term_buffer(size_t value_capacity);
// 13-byte terms.
Term term_from_u64(Field field, uint64_t v);
Term term_from_i64(Field field, int64_t v);
Term term_from_f64(Field field, double v);
Term term_from_bool(Field field, bool v);
// Cut toward zero to a whole second, whatever the field's precision.
Term term_from_date(Field field, DateTime v);
// The header with the given code, then the bytes.
Term term_from_bytes(Type typ, Field field, std::span<const uint8_t> bytes);
Term term_from_text(Field field, std::string_view text);
Term term_from_facet(Field field, const Facet& facet);
// 21 bytes; callers turn an IPv4 address into its mapped form first.
Term term_from_ip_addr(Field field, Ipv6Addr addr);

// Appends a JSON path as the indexer writes it into the dictionary: each
// 0x00 of the path becomes 0x30 ('0'), so a written path never holds the
// end-of-path byte. Returns the appended range.
std::span<uint8_t> term_append_json_path(Term& term, std::span<const uint8_t> path);

}  // namespace sorvane
