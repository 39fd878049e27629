#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"

namespace common::json {

namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_integer_literal(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Parses a JSON number literal (already validated) that from_chars reported
// out of range: overflow is an error, underflow reads as (signed) zero or a
// subnormal, as strtod in the C locale gives it.
bool parse_out_of_range(std::string_view literal, double& out) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(literal);
  errno = 0;
  double d = strtod_l(copy.c_str(), nullptr, c_locale);
  if (std::isinf(d)) return false;
  out = d;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Positions and errors.

JsonError Reader::error_at(std::size_t offset, std::string message) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

JsonError Reader::invalid_length(std::size_t n, std::string_view what) const {
  return error(fmt::format("invalid length {}, expected {}", n, what));
}

JsonError Reader::invalid_type(std::string_view what) {
  const Kind k = peek();
  const std::size_t save = pos_;
  std::string found;
  switch (k) {
    case Kind::End:
      return error("EOF while parsing a value");
    case Kind::Invalid:
      return error("expected value");
    case Kind::Null:
      if (auto s = scan_literal("null"); !s) return s.error();
      found = "null";
      break;
    case Kind::Bool: {
      const bool t = text_[pos_] == 't';
      if (auto s = scan_literal(t ? "true" : "false"); !s) return s.error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = scan_number();
      if (!n) return n.error();
      found = fmt::format("{} `{}`", is_integer_literal(n->text) ? "integer" : "floating point",
                          n->text);
      break;
    }
    case Kind::String: {
      std::string scratch;
      if (auto s = scan_string(scratch); !s) return s.error();
      found = "string";
      break;
    }
    case Kind::Array:
      ++pos_;
      found = "sequence";
      break;
    case Kind::Object:
      ++pos_;
      found = "map";
      break;
  }
  JsonError e = error(fmt::format("invalid type: {}, expected {}", found, what));
  pos_ = save;
  return e;
}

// ---------------------------------------------------------------------------
// Tokens.

void Reader::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

Kind Reader::peek() {
  skip_blanks();
  if (pos_ >= text_.size()) return Kind::End;
  switch (text_[pos_]) {
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case '"':
      return Kind::String;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    case '-':
      return Kind::Number;
    default:
      return is_digit(text_[pos_]) ? Kind::Number : Kind::Invalid;
  }
}

JsonStatus Reader::enter(std::size_t at, bool object) {
  if (depth_ >= max_depth_) return fail(error_at(at, "recursion limit exceeded"));
  ++depth_;
  first_[depth_] = true;
  is_object_[depth_] = object;
  return {};
}

JsonStatus Reader::scan_literal(std::string_view word) {
  const std::string_view rest = text_.substr(pos_);
  if (rest.starts_with(word)) {
    pos_ += word.size();
    return {};
  }
  // A true prefix of the word cut off by the end of input.
  if (word.starts_with(rest)) return fail(error_at(text_.size(), "EOF while parsing a value"));
  std::size_t i = 0;
  while (i < rest.size() && rest[i] == word[i]) ++i;
  return fail(error_at(pos_ + i, "invalid literal"));
}

JsonResult<std::string_view> Reader::scan_string(std::string& scratch) {
  const std::size_t n = text_.size();
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  std::size_t run = pos_;  // start of the bytes not yet copied to scratch
  bool escaped = false;
  while (true) {
    if (pos_ >= n) return fail(error_at(n, "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view out;
      if (!escaped) {
        out = text_.substr(start, pos_ - start);
      } else {
        scratch.append(text_.substr(run, pos_ - run));
        out = scratch;
      }
      ++pos_;
      return out;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch.clear();
        escaped = true;
      }
      scratch.append(text_.substr(run, pos_ - run));
      if (pos_ + 1 >= n) return fail(error_at(n, "EOF while parsing a string"));
      const char e = text_[pos_ + 1];
      switch (e) {
        case '"': scratch.push_back('"'); break;
        case '\\': scratch.push_back('\\'); break;
        case '/': scratch.push_back('/'); break;
        case 'b': scratch.push_back('\b'); break;
        case 'f': scratch.push_back('\f'); break;
        case 'n': scratch.push_back('\n'); break;
        case 'r': scratch.push_back('\r'); break;
        case 't': scratch.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&](std::size_t at, std::uint32_t& cp) -> JsonStatus {
            if (at + 4 > n) return fail(error_at(n, "EOF while parsing a string"));
            cp = 0;
            for (std::size_t i = 0; i < 4; ++i) {
              int h = hex_value(text_[at + i]);
              if (h < 0) return fail(error_at(at + i, "invalid \\u escape"));
              cp = cp * 16 + static_cast<std::uint32_t>(h);
            }
            return {};
          };
          std::uint32_t cp = 0;
          FX_JSON_TRY(hex4(pos_ + 2, cp));
          std::size_t consumed = 6;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(error_at(pos_, "lone surrogate in \\u escape"));
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::size_t lo_at = pos_ + 6;
            if (lo_at + 1 >= n || text_[lo_at] != '\\' || text_[lo_at + 1] != 'u') {
              return fail(error_at(pos_, "lone surrogate in \\u escape"));
            }
            std::uint32_t lo = 0;
            FX_JSON_TRY(hex4(lo_at + 2, lo));
            if (lo < 0xDC00 || lo > 0xDFFF) return fail(error_at(pos_, "lone surrogate in \\u escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            consumed = 12;
          }
          utf8::append(scratch, cp);
          pos_ += consumed;
          run = pos_;
          continue;
        }
        default:
          return fail(error_at(pos_ + 1, "invalid escape"));
      }
      pos_ += 2;
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      return fail(error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    const std::size_t len = utf8::sequence_length(text_, pos_);
    if (len == 0) return fail(error_at(pos_, "invalid UTF-8 in string"));
    pos_ += len;
  }
}

JsonResult<Number> Reader::scan_number() {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail(error_at(n, "EOF while parsing a value"));
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail(error_at(pos_, "invalid number"));
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return fail(error_at(n, "EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at(pos_, "invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail(error_at(n, "EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error_at(pos_, "invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  Number num;
  num.text = text_.substr(start, pos_ - start);
  if (!is_float) {
    std::uint64_t mag = 0;
    bool overflow = false;
    for (std::size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
      const auto d = static_cast<std::uint64_t>(text_[i] - '0');
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        num.type = Number::Type::U64;
        num.u = mag;
        return num;
      }
      constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
      if (mag <= kMinMag) {
        num.type = Number::Type::I64;
        num.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(mag);
        return num;
      }
    }
  }
  num.type = Number::Type::F64;
  const char* first = num.text.data();
  const char* last = first + num.text.size();
  auto [ptr, ec] = std::from_chars(first, last, num.d);
  if (ec == std::errc::result_out_of_range) {
    if (!parse_out_of_range(num.text, num.d)) return fail(error_at(pos_, "number out of range"));
  } else if (ec != std::errc() || ptr != last) {
    return fail(error_at(start, "invalid number"));
  }
  return num;
}

// ---------------------------------------------------------------------------
// Containers.

JsonStatus Reader::begin_object(std::string_view what) {
  const Kind k = peek();
  if (k != Kind::Object) return fail(invalid_type(what));
  FX_JSON_TRY(enter(pos_, true));
  ++pos_;
  return {};
}

JsonStatus Reader::begin_array(std::string_view what) {
  const Kind k = peek();
  if (k != Kind::Array) return fail(invalid_type(what));
  FX_JSON_TRY(enter(pos_, false));
  ++pos_;
  return {};
}

JsonResult<bool> Reader::next_member(std::string_view& key) {
  skip_blanks();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (c != ',') return fail(error("expected `,` or `}`"));
    ++pos_;
    skip_blanks();
    if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
    c = text_[pos_];
    if (c == '}') return fail(error("trailing comma"));
  }
  if (c != '"') return fail(error("key must be a string"));
  auto k = scan_string(key_scratch_);
  if (!k) return fail(std::move(k).error());
  skip_blanks();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return fail(error("expected `:`"));
  ++pos_;
  key = *k;
  return true;
}

JsonResult<bool> Reader::next_element() {
  skip_blanks();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return fail(error("expected `,` or `]`"));
  ++pos_;
  skip_blanks();
  if (pos_ >= text_.size()) return fail(error("EOF while parsing a list"));
  if (text_[pos_] == ']') return fail(error("trailing comma"));
  return true;
}

// ---------------------------------------------------------------------------
// Scalars.

JsonResult<std::string_view> Reader::read_string_view(std::string& scratch, std::string_view what) {
  if (peek() != Kind::String) return fail(invalid_type(what));
  return scan_string(scratch);
}

JsonResult<std::string> Reader::read_string(std::string_view what) {
  std::string scratch;
  auto v = read_string_view(scratch, what);
  if (!v) return fail(std::move(v).error());
  if (v->data() == scratch.data()) return scratch;
  return std::string(*v);
}

JsonResult<bool> Reader::read_bool(std::string_view what) {
  if (peek() != Kind::Bool) return fail(invalid_type(what));
  const bool t = text_[pos_] == 't';
  FX_JSON_TRY(scan_literal(t ? "true" : "false"));
  return t;
}

JsonStatus Reader::read_null(std::string_view what) {
  if (peek() != Kind::Null) return fail(invalid_type(what));
  return scan_literal("null");
}

JsonResult<bool> Reader::try_null() {
  if (peek() != Kind::Null) return false;
  FX_JSON_TRY(scan_literal("null"));
  return true;
}

JsonResult<Number> Reader::read_number(std::string_view what) {
  if (peek() != Kind::Number) return fail(invalid_type(what));
  return scan_number();
}

JsonResult<double> Reader::read_f64(std::string_view what) {
  auto n = read_number(what);
  if (!n) return fail(std::move(n).error());
  switch (n->type) {
    case Number::Type::U64: return static_cast<double>(n->u);
    case Number::Type::I64: return static_cast<double>(n->i);
    case Number::Type::F64: return n->d;
  }
  return n->d;
}

JsonResult<Number> Reader::read_integer_literal(std::string_view what) {
  if (peek() != Kind::Number) return fail(invalid_type(what));
  auto n = scan_number();
  if (!n) return n;
  if (n->type == Number::Type::F64) {
    if (!is_integer_literal(n->text)) {
      return fail(error(fmt::format("invalid type: floating point `{}`, expected {}", n->text, what)));
    }
    return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n->text, what)));
  }
  return n;
}

template <class T>
JsonResult<T> Reader::read_unsigned(std::string_view what) {
  auto n = read_integer_literal(what);
  if (!n) return fail(std::move(n).error());
  if (n->type == Number::Type::I64) {
    if (n->i == 0) return T{0};
  } else if (n->u <= std::numeric_limits<T>::max()) {
    return static_cast<T>(n->u);
  }
  return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n->text, what)));
}

