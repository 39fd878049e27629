#include <charconv>
#include <cmath>

#include "common/json.h"
#include "common/panic.h"

namespace common::json {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  FX_ASSERT(ec == std::errc(), "to_chars of a double cannot overflow 64 bytes");
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  if (text.find_first_of(".eEn") == std::string_view::npos) out.append(".0");
}

void Writer::newline_indent(std::size_t level) {
  out_.push_back('\n');
  out_.append(2 * level, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
}

void Writer::key(std::string_view name) {
  FX_ASSERT(!has_items_.empty() && !after_key_, "key outside an object");
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Pretty) newline_indent(has_items_.size());
  append_escaped(out_, name);
  if (style_ == Style::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::end_object() {
  FX_ASSERT(!has_items_.empty() && !after_key_, "unbalanced end_object");
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  FX_ASSERT(!has_items_.empty() && !after_key_, "unbalanced end_array");
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (style_ == Style::Pretty && had) newline_indent(has_items_.size());
  out_.push_back(']');
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  append_double(out_, v);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::value(const Value& v) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t u) const { w.unsigned_integer(u); }
    void operator()(std::int64_t i) const { w.integer(i); }
    void operator()(double d) const { w.number(d); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Value::Array& a) const {
      w.begin_array();
      for (const auto& e : a) w.value(e);
      w.end_array();
    }
    void operator()(const Value::Object& o) const {
      w.begin_object();
      for (const auto& [k, e] : o) {
        w.key(k);
        w.value(e);
      }
      w.end_object();
    }
  };
  std::visit(Visit{*this}, v.data);
}

std::string to_string(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace common::json
