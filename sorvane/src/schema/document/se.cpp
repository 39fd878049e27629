#include "sorvane/schema/document/se.h"

#include <fmt/format.h>

#include "sorvane/common/owned_bytes.h"
#include "sorvane/common/vint.h"
#include "sorvane/schema/term.h"

namespace sorvane {

namespace {

void append_string(std::string_view s, std::vector<uint8_t>& out) {
  out.push_back(0);
  vint_append(s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}

std::unexpected<IoError> count_mismatch(size_t expected, size_t got) {
  return io_error(IoErrorKind::Other,
                  fmt::format("Unexpected number of entries written to serializer, expected {} "
                              "entries, got {} entries",
                              expected, got));
}

}  // namespace

IoResult<void> serialize_doc_value(OwnedValue::View view, std::vector<uint8_t>& out, size_t depth) {
  using K = OwnedValue::Kind;
  const OwnedValue& v = view.value();
  if ((v.kind() == K::Array || v.kind() == K::Object) && depth >= kMaxStoredNesting)
    return io_error(IoErrorKind::InvalidInput,
                    fmt::format("stored value nested deeper than {} levels", kMaxStoredNesting));
  switch (v.kind()) {
    case K::Null: out.push_back(11); return {};
    case K::Str: append_string(*v.as_str(), out); return {};
    case K::PreTokStr: {
      std::string json = v.as_pre_tok_str()->to_json();
      out.push_back(7);
      out.push_back(0);
      vint_append(json.size(), out);
      out.insert(out.end(), json.begin(), json.end());
      return {};
    }
    case K::U64: out.push_back(1); append_u64_le(out, *v.as_u64()); return {};
    case K::I64: out.push_back(2); append_u64_le(out, static_cast<uint64_t>(*v.as_i64())); return {};
    case K::F64: out.push_back(6); append_u64_le(out, f64_to_u64(*v.as_f64())); return {};
    case K::Bool: out.push_back(9); out.push_back(*v.as_bool() ? 1 : 0); return {};
    case K::Date:
      // Microseconds, truncated toward zero.
      out.push_back(5);
      append_u64_le(out, static_cast<uint64_t>(v.as_date()->timestamp_nanos / 1000));
      return {};
    case K::Facet: {
      const std::string& path = v.as_facet()->encoded();
      out.push_back(3);
      vint_append(path.size(), out);
      out.insert(out.end(), path.begin(), path.end());
      return {};
    }
    case K::Bytes: {
      const auto& b = *v.as_bytes();
      out.push_back(4);
      vint_append(b.size(), out);
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
    case K::IpAddr: {
      const auto& o = v.as_ip_addr()->octets;
      out.push_back(10);
      for (size_t i = 0; i < 16; ++i) out.push_back(o[15 - i]);
      return {};
    }
    case K::Array: {
      const auto& elems = view.elements();
      out.push_back(12);
      vint_append(elems.size(), out);
      size_t written = 0;
      for (const OwnedValue& e : elems) {
        if (auto r = serialize_doc_value(e.as_value_view(), out, depth + 1); !r) return r;
        ++written;
      }
      if (written != elems.size()) return count_mismatch(elems.size(), written);
      return {};
    }
    case K::Object: {
      const auto& entries = view.entries();
      out.push_back(13);
      vint_append(2 * entries.size(), out);
      size_t written = 0;
      for (const auto& [key, value] : entries) {
        append_string(key, out);
        if (auto r = serialize_doc_value(value.as_value_view(), out, depth + 1); !r) return r;
        written += 2;
      }
      if (written != 2 * entries.size()) return count_mismatch(2 * entries.size(), written);
      return {};
    }
  }
  return {};
}

IoResult<void> serialize_stored_document(const Document& doc, const Schema& schema,
                                         std::vector<uint8_t>& out) {
  size_t n = 0;
  for (const auto& [field, value] : doc.field_values) {
    if (schema.get_field_entry(field).is_stored()) ++n;
  }
  vint_append(n, out);
  size_t written = 0;
  for (const auto& [field, value] : doc.field_values) {
    if (!schema.get_field_entry(field).is_stored()) continue;
    append_u32_le(out, field);
    if (const PreTokenizedString* p = value.as_pre_tok_str()) {
      // A field value keeps only its text.
      append_string(p->text, out);
    } else if (auto r = serialize_doc_value(value.as_value_view(), out); !r) {
      return r;
    }
    ++written;
  }
  if (written != n) return count_mismatch(n, written);
  return {};
}

}  // namespace sorvane
