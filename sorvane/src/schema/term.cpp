#include "sorvane/schema/term.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "common/panic.h"
#include "common/utf8.h"
#include "sorvane/common/debug_text.h"
#include "sorvane/common/rfc3339.h"

namespace sorvane {

const char* type_name(Type t) {
  switch (t) {
    case Type::Str: return "Str";
    case Type::U64: return "U64";
    case Type::I64: return "I64";
    case Type::F64: return "F64";
    case Type::Bool: return "Bool";
    case Type::Date: return "Date";
    case Type::Facet: return "Facet";
    case Type::Bytes: return "Bytes";
    case Type::Json: return "Json";
    case Type::IpAddr: return "IpAddr";
  }
  return "?";
}

std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's': case 'u': case 'i': case 'f': case 'o':
    case 'd': case 'h': case 'b': case 'j': case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

Type value_type_of(FieldKind kind) {
  static constexpr Type kTypes[] = {Type::Str,  Type::U64,   Type::I64,   Type::F64,  Type::Bool,
                                    Type::Date, Type::Facet, Type::Bytes, Type::Json, Type::IpAddr};
  return kTypes[static_cast<size_t>(kind)];
}

uint64_t f64_to_u64(double v) {
  const auto b = std::bit_cast<uint64_t>(v);
  return (b >> 63) == 0 ? b ^ (uint64_t{1} << 63) : ~b;
}

double u64_to_f64(uint64_t v) {
  return std::bit_cast<double>((v >> 63) != 0 ? v & ~(uint64_t{1} << 63) : ~v);
}

Ipv6Addr ipv4_mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Ipv6Addr ip;
  ip.octets[10] = 0xFF;
  ip.octets[11] = 0xFF;
  ip.octets[12] = a;
  ip.octets[13] = b;
  ip.octets[14] = c;
  ip.octets[15] = d;
  return ip;
}

namespace {
uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

Term Term::wrap(std::vector<uint8_t> bytes) {
  FX_ASSERT(bytes.size() >= kHeaderLen, "a term has a 5-byte header, got {} bytes", bytes.size());
  return Term(std::move(bytes));
}

Field Term::field() const {
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) |
         uint32_t{bytes_[3]};
}

void Term::set_field_and_type(Field field, Type typ) {
  bytes_[0] = static_cast<uint8_t>(field >> 24);
  bytes_[1] = static_cast<uint8_t>(field >> 16);
  bytes_[2] = static_cast<uint8_t>(field >> 8);
  bytes_[3] = static_cast<uint8_t>(field);
  bytes_[4] = static_cast<uint8_t>(typ);
}

void Term::truncate_value_bytes(size_t len) {
  if (bytes_.size() > kHeaderLen + len) bytes_.resize(kHeaderLen + len);
}

std::span<uint8_t> Term::append_bytes(std::span<const uint8_t> bytes) {
  const size_t from = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return std::span(bytes_).subspan(from);
}

void Term::append_u64_be(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(v >> shift));
}

std::optional<uint64_t> Term::as_u64() const {
  if (typ() != Type::U64 || value_bytes().size() != 8) return std::nullopt;
  return read_be64(value_bytes().data());
}
std::optional<int64_t> Term::as_i64() const {
  if (typ() != Type::I64 || value_bytes().size() != 8) return std::nullopt;
  return u64_to_i64(read_be64(value_bytes().data()));
}
std::optional<double> Term::as_f64() const {
  if (typ() != Type::F64 || value_bytes().size() != 8) return std::nullopt;
  return u64_to_f64(read_be64(value_bytes().data()));
}
std::optional<bool> Term::as_bool() const {
  if (typ() != Type::Bool || value_bytes().size() != 8) return std::nullopt;
  return read_be64(value_bytes().data()) != 0;
}
std::optional<DateTime> Term::as_date() const {
  if (typ() != Type::Date || value_bytes().size() != 8) return std::nullopt;
  return DateTime::from_timestamp_nanos(u64_to_i64(read_be64(value_bytes().data())));
}
std::optional<std::string_view> Term::as_str() const {
  if (typ() != Type::Str || !common::utf8::valid(as_text(value_bytes()))) return std::nullopt;
  return as_text(value_bytes());
}
std::optional<Facet> Term::as_facet() const {
  if (typ() != Type::Facet || !common::utf8::valid(as_text(value_bytes()))) return std::nullopt;
  return Facet::from_encoded(std::string(as_text(value_bytes())));
}
std::optional<std::span<const uint8_t>> Term::as_bytes() const {
  if (typ() != Type::Bytes) return std::nullopt;
  return value_bytes();
}
std::optional<Ipv6Addr> Term::as_ip_addr() const {
  if (typ() != Type::IpAddr || value_bytes().size() != 16) return std::nullopt;
  Ipv6Addr ip;
  std::memcpy(ip.octets.data(), value_bytes().data(), 16);
  return ip;
}