template <class T>
JsonResult<T> Reader::read_signed(std::string_view what) {
  auto n = read_integer_literal(what);
  if (!n) return fail(std::move(n).error());
  if (n->type == Number::Type::I64) {
    if (n->i >= std::numeric_limits<T>::min()) return static_cast<T>(n->i);
  } else if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return static_cast<T>(n->u);
  }
  return fail(error(fmt::format("invalid value: integer `{}`, expected {}", n->text, what)));
}

template JsonResult<std::uint8_t> Reader::read_unsigned<std::uint8_t>(std::string_view);
template JsonResult<std::uint16_t> Reader::read_unsigned<std::uint16_t>(std::string_view);
template JsonResult<std::uint32_t> Reader::read_unsigned<std::uint32_t>(std::string_view);
template JsonResult<std::uint64_t> Reader::read_unsigned<std::uint64_t>(std::string_view);
template JsonResult<std::int32_t> Reader::read_signed<std::int32_t>(std::string_view);
template JsonResult<std::int64_t> Reader::read_signed<std::int64_t>(std::string_view);

// ---------------------------------------------------------------------------
// Whole values.

JsonStatus Reader::skip_value() {
  const std::size_t base = depth_;
  std::string scratch;
  std::string_view key;
  while (true) {
    // Read one value (or open one container).
    switch (peek()) {
      case Kind::End:
        return fail(error("EOF while parsing a value"));
      case Kind::Invalid:
        return fail(error("expected value"));
      case Kind::Null:
        FX_JSON_TRY(scan_literal("null"));
        break;
      case Kind::Bool:
        FX_JSON_TRY(scan_literal(text_[pos_] == 't' ? "true" : "false"));
        break;
      case Kind::Number:
        FX_JSON_TRY(scan_number());
        break;
      case Kind::String:
        FX_JSON_TRY(scan_string(scratch));
        break;
      case Kind::Array:
        FX_JSON_TRY(enter(pos_, false));
        ++pos_;
        break;
      case Kind::Object:
        FX_JSON_TRY(enter(pos_, true));
        ++pos_;
        break;
    }
    // Move to the next value to read, closing finished containers.
    while (true) {
      if (depth_ == base) return {};
      auto more = is_object_[depth_] ? next_member(key) : next_element();
      if (!more) return fail(std::move(more).error());
      if (*more) break;
    }
  }
}

