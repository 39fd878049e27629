// The query language: every construct, and the texts that must not parse
// (the callers' fallbacks rest on them).
#include <gtest/gtest.h>

#include "sorvane/query_grammar/grammar.h"

namespace sorvane::query_grammar {
namespace {

TEST(Grammar, Constructs) {
  struct Case {
    const char* query;
    const char* tree;
  };
  const Case cases[] = {
      {"fox", "fox"},
      {"  quick   fox ", "(quick fox)"},
      {"title:fox", "title:fox"},
      {"\"brown fox\"", "\"brown fox\""},
      {"\"brown fox\"~3", "\"brown fox\"~3"},
      {"body:\"lazy dog\"~1", "body:\"lazy dog\"~1"},
      {"+quick -slow fox", "(+quick -slow fox)"},
      {"!slow", "(-slow)"},
      {"NOT slow fox", "(-slow fox)"},
      {"a AND b", "(+a +b)"},
      {"a && b && -c", "(+a +b -c)"},
      {"a OR b", "(a b)"},
      {"a || b", "(a b)"},
      {"a AND b OR c", "((+a +b) c)"},
      {"a b AND c", "(a (+b +c))"},
      {"(a OR b) AND c", "(+(a b) +c)"},
      {"title:(quick fox)", "(title:quick title:fox)"},
      {"title:(quick body:fox)", "(title:quick body:fox)"},
      {"fox^2", "fox^2"},
      {"fox^2.5 dog", "(fox^2.5 dog)"},
      {"\"a b\"^3", "\"a b\"^3"},
      {"(a b)^0.5", "(a b)^0.5"},
      {"e-mail c++", "(e-mail c++)"},
      {"a\\:b", "a:b"},
      {"\\(x\\)", "(x)"},
      {"\"say \\\"hi\\\"\"", "\"say \"hi\"\""},
      {"ANDROID ORACLE NOTE", "(ANDROID ORACLE NOTE)"},
      {"überstraße 東京", "(überstraße 東京)"},
      {"", "()"},
      {"   ", "()"},
  };
  for (const auto& c : cases) {
    auto ast = parse_query(c.query);
    ASSERT_TRUE(ast) << c.query << ": " << ast.error().to_string();
    EXPECT_EQ(debug_text(*ast), c.tree) << c.query;
  }
}

TEST(Grammar, Refusals) {
  const char* refused[] = {
      "c++ (draft", "\"open", "AND", "OR", "a AND", "a OR", "AND a", "a || || b", "NOT", "+", "- a",
      "a:b:c", "title:", "title: fox", "fox~2", "fo*x", "fox?", "[a TO b]", "{a}", "a/b", "a & b", "a | b",
      "fox^", "fox^x", "\"a b\"~", "(a b", "a b)", "())", "trailing\\", "!!a", "+-a",
  };
  for (const char* q : refused) {
    auto ast = parse_query(q);
    EXPECT_FALSE(ast) << q << " parsed as " << (ast ? debug_text(*ast) : "");
  }
  auto err = parse_query("fox (draft");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "syntax error at byte 4: '(' is never closed");
}

TEST(Grammar, NestingIsBounded) {
  std::string deep(64, '(');
  deep += "a" + std::string(64, ')');
  EXPECT_TRUE(parse_query(deep));
  std::string deeper(65, '(');
  deeper += "a" + std::string(65, ')');
  auto err = parse_query(deeper);
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().message.find("nested"), std::string::npos);
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(parse_query(std::string(100000, '(')));
}

TEST(Grammar, LeafFields) {
  auto ast = parse_query("+title:\"a b\"~2^3");
  ASSERT_TRUE(ast);
  ASSERT_EQ(ast->kind, UserInputAst::Kind::Clauses);
  ASSERT_EQ(ast->clauses.size(), 1u);
  EXPECT_EQ(ast->clauses[0].occur, Occur::Must);
  const auto& boost = ast->clauses[0].ast.front();
  ASSERT_EQ(boost.kind, UserInputAst::Kind::Boost);
  EXPECT_EQ(boost.boost, 3.0);
  const auto& leaf = boost.boosted.front().leaf;
  EXPECT_EQ(leaf.field_name, std::optional<std::string>("title"));
  EXPECT_EQ(leaf.text, "a b");
  EXPECT_TRUE(leaf.quoted);
  EXPECT_EQ(leaf.slop, 2u);
}

}  // namespace
}  // namespace sorvane::query_grammar
