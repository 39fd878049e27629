// The one JSON layer of the system: a strict pull reader over a UTF-8 text
// and an exact writer into a growable string. Nothing here knows any record
// of the table layer or the engine; the record helpers at the end implement
// the generic rules every own record follows (object or positional array
// form, unknown members skipped, repeated members rejected).
//
// Reading is standard JSON (RFC 8259), strict: no comments, no trailing
// commas, no byte-order mark, no NaN or Infinity, strings must be valid UTF-8
// (no overlong forms, no encoded surrogates, nothing above U+10FFFF) and may
// not hold raw control characters. Blanks are space, tab, line feed and
// carriage return only.
//
// Nesting budget: at most kMaxDepth (127) arrays or objects may be open at
// once (or the budget a reader is made with, at most 128); opening one more
// fails with "recursion limit exceeded". Skipping and
// capturing values obey the same budget and never recurse; reading a Value
// tree recurses at most kMaxDepth frames. Hostile input cannot overflow the
// stack.
//
// Errors are JsonError values whose message is one of the texts below and
// whose line and column (1-based; the column counts bytes) point where
// reading stopped: at the offending byte for syntax errors and trailing
// content, just past the offending value for type and range errors (past the
// opening bracket of an array or object), just past the key's colon for a
// duplicate field, just past the closing bracket for a missing field or a
// short array. Message texts:
//   "EOF while parsing a value" / "... a string" / "... an object" / "... a list"
//   "expected value", "invalid literal", "invalid number", "number out of range"
//   "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
//   "key must be a string", "trailing comma", "trailing characters"
//   "invalid escape", "invalid \\u escape", "lone surrogate in \\u escape",
//   "control character (\\u0000-\\u001F) found while parsing a string",
//   "invalid UTF-8 in string", "recursion limit exceeded"
//   "invalid type: {found}, expected {what}"   found: null, boolean `true`,
//       integer `5`, floating point `1.5`, string, sequence, map (a string's
//       text is never echoed: it may be a secret)
//   "invalid value: {found}, expected {what}"  (integer out of the field's range)
//   "invalid length {n}, expected {what}"
//   "missing field `{name}`", "duplicate field `{name}`"
//   "unknown variant `{text}`, expected one of `A`, `B`, `C`" ("expected `A` or
//       `B`" for two, "expected `A`" for one)
//
// Writing: compact by default (no blank anywhere) or pretty (two blanks per
// level, "key": value, empty containers as [] and {}). Escaping, byte by
// byte: " and \ get a backslash; 0x08 0x0C 0x0A 0x0D 0x09 become \b \f \n \r
// \t; other bytes below 0x20 become \u00XX with lowercase hex digits; every
// other byte (including '/', 0x7F and all non-ASCII UTF-8) is copied
// unchanged. Callers hand the writer valid UTF-8. Integers are plain decimal;
// doubles use the shortest text that reads back as the same double and always
// carry a fraction or an exponent (100.0, 1.5, 1e+20); a non-finite double,
// which JSON cannot express, is written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_error.h"