JsonResult<std::string_view> Reader::capture_value() {
  skip_blanks();
  const std::size_t start = pos_;
  FX_JSON_TRY(skip_value());
  return text_.substr(start, pos_ - start);
}

JsonResult<Value> Reader::read_value() {
  switch (peek()) {
    case Kind::End:
      return fail(error("EOF while parsing a value"));
    case Kind::Invalid:
      return fail(error("expected value"));
    case Kind::Null:
      FX_JSON_TRY(scan_literal("null"));
      return Value{};
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return fail(std::move(b).error());
      return Value{*b};
    }
    case Kind::Number: {
      auto n = scan_number();
      if (!n) return fail(std::move(n).error());
      switch (n->type) {
        case Number::Type::U64: return Value{n->u};
        case Number::Type::I64: return Value{n->i};
        case Number::Type::F64: return Value{n->d};
      }
      return Value{n->d};
    }
    case Kind::String: {
      auto s = read_string();
      if (!s) return fail(std::move(s).error());
      return Value{std::move(*s)};
    }
    case Kind::Array: {
      Value::Array items;
      FX_JSON_TRY(begin_array());
      while (true) {
        auto more = next_element();
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        auto v = read_value();
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value{std::move(items)};
    }
    case Kind::Object: {
      Value::Object members;
      FX_JSON_TRY(begin_object());
      std::string_view key;
      while (true) {
        auto more = next_member(key);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        std::string k(key);
        auto v = read_value();
        if (!v) return v;
        members.insert_or_assign(std::move(k), std::move(*v));
      }
      return Value{std::move(members)};
    }
  }
  return fail(error("expected value"));
}

