// The query language, as a syntax tree: what a user typed, before fields,
// analyzers and the index's schema give it meaning (the query parser does
// that).
//
//   query   := or ( ("OR" | "||") or )*          disjunction of groups
//   or      := and ( ("AND" | "&&") and )*        every member must match
//   ... where two clauses side by side (no operator) are a disjunction
//   and     := ("+" | "-" | "!" | "NOT") and | primary ("^" number)?
//   primary := "(" query ")" | field ":" (word | phrase | "(" query ")")
//            | phrase | word
//   phrase  := '"' text '"' ("~" digits)?
//   word    := characters other than white space and the syntax characters
//              + - & | ! ( ) { } [ ] ^ " ~ * ? : \ /, where "\" makes the
//              next character literal; "-", "+" and "!" only lead a clause.
//
// Any other use of a syntax character (a wildcard, a range bracket, a
// second ":", an unclosed group or quote, an operator without operands) is
// a parse error, so that callers can fall back to a plainer reading of the
// text. The empty query (only white space) parses to an empty clause list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::query_grammar {

enum class Occur : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };

// A word or a quoted phrase, with the field it names (none: the default
// fields). Escapes are resolved in `text`.
struct UserInputLiteral {
  std::optional<std::string> field_name;
  std::string text;
  bool quoted = false;
  std::uint32_t slop = 0;  // "~N" after a phrase
  bool operator==(const UserInputLiteral&) const = default;
};

struct UserInputAst;

struct UserInputClause {
  std::optional<Occur> occur;  // none: the parser's default (disjunction)
  std::vector<UserInputAst> ast;  // exactly one element (a recursive member)
  bool operator==(const UserInputClause&) const;
};

struct UserInputAst {
  enum class Kind : std::uint8_t { Clauses = 0, Leaf = 1, Boost = 2 };
  Kind kind = Kind::Clauses;
  std::vector<UserInputClause> clauses;  // Clauses
  UserInputLiteral leaf;                 // Leaf
  std::vector<UserInputAst> boosted;     // Boost: exactly one element
  double boost = 1.0;                    // Boost
  bool operator==(const UserInputAst&) const = default;
};

struct GrammarError {
  std::size_t offset = 0;  // byte offset of the problem in the query text
  std::string message;
  std::string to_string() const;  // "syntax error at byte {}: {}"
};

// Parses `text`. Nesting deeper than 64 groups is an error (the tree is
// recursive). Never throws.
std::expected<UserInputAst, GrammarError> parse_query(std::string_view text);

// A compact rendering for tests and logs: (+a -b "c d"~2 f:e^2).
std::string debug_text(const UserInputAst& ast);

// True for the characters the language reserves (see above).
bool is_syntax_char(char c);

}  // namespace sorvane::query_grammar
