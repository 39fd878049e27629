#pragma once
// Document values. An OwnedValue owns everything beneath it (copying copies
// it all); objects are maps ordered by the keys' bytes with each key once
// (inserting a present key replaces its value). A Document is the ordered
// list of (field id, value) pairs handed to the index writer; a field may
// occur any number of times.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "sorvane/common/values.h"
#include "sorvane/schema/facet.h"
#include "sorvane/schema/schema.h"
#include "sorvane/tokenizer/tokenized_string.h"

namespace sorvane {

class OwnedValue {
 public:
  // The alternatives, in this order.
  enum class Kind : uint8_t { Null, Str, PreTokStr, U64, I64, F64, Bool, Date, Facet, Bytes, Array,
                              Object, IpAddr };
  using Array = std::vector<OwnedValue>;
  using Object = std::map<std::string, OwnedValue, std::less<>>;

  OwnedValue() = default;  // Null
  static OwnedValue null() { return {}; }
  static OwnedValue str(std::string s) { return OwnedValue(V(std::in_place_index<1>, std::move(s))); }
  static OwnedValue pre_tok_str(PreTokenizedString s) {
    return OwnedValue(V(std::in_place_index<2>, std::move(s)));
  }
  static OwnedValue u64(uint64_t v) { return OwnedValue(V(std::in_place_index<3>, v)); }
  static OwnedValue i64(int64_t v) { return OwnedValue(V(std::in_place_index<4>, v)); }
  static OwnedValue f64(double v) { return OwnedValue(V(std::in_place_index<5>, v)); }
  static OwnedValue boolean(bool v) { return OwnedValue(V(std::in_place_index<6>, v)); }
  static OwnedValue date(DateTime v) { return OwnedValue(V(std::in_place_index<7>, v)); }
  static OwnedValue facet(Facet v) { return OwnedValue(V(std::in_place_index<8>, std::move(v))); }
  static OwnedValue bytes(std::vector<uint8_t> v) {
    return OwnedValue(V(std::in_place_index<9>, std::move(v)));
  }
  static OwnedValue array(Array v) { return OwnedValue(V(std::in_place_index<10>, std::move(v))); }
  static OwnedValue object(Object v) { return OwnedValue(V(std::in_place_index<11>, std::move(v))); }
  // Pairs in any order; a repeated key keeps the later value.
  static OwnedValue object_of(std::vector<std::pair<std::string, OwnedValue>> entries);
  static OwnedValue ip_addr(Ipv6Addr v) { return OwnedValue(V(std::in_place_index<12>, v)); }

  // From a parsed JSON value: null, booleans; integers that fit i64 as
  // I64, larger ones as U64, other numbers as F64; a non-empty string that
  // starts with an ASCII digit and is an RFC 3339 date-time as Date (its
  // instant in UTC; one outside the nanosecond range stays a string),
  // other strings as Str; arrays and objects member by member.
  static OwnedValue from_json(common::json::Value json);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const std::string* as_str() const { return std::get_if<1>(&v_); }
  const PreTokenizedString* as_pre_tok_str() const { return std::get_if<2>(&v_); }
  const uint64_t* as_u64() const { return std::get_if<3>(&v_); }
  const int64_t* as_i64() const { return std::get_if<4>(&v_); }
  const double* as_f64() const { return std::get_if<5>(&v_); }
  const bool* as_bool() const { return std::get_if<6>(&v_); }
  const DateTime* as_date() const { return std::get_if<7>(&v_); }
  const Facet* as_facet() const { return std::get_if<8>(&v_); }
  const std::vector<uint8_t>* as_bytes() const { return std::get_if<9>(&v_); }
  const Array* as_array() const { return std::get_if<10>(&v_); }
  const Object* as_object() const { return std::get_if<11>(&v_); }
  Object* as_object_mut() { return std::get_if<11>(&v_); }
  const Ipv6Addr* as_ip_addr() const { return std::get_if<12>(&v_); }

  // F64 compares by value (so NaN differs from itself), like the numbers.
  bool operator==(const OwnedValue&) const = default;

  class View;
  View as_value_view() const;

 private:
  using V = std::variant<std::monostate, std::string, PreTokenizedString, uint64_t, int64_t, double,
                         bool, DateTime, Facet, std::vector<uint8_t>, Array, Object, Ipv6Addr>;
  explicit OwnedValue(V v) : v_(std::move(v)) {}
  V v_;
};

// The borrowed view the encoder and the segment writer walk: a leaf, an
// array (its elements in order) or an object (its entries in key order).
// It refers to the value, which must outlive it.
class OwnedValue::View {
 public:
  enum class Shape : uint8_t { Leaf, Array, Object };
  explicit View(const OwnedValue& v) : v_(&v) {}
  Shape shape() const {
    switch (v_->kind()) {
      case Kind::Array: return Shape::Array;
      case Kind::Object: return Shape::Object;
      default: return Shape::Leaf;
    }
  }
  // The leaf itself (also the container, for its kind).
  const OwnedValue& value() const { return *v_; }
  const Array& elements() const { return *v_->as_array(); }
  const Object& entries() const { return *v_->as_object(); }

 private:
  const OwnedValue* v_;
};

inline OwnedValue::View OwnedValue::as_value_view() const { return View(*this); }

struct Document {
  std::vector<std::pair<Field, OwnedValue>> field_values;

  void add_field_value(Field field, OwnedValue value) {
    field_values.emplace_back(field, std::move(value));
  }
  bool operator==(const Document&) const = default;
};

}  // namespace sorvane