JsonStatus Reader::finish() {
  skip_blanks();
  if (pos_ < text_.size()) return fail(error("trailing characters"));
  return {};
}

bool Value::operator==(const Value& o) const { return data == o.data; }

JsonResult<Value> parse(std::string_view text) {
  return read_document(text, [](Reader& r) { return r.read_value(); });
}

// ---------------------------------------------------------------------------
// Record helpers.

std::string RecordReader::expected_struct() const {
  if (array_form_) return fmt::format("struct {} with {} elements", shape_->name, shape_->fields.size());
  return fmt::format("struct {}", shape_->name);
}

JsonResult<RecordReader> RecordReader::begin(Reader& reader, const RecordShape& shape) {
  const Kind k = reader.peek();
  if (k == Kind::Object) {
    FX_JSON_TRY(reader.begin_object());
    return RecordReader(reader, shape, false);
  }
  if (k == Kind::Array) {
    FX_JSON_TRY(reader.begin_array());
    return RecordReader(reader, shape, true);
  }
  return fail(reader.invalid_type(fmt::format("struct {}", shape.name)));
}

JsonResult<std::size_t> RecordReader::next() {
  Reader& r = *reader_;
  const auto& fields = shape_->fields;
  if (array_form_) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) {
      if (count_ < shape_->array_required) {
        std::size_t n = count_;
        if (shape_->short_array == ShortArray::FirstMissing) {
          while (n < fields.size() && !((shape_->object_required >> n) & 1u)) ++n;
        } else if (shape_->short_array == ShortArray::FirstWithoutDefault) {
          while (n < fields.size() && ((shape_->array_defaults >> n) & 1u)) ++n;
        }
        return fail(r.invalid_length(n, expected_struct()));
      }
      return kEnd;
    }
    if (count_ >= fields.size()) return fail(r.error("trailing characters"));
    seen_ |= std::uint64_t{1} << count_;
    return count_++;
  }
  std::string_view key;
  while (true) {
    auto more = r.next_member(key);
    if (!more) return fail(std::move(more).error());
    if (!*more) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (((shape_->object_required >> i) & 1u) && !seen(i)) {
          return fail(r.error(fmt::format("missing field `{}`", fields[i])));
        }
      }
      return kEnd;
    }
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != key) ++i;
    if (i == fields.size()) {
      FX_JSON_TRY(r.skip_value());
      continue;
    }
    if (seen(i)) return fail(r.error(fmt::format("duplicate field `{}`", fields[i])));
    seen_ |= std::uint64_t{1} << i;
    ++count_;
    return i;
  }
}

