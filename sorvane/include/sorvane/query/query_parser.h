#pragma once
// QueryParser: query text to an engine query, through the query language's
// syntax tree. A clause without a field searches every default field (a
// disjunction over them); clauses side by side are a disjunction; "+" and
// "-" make a clause required or excluded; "^b" multiplies its scores. Each
// word and phrase is cut by its field's analyzer: one token is a term
// query, several are a phrase (their positions as the analyzer gave them,
// so a word the analyzer splits must match as written), none match
// nothing. A query that is left with no clause matches nothing.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/query/weight.h"
#include "sorvane/schema/schema.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {

class Index;

struct QueryParserError {
  enum class Kind {
    Syntax,            // the text is not in the query language
    FieldDoesNotExist,
    FieldNotIndexed,   // a field the inverted index does not hold text for
    NoPositions,       // a phrase on a field without positions
    UnknownTokenizer,
  };
  Kind kind = Kind::Syntax;
  std::string message;  // the display text
  std::string to_string() const { return message; }
};

class QueryParser {
 public:
  // The analyzers are looked up when a query is parsed, so analyzers
  // registered later are seen.
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizers)
      : schema_(std::move(schema)), default_fields_(std::move(default_fields)),
        tokenizers_(std::move(tokenizers)) {}
  // The index's schema and text analyzers.
  static QueryParser for_index(const Index& index, std::vector<Field> default_fields);

  std::expected<std::unique_ptr<Query>, QueryParserError> parse_query(std::string_view text) const;

 private:
  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizers_;
};

// Matches no document.
class EmptyQuery final : public Query {
 public:
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
};

// The inner query's documents with every score multiplied by `boost`.
class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  BoostQuery(const BoostQuery& o) : inner_(o.inner_->box_clone()), boost_(o.boost_) {}
  Result<std::unique_ptr<Weight>> weight(const EnableScoring& scoring) const override;
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<BoostQuery>(*this); }
  const Query& inner() const { return *inner_; }
  float boost() const { return boost_; }

 private:
  std::unique_ptr<Query> inner_;
  float boost_;
};

}  // namespace sorvane