namespace common::json {

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

inline std::unexpected<JsonError> fail(JsonError e) { return std::unexpected(std::move(e)); }

// Most arrays and objects open at once.
inline constexpr std::size_t kMaxDepth = 127;
// The largest budget a reader may be given: formats whose own nesting bound
// is 128 levels (the engine's stored documents) read with it.
inline constexpr std::size_t kMaxDepthLimit = 128;

// The kind of the next value, judged by its first byte (no validation).
enum class Kind : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

// A number literal as read: its kind and value. A non-negative integer
// literal that fits 64 bits is U64, a negative one that fits is I64 ("-0" is
// I64 zero); any other literal (fraction, exponent, or an integer out of
// range) is F64.
struct Number {
  enum class Type : std::uint8_t { U64, I64, F64 };
  Type type = Type::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;  // the literal itself, valid while the input lives
  bool is_integer() const { return type != Type::F64; }
};

// A generic JSON value tree. Objects keep one member per key, sorted by key
// bytewise (std::string compares as unsigned bytes); reading keeps the last
// of repeated keys. Numbers keep their kind as in Number.
struct Value {
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data = nullptr;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<decltype(data), T&&>
  Value(T&& v) : data(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  bool operator==(const Value& o) const;
};

// Strict pull reader over `text`, which must outlive the reader and every
// string_view it hands out. Not thread-safe; cheap to construct.
//
// Typical use:
//   Reader r(text);
//   FX_JSON_TRY(r.begin_object());
//   std::string_view key;
//   while (true) { auto more = r.next_member(key); if (!more) ...; if (!*more) break; ... }
//   FX_JSON_TRY(r.finish());
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // With another nesting budget (at most kMaxDepthLimit; larger is cut).
  Reader(std::string_view text, std::size_t max_depth)
      : text_(text), max_depth_(max_depth < kMaxDepthLimit ? max_depth : kMaxDepthLimit) {}

  std::string_view text() const { return text_; }
  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }

  // An error with the line and column of byte `offset` of the input.
  JsonError error_at(std::size_t offset, std::string message) const;
  // An error at the current position.
  JsonError error(std::string message) const { return error_at(pos_, std::move(message)); }

  // Skips blanks and tells the kind of the next value; End at the end of input.
  Kind peek();

  // Containers. begin_* consume the opening bracket (taking one level of the
  // nesting budget) or fail with "invalid type: ..., expected {what}".
  JsonStatus begin_object(std::string_view what = "a map");
  JsonStatus begin_array(std::string_view what = "a sequence");
  // Object iteration: true with `key` set (unescaped; valid until the next
  // read) and the reader at the member's value; false once the closing brace
  // is consumed (the level is given back). Handles commas; "trailing comma"
  // on `,}`.
  JsonResult<bool> next_member(std::string_view& key);
  // Array iteration: true with the reader at the next element; false once
  // the closing bracket is consumed.
  JsonResult<bool> next_element();

  // Scalars. Each fails with "invalid type: {found}, expected {what}" when
  // the next value has another type (the value is not consumed then).
  JsonResult<std::string> read_string(std::string_view what = "a string");
  // Like read_string, but the view points into the input when the string
  // has no escapes, else into `scratch`.
  JsonResult<std::string_view> read_string_view(std::string& scratch,
                                                std::string_view what = "a string");
  JsonResult<bool> read_bool(std::string_view what = "a boolean");
  JsonStatus read_null(std::string_view what = "null");
  // Consumes a literal null and returns true, or returns false and consumes
  // nothing when the next value is not null. Fails only on a broken literal.
  JsonResult<bool> try_null();

  // Integers: JSON integer literals only (no fraction or exponent), checked
  // against the exact range of the type ("invalid value: integer `256`,
  // expected u8"; "invalid type: floating point `4.0`, expected u32").
  JsonResult<std::uint8_t> read_u8() { return read_unsigned<std::uint8_t>("u8"); }
  JsonResult<std::uint16_t> read_u16() { return read_unsigned<std::uint16_t>("u16"); }
  JsonResult<std::uint32_t> read_u32() { return read_unsigned<std::uint32_t>("u32"); }
  JsonResult<std::uint64_t> read_u64() { return read_unsigned<std::uint64_t>("u64"); }
  JsonResult<std::int32_t> read_i32() { return read_signed<std::int32_t>("i32"); }
  JsonResult<std::int64_t> read_i64() { return read_signed<std::int64_t>("i64"); }
  // Any number literal as a double (integers convert; "number out of range"
  // when the literal exceeds the double range).
  JsonResult<double> read_f64(std::string_view what = "f64");
  JsonResult<Number> read_number(std::string_view what = "a number");