namespace {

// The value part: "type={name}, " then the value when its bytes fit.
void append_value_part(std::string& out, Type typ, std::span<const uint8_t> v) {
  out += fmt::format("type={}, ", type_name(typ));
  const bool eight = v.size() == 8;
  switch (typ) {
    case Type::U64:
      if (eight) out += fmt::format("{}", read_be64(v.data()));
      break;
    case Type::I64:
      if (eight) out += fmt::format("{}", u64_to_i64(read_be64(v.data())));
      break;
    case Type::F64:
      if (eight) out += fmt::format("{}", u64_to_f64(read_be64(v.data())));
      break;
    case Type::Bool:
      if (eight) out += read_be64(v.data()) != 0 ? "true" : "false";
      break;
    case Type::Date:
      if (eight) out += format_rfc3339(u64_to_i64(read_be64(v.data())));
      break;
    case Type::Str:
      if (common::utf8::valid(as_text(v))) out += debug_quote(as_text(v));
      break;
    case Type::Facet:
      if (common::utf8::valid(as_text(v))) out += Facet::from_encoded(std::string(as_text(v))).to_string();
      break;
    case Type::Bytes:
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(v[i]);
      }
      out += ']';
      break;
    case Type::IpAddr:
      if (v.size() == 16) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, v.data(), buf, sizeof buf)) out += buf;
      }
      break;
    case Type::Json: {
      const auto end = std::find(v.begin(), v.end(), uint8_t{0});
      if (end == v.end()) break;  // no end of path: nothing more to show
      std::string path(as_text(v.subspan(0, static_cast<size_t>(end - v.begin()))));
      std::replace(path.begin(), path.end(), '\x01', '.');
      out += fmt::format("path={}, ", path);
      const auto leaf = v.subspan(static_cast<size_t>(end - v.begin()) + 1);
      if (leaf.empty()) break;
      if (auto t = type_from_code(leaf[0]); t && *t != Type::Json) {
        append_value_part(out, *t, leaf.subspan(1));
      }
      break;
    }
  }
}

}  // namespace

std::string Term::debug() const {
  const auto t = typ();
  if (!t) FX_PANIC("The term has an invalid type code");
  std::string out = fmt::format("Term(field={}, ", field());
  append_value_part(out, *t, value_bytes());
  out += ')';
  return out;
}

size_t TermHash::operator()(const Term& t) const noexcept {
  return std::hash<std::string_view>()(as_text(t.serialized()));
}

Term new_term_buffer(size_t value_capacity) {
  std::vector<uint8_t> b;
  b.reserve(Term::kHeaderLen + value_capacity);
  b.resize(Term::kHeaderLen, 0);
  return Term(std::move(b));
}

namespace {
Term fixed(Field field, Type typ, uint64_t v) {
  Term t = new_term_buffer(8);
  t.set_field_and_type(field, typ);
  t.append_u64_be(v);
  return t;
}
}  // namespace

Term term_from_u64(Field field, uint64_t v) { return fixed(field, Type::U64, v); }
Term term_from_i64(Field field, int64_t v) { return fixed(field, Type::I64, i64_to_u64(v)); }
Term term_from_f64(Field field, double v) { return fixed(field, Type::F64, f64_to_u64(v)); }
Term term_from_bool(Field field, bool v) { return fixed(field, Type::Bool, v ? 1 : 0); }
Term term_from_date(Field field, DateTime v) {
  return fixed(field, Type::Date, i64_to_u64(truncate_to_seconds(v.into_timestamp_nanos())));
}

Term term_from_bytes(Type typ, Field field, std::span<const uint8_t> bytes) {
  Term t = new_term_buffer(bytes.size());
  t.set_field_and_type(field, typ);
  t.append_bytes(bytes);
  return t;
}

Term term_from_text(Field field, std::string_view text) {
  return term_from_bytes(Type::Str, field,
                         std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Term term_from_facet(Field field, const Facet& facet) {
  const std::string& e = facet.encoded();
  return term_from_bytes(Type::Facet, field,
                         std::span(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
}

Term term_from_ip_addr(Field field, Ipv6Addr addr) {
  return term_from_bytes(Type::IpAddr, field, addr.octets);
}

std::span<uint8_t> term_append_json_path(Term& term, std::span<const uint8_t> path) {
  auto appended = term.append_bytes(path);
  std::replace(appended.begin(), appended.end(), uint8_t{0}, uint8_t{'0'});
  return appended;
}

}  // namespace sorvane
