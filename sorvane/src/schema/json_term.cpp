#include "sorvane/schema/json_term.h"

#include <charconv>
#include <cmath>

#include "common/panic.h"
#include "sorvane/common/rfc3339.h"

namespace sorvane {

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

JsonPathStack::JsonPathStack(Field field, std::string_view path, bool expand_dots, Term& term)
    : term_(&term), expand_dots_(expand_dots) {
  if (!term.is_empty()) FX_PANIC("assertion failed: buffer is empty");
  term.set_field_and_type(field, Type::Json);
  for (const auto& segment : split_json_path(path)) push(segment);
}

void JsonPathStack::cut_to_last_end() {
  auto& b = term_->mutable_bytes();
  const size_t end = ends_.back() + Term::kHeaderLen;
  if (b.size() > end) b.resize(end);
}

void JsonPathStack::push(std::string_view segment) {
  cut_to_last_end();
  auto& b = term_->mutable_bytes();
  // An earlier end of path may have turned the last separator into 0x00.
  if (ends_.size() > 1) b.back() = 0x01;
  const size_t from = b.size();
  b.insert(b.end(), segment.begin(), segment.end());
  if (expand_dots_) {
    for (size_t i = from; i < b.size(); ++i) {
      if (b[i] == '.') b[i] = 0x01;
    }
  }
  b.push_back(0x01);
  ends_.push_back(b.size() - Term::kHeaderLen);
}

void JsonPathStack::set_end_and_type(Type typ) {
  FX_ASSERT(ends_.size() > 1, "a JSON term needs a path segment before its type");
  cut_to_last_end();
  auto& b = term_->mutable_bytes();
  b.back() = 0x00;
  b.push_back(static_cast<uint8_t>(typ));
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes a leading '-' but not '+'.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Only decimal numbers: "inf", "nan" and their kin are no numbers here.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Term> typed_json_term_from_text(JsonPathStack& stack, std::string_view text) {
  Type typ;
  uint64_t value;
  if (auto d = parse_rfc3339(text)) {
    typ = Type::Date;
    value = i64_to_u64(truncate_to_seconds(*d));
  } else if (auto i = parse_i64(text)) {
    typ = Type::I64;
    value = i64_to_u64(*i);
  } else if (auto u = parse_u64(text)) {
    typ = Type::U64;
    value = *u;
  } else if (auto f = parse_f64(text)) {
    typ = Type::F64;
    value = f64_to_u64(*f);
  } else if (text == "true" || text == "false") {
    typ = Type::Bool;
    value = text == "true" ? 1 : 0;
  } else {
    return std::nullopt;
  }
  stack.set_end_and_type(typ);
  stack.term().append_u64_be(value);
  return stack.term();
}

}  // namespace sorvane