  // Reads any value and drops it, checking well-formedness and the nesting
  // budget, without recursion.
  JsonStatus skip_value();
  // Like skip_value, returning the value's exact text (from its first to its
  // last byte, blanks inside kept). Feed it to Writer::raw to write it back.
  JsonResult<std::string_view> capture_value();
  // Reads any value as a tree (objects sorted, last repeated key wins).
  JsonResult<Value> read_value();

  // Skips blanks; fails with "trailing characters" if anything else is left.
  JsonStatus finish();

  // Error builders shared with the record helpers. invalid_type describes the
  // next value (without consuming it) as "found" in the message.
  JsonError invalid_type(std::string_view what);
  JsonError invalid_length(std::size_t n, std::string_view what) const;

 private:
  template <class T>
  JsonResult<T> read_unsigned(std::string_view what);
  template <class T>
  JsonResult<T> read_signed(std::string_view what);
  JsonResult<Number> read_integer_literal(std::string_view what);

  void skip_blanks();
  JsonStatus enter(std::size_t at, bool object);
  JsonResult<std::string_view> scan_string(std::string& scratch);
  JsonResult<Number> scan_number();
  JsonStatus scan_literal(std::string_view word);
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_ = kMaxDepth;
  // Per open level: whether a member or element has been read yet, and
  // whether the level is an object.
  bool first_[kMaxDepthLimit + 1] = {};
  bool is_object_[kMaxDepthLimit + 1] = {};
  std::string key_scratch_;
};

// Exact writer appending to `out` (which must outlive the writer). Commas
// and, in pretty style, line breaks and indentation are placed
// automatically; the caller pairs begin/end calls and gives a key before each
// object member.
class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  // Already valid JSON text (for example from Reader::capture_value), copied
  // as it is.
  void raw(std::string_view json);
  void value(const Value& v);

  std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent(std::size_t level);

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  // One entry per open container: whether it has any member or element yet.
  std::vector<bool> has_items_;
};

// Appends `s` as a JSON string (quotes included) with the escaping above.
void append_escaped(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite double, with ".0" added
// when it would otherwise look like an integer.
void append_double(std::string& out, double v);

// Writes a whole value compactly.
std::string to_string(const Value& v);
// Reads one whole document: a value and nothing after it but blanks.
JsonResult<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------
// Record helpers.

// How a record's positional (array) form reports an array that ends before
// its last required element: with the number of elements present, with the
// position of the first missing field the object form requires, or with the
// position of the first missing field that has no default in array form
// (RecordShape::array_defaults; optional fields without a default are
// required there).
enum class ShortArray : std::uint8_t { CountPresent, FirstMissing, FirstWithoutDefault };

// The shape of one record: its type name for messages ("VectorStoragePolicy"
// gives "struct VectorStoragePolicy" and "struct VectorStoragePolicy with 15
// elements"), its field names in serialised order (at most 64), which fields
// the object form requires (bit i = field i), and how many leading elements
// the array form requires.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::uint64_t object_required = 0;
  std::size_t array_required = 0;
  ShortArray short_array = ShortArray::CountPresent;
  // FirstWithoutDefault only: the fields that take a default when missing
  // from the array form (bit i = field i).
  std::uint64_t array_defaults = 0;
};

// Reads one record in either form. begin() consumes the opening bracket
// (one nesting level) or fails with "invalid type: ..., expected struct
// {name}". Then next() repeatedly returns the index of the field whose value
// is at the reader's position (the caller must read that value), or kEnd
// once the record is closed and checked:
//   object form: keys matched exactly; a key naming no field is skipped with
//   its value; a field seen twice fails with "duplicate field `x`" before its
//   value is read; after the closing brace the first required field not seen
//   fails with "missing field `x`".
//   array form: elements are fields in order; more elements than fields fail
//   with "trailing characters"; an array ending before array_required
//   elements fails with "invalid length {n}, expected struct {name} with
//   {fields} elements".
// seen(i) tells which fields were given (in array form, those present).
class RecordReader {
 public:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

