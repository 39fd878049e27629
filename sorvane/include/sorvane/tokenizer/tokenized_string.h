#pragma once
// Tokens, the token-stream interface the postings writers consume, and
// pre-tokenized text: a text with the tokens its caller cut from it, which
// the engine indexes exactly as given (nothing is checked against the text).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace sorvane {

struct Token {
  uint64_t offset_from = 0;
  uint64_t offset_to = 0;
  uint64_t position = 0;
  std::string text;
  uint64_t position_length = 1;
  bool operator==(const Token&) const = default;
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // Moves to the next token; false at the end.
  virtual bool advance() = 0;
  // The current token; calling either before the first advance(), or after
  // advance() returned false, is a caller error.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  // advance(), then the current token or null at the end.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Calls `sink` with every remaining token.
  void process(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;
  bool operator==(const PreTokenizedString&) const = default;

  // {"text":…,"tokens":[{"offset_from":…,"offset_to":…,"position":…,
  // "text":…,"position_length":…},…]}, compact, members in that order.
  std::string to_json() const;
  void write_json(common::json::Writer& w) const;
  // One JSON value, blanks around it allowed: an object ("text" and
  // "tokens" in any order, other members skipped) or the array [text,
  // tokens]; each token an object of its five members or an array of them
  // in order. Errors are the JSON reader's ("missing field `text`", ...).
  static common::json::JsonResult<PreTokenizedString> from_json(std::string_view json);
  static common::json::JsonResult<PreTokenizedString> read_json(common::json::Reader& r);
};

// Replays a pre-tokenized value's tokens.
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString s) : value_(std::move(s)) {}
  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString value_;
  int64_t current_ = -1;
};

// The tokens of a facet: the root (empty text), then every prefix of its
// encoded path, segment by segment (0x00 between segments).
class FacetTokenStream final : public TokenStream {
 public:
  explicit FacetTokenStream(std::string encoded_path) : path_(std::move(encoded_path)) {}
  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  enum class State { Root, Segment, Terminated };
  std::string path_;
  State state_ = State::Root;
  size_t pos_ = 0;
  bool first_segment_ = true;
  Token token_;
};

}  // namespace sorvane