namespace {
std::string unknown_variant(std::string_view text, std::span<const std::string_view> spellings) {
  std::string msg = fmt::format("unknown variant `{}`, ", text);
  if (spellings.empty()) return msg + "there are no variants";
  if (spellings.size() == 1) return msg + fmt::format("expected `{}`", spellings[0]);
  if (spellings.size() == 2) {
    return msg + fmt::format("expected `{}` or `{}`", spellings[0], spellings[1]);
  }
  msg += "expected one of ";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i) msg += ", ";
    msg += fmt::format("`{}`", spellings[i]);
  }
  return msg;
}
}  // namespace

JsonResult<std::size_t> read_enum(Reader& reader, std::span<const std::string_view> spellings,
                                  std::string_view what) {
  const auto match = [&](std::string_view text) -> JsonResult<std::size_t> {
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i] == text) return i;
    }
    return fail(reader.error(unknown_variant(text, spellings)));
  };
  const Kind k = reader.peek();
  if (k == Kind::String) {
    std::string scratch;
    auto s = reader.read_string_view(scratch);
    if (!s) return fail(std::move(s).error());
    return match(*s);
  }
  if (k != Kind::Object) return fail(reader.invalid_type(what));
  FX_JSON_TRY(reader.begin_object(what));
  std::string_view key;
  auto more = reader.next_member(key);
  if (!more) return fail(std::move(more).error());
  if (!*more) return fail(reader.error(fmt::format("invalid length 0, expected {}", what)));
  auto index = match(key);
  if (!index) return index;
  if (auto isnull = reader.try_null(); !isnull) {
    return fail(std::move(isnull).error());
  } else if (!*isnull) {
    return fail(reader.invalid_type("null"));
  }
  more = reader.next_member(key);
  if (!more) return fail(std::move(more).error());
  if (*more) return fail(reader.error(fmt::format("invalid length 2, expected {}", what)));
  return index;
}

}  // namespace common::json