  static JsonResult<RecordReader> begin(Reader& reader, const RecordShape& shape);
  JsonResult<std::size_t> next();

  bool array_form() const { return array_form_; }
  bool seen(std::size_t i) const { return (seen_ >> i) & 1u; }
  std::size_t count() const { return count_; }
  std::string expected_struct() const;

 private:
  RecordReader(Reader& r, const RecordShape& s, bool array_form)
      : reader_(&r), shape_(&s), array_form_(array_form) {}
  Reader* reader_;
  const RecordShape* shape_;
  bool array_form_;
  std::uint64_t seen_ = 0;
  std::size_t count_ = 0;
};

// Reads an enumeration given by its spellings (index = variant): a JSON
// string equal to one spelling, or the single-key object {"Spelling": null}
// with any blanks between tokens. Unknown text fails with the
// unknown-variant error listing the spellings; `what` (e.g. "enum Metric")
// is used in type errors.
JsonResult<std::size_t> read_enum(Reader& reader, std::span<const std::string_view> spellings,
                                  std::string_view what);

// Reads one record of `shape` into a value-initialised T: `field(record, i)`
// is called for each field i given, with the reader at its value, and must
// read that value. The first error (the reader's or the callback's) wins.
template <class T, class F>
JsonResult<T> read_record(Reader& reader, const RecordShape& shape, F&& field) {
  T record{};
  auto rec = RecordReader::begin(reader, shape);
  if (!rec) return fail(std::move(rec).error());
  while (true) {
    auto f = rec->next();
    if (!f) return fail(std::move(f).error());
    if (*f == RecordReader::kEnd) return record;
    if (auto s = field(record, *f); !s) return fail(std::move(s).error());
  }
}

// A value that may be null: null reads as absent, anything else through
// `read(reader)` (a JsonResult<T>).
template <class F>
auto read_nullable(Reader& reader, F&& read)
    -> JsonResult<std::optional<typename std::invoke_result_t<F&, Reader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, Reader&>::value_type;
  auto is_null = reader.try_null();
  if (!is_null) return fail(std::move(is_null).error());
  if (*is_null) return std::optional<T>();
  auto v = read(reader);
  if (!v) return fail(std::move(v).error());
  return std::optional<T>(std::move(*v));
}

inline JsonResult<std::optional<std::string>> read_nullable_string(Reader& reader) {
  return read_nullable(reader, [](Reader& r) { return r.read_string(); });
}

// Reads one whole document with `read(reader)`: nothing but blanks may
// follow the value.
template <class F>
std::invoke_result_t<F&, Reader&> read_document(std::string_view text, F&& read) {
  Reader reader(text);
  auto v = read(reader);
  if (!v) return v;
  if (auto s = reader.finish(); !s) return fail(std::move(s).error());
  return v;
}

// Reads a JSON array calling `each(reader)` once per element, positioned at
// the element. `what` names the expected list in type errors.
template <class F>
JsonStatus read_array(Reader& reader, std::string_view what, F&& each) {
  if (auto s = reader.begin_array(what); !s) return s;
  while (true) {
    auto more = reader.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    if (auto s = each(reader); !s) return s;
  }
}

}  // namespace common::json

// Evaluates a JsonStatus/JsonResult expression; on error returns the error
// from the enclosing function (which must return a JsonResult/JsonStatus).
#define FX_JSON_TRY(expr)                                                     \
  do {                                                                        \
    auto&& _fx_j = (expr);                                                    \
    if (!_fx_j) return ::std::unexpected(std::move(_fx_j).error());           \
  } while (0)

// Assigns the value of a JsonResult expression to `lhs` (an existing
// object), or returns the error from the enclosing function.
#define FX_JSON_ASSIGN(lhs, expr)                                             \
  do {                                                                        \
    auto _fx_v = (expr);                                                      \
    if (!_fx_v) return ::std::unexpected(std::move(_fx_v).error());           \
    lhs = std::move(*_fx_v);                                                  \
  } while (0)
