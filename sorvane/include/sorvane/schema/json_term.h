#pragma once
// JSON paths inside JSON fields: splitting a dotted path a user writes,
// building the path part of a JSON term in place, and typed JSON terms from
// query text.
//
// JSON term value bytes: the path's segments, each followed by 0x01 except
// the last, which is closed by the end-of-path byte 0x00; then the leaf's
// type code and value bytes. With expand dots, a '.' inside a key is 0x01.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/schema/term.h"

namespace sorvane {

// The segments of a dotted path: '\' makes the next character literal (and
// is dropped), an unescaped '.' ends a segment; empty segments are kept, a
// trailing lone '\' is dropped. Always at least one segment ("" gives one
// empty segment).
std::vector<std::string> split_json_path(std::string_view path);

// Builds the path part of a JSON term in the term it is given (which must
// outlive it). `ends` holds, relative to byte 5, where each pushed
// segment's bytes end (separator included), starting as [0].
class JsonPathStack {
 public:
  // The term must be empty (exactly its header; a panic otherwise:
  // "assertion failed: buffer is empty"). Writes the field and code 'j',
  // then pushes each segment of split_json_path(path).
  JsonPathStack(Field field, std::string_view path, bool expand_dots, Term& term);

  // Appends one segment (cutting away any leaf written after the last one).
  void push(std::string_view segment);
  // Ends the path (its last separator becomes 0x00) and appends the leaf's
  // type code; the caller appends the value bytes. Needs at least one
  // pushed segment (a panic otherwise).
  void set_end_and_type(Type typ);

  Term& term() { return *term_; }
  const std::vector<size_t>& ends() const { return ends_; }

 private:
  void cut_to_last_end();
  Term* term_;
  std::vector<size_t> ends_{0};
  bool expand_dots_;
};

// A typed term from query text on a JSON path: the first reading that
// works of an RFC 3339 date-time with offset ('d', cut to whole seconds),
// an i64 ('i'), a u64 ('u'), a finite decimal f64 ('f'; "inf", "nan" and
// the like are not numbers), "true"/"false" ('o'). The path is closed, the
// type and 8 value bytes appended, and a copy of the term returned; for
// text of none of the kinds nothing is returned and the term is unchanged.
// A date-time outside the representable range is no date.
std::optional<Term> typed_json_term_from_text(JsonPathStack& stack, std::string_view text);

}  // namespace sorvane
