// Query text to engine queries: which documents each construct matches,
// how boosts and the default disjunction score, and the errors.
#include <gtest/gtest.h>

#include <algorithm>

#include "query_fixture.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/query/query_parser.h"
#include "sorvane/tokenizer/analyzers.h"

namespace sorvane::testing {
namespace {

class QueryParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.add_segment({{"quick brown fox", "alpha"},
                     {"lazy brown dog", "beta"},
                     {"fox and dog", ""},
                     {"send an e mail", ""},
                     {"mail e first", ""}});
    fx_.add_segment({{"quick quick quick fox", ""}, {"the brown lazy fox", ""}});
    searcher_ = fx_.searcher();
  }

  std::vector<std::pair<float, uint64_t>> run(std::string_view text, std::vector<Field> defaults = {kBody}) const {
    QueryParser parser = QueryParser::for_index(fx_.index(), std::move(defaults));
    auto q = parser.parse_query(text);
    EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().to_string());
    if (!q) return {};
    auto hits = searcher_->search(**q, TopDocs::with_limit(20).value());
    EXPECT_TRUE(hits) << text;
    std::vector<std::pair<float, uint64_t>> out;
    for (const auto& [score, address] : *hits) {
      auto doc = searcher_->doc(address);
      out.emplace_back(score, *(*doc)[0].second.as_u64());
    }
    return out;
  }
  std::vector<uint64_t> ids(std::string_view text, std::vector<Field> defaults = {kBody}) const {
    std::vector<uint64_t> out;
    for (const auto& [score, id] : run(text, std::move(defaults))) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }

  QueryFixture fx_;
  std::shared_ptr<const Searcher> searcher_;
};

TEST_F(QueryParserTest, MatchesEachConstruct) {
  struct Case {
    const char* query;
    std::vector<uint64_t> ids;
  };
  const Case cases[] = {
      {"fox", {0, 2, 5, 6}},
      {"FOX", {0, 2, 5, 6}},
      {"fox dog", {0, 1, 2, 5, 6}},  // disjunction by default
      {"fox OR dog", {0, 1, 2, 5, 6}},
      {"fox AND dog", {2}},
      {"fox && brown", {0, 6}},
      {"+fox +quick", {0, 5}},
      {"fox -brown", {2, 5}},
      {"fox !quick", {2, 6}},
      {"fox NOT quick", {2, 6}},
      {"(quick OR lazy) AND fox", {0, 5, 6}},
      {"\"brown fox\"", {0}},
      {"\"brown fox\"~1", {0, 6}},
      {"body:dog", {1, 2}},
      {"plain:alpha", {0}},
      {"body:(lazy quick)", {0, 1, 5, 6}},
      {"e-mail", {3}},  // split into a phrase: "mail e" does not match
      {"\"e mail\"", {3}},
      {"-fox", {}},     // exclusion alone matches nothing
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.query), c.ids) << c.query;
  }
  // A word of separators only is no clause: the rest still matches.
  EXPECT_EQ(ids("+\"...\" dog"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids("\"...\""), std::vector<uint64_t>{});
}

TEST_F(QueryParserTest, DefaultFieldsAreADisjunction) {
  EXPECT_EQ(ids("alpha dog", {kBody, kPlain}), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(ids("alpha", {kBody}), std::vector<uint64_t>{});
}

TEST_F(QueryParserTest, BoostsMultiplyScores) {
  const auto plain = run("dog");
  const auto boosted = run("dog^2.5");
  ASSERT_EQ(plain.size(), boosted.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].second, boosted[i].second);
    EXPECT_FLOAT_EQ(boosted[i].first, plain[i].first * 2.5f);
  }
  // A boost reorders: lazy outweighs quick once boosted.
  EXPECT_EQ(run("quick lazy").front().second, 5u);
  EXPECT_EQ(run("quick lazy^10").front().second, 1u);
  // AND and + build the same conjunction.
  const float fox = run("fox AND quick").front().first;
  EXPECT_FLOAT_EQ(fox, run("+fox +quick").front().first);
}

TEST(QueryParser, Errors) {
  SchemaBuilder b;
  TextOptions odd;
  odd.indexing = TextFieldIndexing{RecordOption::Position, true, "nope"};
  TextOptions freq;
  freq.indexing = TextFieldIndexing{RecordOption::Freq, true, "default"};
  NumericOptions id;
  id.stored = true;
  ASSERT_TRUE(b.add_field({"odd", FieldType::text(odd)}));
  ASSERT_TRUE(b.add_field({"freq", FieldType::text(freq)}));
  ASSERT_TRUE(b.add_field({"row_id", FieldType::u64(id)}));
  const Schema schema = std::move(b).build();
  TokenizerManager tokenizers = TokenizerManager::with_default();
  QueryParser parser(schema, {1}, tokenizers);
  struct Case {
    const char* query;
    QueryParserError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"odd:fox", QueryParserError::Kind::UnknownTokenizer, "The tokenizer 'nope' for the field 'odd' is unknown"},
      {"title:fox", QueryParserError::Kind::FieldDoesNotExist, "Field does not exist: 'title'"},
      {"row_id:5", QueryParserError::Kind::FieldNotIndexed, "The field 'row_id' is not indexed."},
      {"\"a b\"", QueryParserError::Kind::NoPositions, "The field 'freq' does not have positions indexed"},
      {"c++ (draft", QueryParserError::Kind::Syntax, "syntax error at byte 4: '(' is never closed"},
  };
  for (const auto& c : cases) {
    auto q = parser.parse_query(c.query);
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error().kind, c.kind) << c.query;
    EXPECT_EQ(q.error().to_string(), c.message) << c.query;
  }
  for (const char* q : {"\"open", "AND", "a:b:c"}) EXPECT_FALSE(parser.parse_query(q)) << q;
  // A tokenizer registered after the parser was made is found.
  tokenizers.register_("nope", en_stem_text_analyzer());
  EXPECT_TRUE(parser.parse_query("odd:fox"));
}

}  // namespace
}  // namespace sorvane::testing
