#include "sorvane/query/query_parser.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "sorvane/index/index.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/phrase_query.h"
#include "sorvane/query/term_query.h"
#include "sorvane/query_grammar/grammar.h"
#include "sorvane/schema/term.h"

namespace sorvane {
namespace {

namespace qg = query_grammar;
using Parsed = std::expected<std::unique_ptr<Query>, QueryParserError>;

QueryParserError error(QueryParserError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// Scores pass through the boost; explanations say so.
class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  Result<BoxedScorer> scorer(const SegmentReader& reader, float boost) const override {
    return inner_->scorer(reader, boost * boost_);
  }
  Result<Explanation> explain(const SegmentReader& reader, uint32_t doc) const override {
    auto inner = inner_->explain(reader, doc);
    if (!inner) return inner;
    Explanation e(fmt::format("Boost x{} of ...", boost_), inner->value * boost_);
    e.add_detail(std::move(*inner));
    return e;
  }
  Result<uint32_t> count(const SegmentReader& reader) const override { return inner_->count(reader); }

 private:
  std::unique_ptr<Weight> inner_;
  float boost_;
};

class Builder {
 public:
  Builder(const Schema& schema, const std::vector<Field>& defaults, const TokenizerManager& tokenizers)
      : schema_(schema), defaults_(defaults), tokenizers_(tokenizers) {}

  // Null: the node matches nothing (no tokens, no clauses); callers drop it.
  Parsed build(const qg::UserInputAst& ast) const {
    switch (ast.kind) {
      case qg::UserInputAst::Kind::Leaf:
        return leaf(ast.leaf);
      case qg::UserInputAst::Kind::Boost: {
        auto inner = build(ast.boosted.front());
        if (!inner || !*inner) return inner;
        return std::make_unique<BoostQuery>(std::move(*inner), static_cast<float>(ast.boost));
      }
      case qg::UserInputAst::Kind::Clauses:
        break;
    }
    std::vector<BooleanQuery::Clause> clauses;
    for (const qg::UserInputClause& c : ast.clauses) {
      auto q = build(c.ast.front());
      if (!q) return q;
      if (!*q) continue;
      clauses.emplace_back(occur(c.occur), std::move(*q));
    }
    if (clauses.empty()) return std::unique_ptr<Query>();
    if (clauses.size() == 1 && clauses.front().first == Occur::Should) return std::move(clauses.front().second);
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }

 private:
  static Occur occur(std::optional<qg::Occur> o) {
    if (!o) return Occur::Should;
    switch (*o) {
      case qg::Occur::Must:
        return Occur::Must;
      case qg::Occur::MustNot:
        return Occur::MustNot;
      case qg::Occur::Should:
        break;
    }
    return Occur::Should;
  }

  Parsed leaf(const qg::UserInputLiteral& lit) const {
    std::vector<Field> fields;
    if (lit.field_name) {
      auto f = schema_.get_field(*lit.field_name);
      if (!f)
        return std::unexpected(error(QueryParserError::Kind::FieldDoesNotExist,
                                     fmt::format("Field does not exist: '{}'", *lit.field_name)));
      fields.push_back(*f);
    } else {
      fields = defaults_;
    }
    std::vector<std::unique_ptr<Query>> per_field;
    for (Field f : fields) {
      auto q = on_field(f, lit);
      if (!q) return q;
      if (*q) per_field.push_back(std::move(*q));
    }
    if (per_field.empty()) return std::unique_ptr<Query>();
    if (per_field.size() == 1) return std::move(per_field.front());
    return std::make_unique<BooleanQuery>(BooleanQuery::union_of(std::move(per_field)));
  }

  Parsed on_field(Field field, const qg::UserInputLiteral& lit) const {
    const FieldEntry& entry = schema_.get_field_entry(field);
    const TextOptions* text = entry.field_type.options_as<TextOptions>();
    if (!text || !text->indexing)
      return std::unexpected(
          error(QueryParserError::Kind::FieldNotIndexed, fmt::format("The field '{}' is not indexed.", entry.name)));
    const TextFieldIndexing& indexing = *text->indexing;
    auto analyzer = tokenizers_.get(indexing.tokenizer);
    if (!analyzer)
      return std::unexpected(error(QueryParserError::Kind::UnknownTokenizer,
                                   fmt::format("The tokenizer '{}' for the field '{}' is unknown",
                                               indexing.tokenizer, entry.name)));
    std::vector<std::pair<uint32_t, Term>> terms;
    auto stream = analyzer->token_stream(lit.text);
    while (stream->advance()) {
      const Token& t = stream->token();
      terms.emplace_back(static_cast<uint32_t>(t.position), term_from_text(field, t.text));
    }
    if (terms.empty()) return std::unique_ptr<Query>();
    if (terms.size() == 1) return std::make_unique<TermQuery>(std::move(terms.front().second), indexing.record);
    if (indexing.record != RecordOption::Position)
      return std::unexpected(error(QueryParserError::Kind::NoPositions,
                                   fmt::format("The field '{}' does not have positions indexed", entry.name)));
    return std::make_unique<PhraseQuery>(std::move(terms), lit.slop);
  }

  const Schema& schema_;
  const std::vector<Field>& defaults_;
  const TokenizerManager& tokenizers_;
};

}  // namespace

QueryParser QueryParser::for_index(const Index& index, std::vector<Field> default_fields) {
  return QueryParser(index.schema(), std::move(default_fields), index.tokenizers());
}

std::expected<std::unique_ptr<Query>, QueryParserError> QueryParser::parse_query(std::string_view text) const {
  auto ast = qg::parse_query(text);
  if (!ast) return std::unexpected(error(QueryParserError::Kind::Syntax, ast.error().to_string()));
  auto q = Builder(schema_, default_fields_, tokenizers_).build(*ast);
  if (!q) return q;
  if (!*q) return std::make_unique<EmptyQuery>();
  return q;
}

Result<std::unique_ptr<Weight>> EmptyQuery::weight(const EnableScoring&) const {
  return std::make_unique<EmptyWeight>();
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(const EnableScoring& scoring) const {
  auto inner = inner_->weight(scoring);
  if (!inner) return inner;
  return std::make_unique<BoostWeight>(std::move(*inner), boost_);
}

}  // namespace sorvane
