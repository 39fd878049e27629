#include "sorvane/schema/document/de.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "sorvane/common/owned_bytes.h"
#include "sorvane/common/vint.h"
#include "sorvane/schema/document/se.h"
#include "sorvane/schema/term.h"

namespace sorvane {

namespace {

std::unexpected<DeserializeError> corrupted(IoErrorKind kind, std::string message) {
  return std::unexpected(DeserializeError::corrupted_value(IoError(kind, std::move(message))));
}
std::unexpected<DeserializeError> short_input() {
  return corrupted(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

DeResult<uint64_t> read_vint(std::span<const uint8_t>& r) {
  auto v = vint_read(r);
  if (!v) return std::unexpected(DeserializeError::corrupted_value(std::move(v).error()));
  return *v;
}

DeResult<uint64_t> read_u64(std::span<const uint8_t>& r) {
  if (r.size() < 8) {
    r = r.subspan(r.size());
    return short_input();
  }
  uint64_t v = load_u64_le(r.data());
  r = r.subspan(8);
  return v;
}

// A String or Facet payload: a short one yields what remains.
DeResult<std::string> read_string(std::span<const uint8_t>& r) {
  auto len = read_vint(r);
  if (!len) return std::unexpected(std::move(len).error());
  size_t n = *len < r.size() ? static_cast<size_t>(*len) : r.size();
  std::string s(reinterpret_cast<const char*>(r.data()), n);
  r = r.subspan(n);
  if (!common::utf8::valid(s)) {
    return corrupted(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return s;
}

DeResult<OwnedValue> decode_legacy_object(std::span<const uint8_t>& r, size_t depth);

}  // namespace

DeResult<ValueType> read_value_type_code(std::span<const uint8_t>& r) {
  if (r.empty()) return short_input();
  uint8_t code = r[0];
  r = r.subspan(1);
  switch (code) {
    case 0: return ValueType::String;
    case 1: return ValueType::U64;
    case 2: return ValueType::I64;
    case 3: return ValueType::Facet;
    case 4: return ValueType::Bytes;
    case 5: return ValueType::DateTime;
    case 6: return ValueType::F64;
    case 7: {
      if (r.empty()) return short_input();
      uint8_t ext = r[0];
      r = r.subspan(1);
      if (ext == 0) return ValueType::PreTokStr;
      return corrupted(IoErrorKind::InvalidData,
                       fmt::format("No extended field type is associated with code {}", ext));
    }
    case 8: return ValueType::JSONObject;
    case 9: return ValueType::Bool;
    case 10: return ValueType::IpAddr;
    case 11: return ValueType::Null;
    case 12: return ValueType::Array;
    case 13: return ValueType::Object;
    default:
      return corrupted(IoErrorKind::InvalidData,
                       fmt::format("No field type is associated with code {}", code));
  }
}

DeResult<OwnedValue> deserialize_doc_value(std::span<const uint8_t>& r, ValueType type,
                                           size_t depth) {
  switch (type) {
    case ValueType::Null: return OwnedValue::null();
    case ValueType::String: {
      auto s = read_string(r);
      if (!s) return std::unexpected(std::move(s).error());
      return OwnedValue::str(std::move(*s));
    }
    case ValueType::Facet: {
      auto s = read_string(r);
      if (!s) return std::unexpected(std::move(s).error());
      return OwnedValue::facet(Facet::from_encoded(std::move(*s)));
    }
    case ValueType::U64: {
      auto v = read_u64(r);
      if (!v) return std::unexpected(std::move(v).error());
      return OwnedValue::u64(*v);
    }
    case ValueType::I64: {
      auto v = read_u64(r);
      if (!v) return std::unexpected(std::move(v).error());
      return OwnedValue::i64(static_cast<int64_t>(*v));
    }
    case ValueType::F64: {
      auto v = read_u64(r);
      if (!v) return std::unexpected(std::move(v).error());
      return OwnedValue::f64(u64_to_f64(*v));
    }
    case ValueType::DateTime: {
      auto v = read_u64(r);
      if (!v) return std::unexpected(std::move(v).error());
      int64_t micros = static_cast<int64_t>(*v);
      int64_t nanos = 0;
      if (__builtin_mul_overflow(micros, int64_t{1000}, &nanos)) {
        return corrupted(IoErrorKind::InvalidData,
                         fmt::format("date-time of {} microseconds is out of range", micros));
      }
      return OwnedValue::date(DateTime::from_timestamp_nanos(nanos));
    }
    case ValueType::Bool: {
      if (r.empty()) return short_input();
      uint8_t b = r[0];
      r = r.subspan(1);
      if (b > 1) {
        return corrupted(IoErrorKind::InvalidData,
                         "invalid bool value on deserialization, data corrupted");
      }
      return OwnedValue::boolean(b == 1);
    }
    case ValueType::IpAddr: {
      if (r.size() < 16) {
        r = r.subspan(r.size());
        return short_input();
      }
      Ipv6Addr a;
      for (size_t i = 0; i < 16; ++i) a.octets[15 - i] = r[i];
      r = r.subspan(16);
      return OwnedValue::ip_addr(a);
    }
    case ValueType::Bytes: {
      auto len = read_vint(r);
      if (!len) return std::unexpected(std::move(len).error());
      if (*len > r.size()) {
        r = r.subspan(r.size());
        return short_input();
      }
      std::vector<uint8_t> b(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(*len));
      r = r.subspan(static_cast<size_t>(*len));
      return OwnedValue::bytes(std::move(b));
    }
    case ValueType::PreTokStr: {
      auto s = read_string(r);
      if (!s) return std::unexpected(std::move(s).error());
      auto p = PreTokenizedString::from_json(*s);
      if (!p) {
        return corrupted(IoErrorKind::Other, "Failed to parse string data as PreTokenizedString.");
      }
      return OwnedValue::pre_tok_str(std::move(*p));
    }
    case ValueType::Array:
    case ValueType::Object: {
      if (depth >= kMaxStoredNesting) {
        return corrupted(IoErrorKind::InvalidData,
                         fmt::format("stored value nested deeper than {} levels", kMaxStoredNesting));
      }
      auto count = read_vint(r);
      if (!count) return std::unexpected(std::move(count).error());
      if (type == ValueType::Array) {
        OwnedValue::Array elems;
        // Every element takes at least one byte.
        elems.reserve(*count < r.size() ? static_cast<size_t>(*count) : r.size());
        for (uint64_t i = 0; i < *count; ++i) {
          auto t = read_value_type_code(r);
          if (!t) return std::unexpected(std::move(t).error());
          auto v = deserialize_doc_value(r, *t, depth + 1);
          if (!v) return std::unexpected(std::move(v).error());
          elems.push_back(std::move(*v));
        }
        return OwnedValue::array(std::move(elems));
      }
      if (*count % 2 != 0) {
        return corrupted(IoErrorKind::InvalidData,
                         fmt::format("object of {} items: keys and values must pair up", *count));
      }
      OwnedValue::Object entries;
      for (uint64_t i = 0; i < *count; i += 2) {
        auto kt = read_value_type_code(r);
        if (!kt) return std::unexpected(std::move(kt).error());
        if (*kt != ValueType::String) {
          return std::unexpected(DeserializeError::type_mismatch(ValueType::String, *kt));
        }
        auto key = read_string(r);
        if (!key) return std::unexpected(std::move(key).error());
        auto t = read_value_type_code(r);
        if (!t) return std::unexpected(std::move(t).error());
        auto v = deserialize_doc_value(r, *t, depth + 1);
        if (!v) return std::unexpected(std::move(v).error());
        entries.insert_or_assign(std::move(*key), std::move(*v));
      }
      return OwnedValue::object(std::move(entries));
    }
    case ValueType::JSONObject: return decode_legacy_object(r, depth);
  }
  return OwnedValue::null();
}

namespace {

DeResult<OwnedValue> decode_legacy_object(std::span<const uint8_t>& r, size_t depth) {
  // The JSON reader stops right after the object's closing brace, so the
  // values after it are left to read.
  std::string_view text(reinterpret_cast<const char*>(r.data()), r.size());
  // The object counts as a level of the document: the levels already open
  // around it and those inside it share the stored-value bound.
  const size_t budget = depth < kMaxStoredNesting ? kMaxStoredNesting - depth : 0;
  common::json::Reader reader(text, budget);
  if (reader.peek() != common::json::Kind::Object) {
    auto s = reader.begin_object();
    return std::unexpected(DeserializeError::custom(s ? "expected an object" : s.error().to_string()));
  }
  auto json = reader.read_value();
  if (!json) return std::unexpected(DeserializeError::custom(json.error().to_string()));
  r = r.subspan(reader.offset());
  // Converted, then stored and read back as an Object payload, so the
  // values are exactly what the binary form keeps (dates in microseconds).
  OwnedValue converted = OwnedValue::from_json(std::move(*json));
  std::vector<uint8_t> scratch;
  if (auto w = serialize_doc_value(converted.as_value_view(), scratch, depth); !w) {
    return std::unexpected(DeserializeError::corrupted_value(std::move(w).error()));
  }
  std::span<const uint8_t> payload(scratch.data() + 1, scratch.size() - 1);  // past code 13
  return deserialize_doc_value(payload, ValueType::Object, depth);
}

}  // namespace

DeResult<std::vector<std::pair<Field, OwnedValue>>> deserialize_stored_document(
    std::span<const uint8_t> bytes) {
  std::span<const uint8_t> r = bytes;
  auto n = read_vint(r);
  if (!n) return std::unexpected(std::move(n).error());
  std::vector<std::pair<Field, OwnedValue>> out;
  // Every value takes at least 5 bytes (field id and type code).
  out.reserve(*n < r.size() / 5 ? static_cast<size_t>(*n) : r.size() / 5);
  for (uint64_t i = 0; i < *n; ++i) {
    if (r.size() < 4) {
      r = r.subspan(r.size());
      return short_input();
    }
    Field field = load_u32_le(r.data());
    r = r.subspan(4);
    auto t = read_value_type_code(r);
    if (!t) return std::unexpected(std::move(t).error());
    auto v = deserialize_doc_value(r, *t);
    if (!v) return std::unexpected(std::move(v).error());
    out.emplace_back(field, std::move(*v));
  }
  return out;
}

}  // namespace sorvane
