#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/tokenizer/tokenizer.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {
namespace {

std::vector<std::string> texts(TextAnalyzer& a, std::string_view text) {
  std::vector<std::string> out;
  auto s = a.token_stream(text);
  while (s->advance()) out.push_back(s->token().text);
  return out;
}

TEST(DefaultTokenizer, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"ascii and punctuation", "Hello, world! It's a-b_c  x.y", {"hello", "world", "it", "s", "a", "b", "c", "x", "y"}},
      {"empty and blanks", " \t\n", {}},
      {"accented upper case", "ÉCOLE Straße ÀÉÎ", {"école", "straße", "àéî"}},
      {"digits inside words", "abc123def 42 4x4 ½", {"abc123def", "42", "4x4", "½"}},
      // A run of ideographs has no separators, so it is one token.
      {"cjk run", "全文検索エンジン。東京", {"全文検索エンジン", "東京"}},
      // U+10400 DESERET CAPITAL LETTER LONG I lower-cases to U+10428.
      {"non-BMP letter", "x\xF0\x90\x90\x80y", {"x\xF0\x90\x90\xA8y"}},
      // The simple mapping: U+0130 becomes plain i (the full one adds U+0307).
      {"simple mapping", "\xC4\xB0Z", {"iz"}},
      {"ill-formed byte separates", "ab\xFF" "cd", {"ab", "cd"}},
      // Combining marks are neither letters nor numbers.
      {"combining mark", "e\xCC\x81t", {"e", "t"}},
  };
  TextAnalyzer a = default_text_analyzer();
  for (const auto& c : cases) EXPECT_EQ(texts(a, c.text), c.tokens) << c.name;
}

TEST(DefaultTokenizer, OffsetsAndPositions) {
  TextAnalyzer a = default_text_analyzer();
  auto s = a.token_stream("  Ab, çd");
  std::vector<Token> got;
  while (s->advance()) got.push_back(s->token());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Token{2, 4, 0, "ab", 1}));
  EXPECT_EQ(got[1], (Token{6, 9, 1, "çd", 1}));
  EXPECT_FALSE(s->advance());
}

// The default analyzer cuts and lower-cases in one stream; it must give what
// the tokenizer followed by the lower-casing filter gives, offsets and
// positions included, on texts mixing ASCII, other scripts, marks and
// ill-formed bytes; texts long enough for the sixteen-byte scan, with runs
// and separators on either side of its windows.
TEST(DefaultTokenizer, SameTokensAsTokenizerThenLowerCaser) {
  const std::vector<std::string> pieces = {"a", "Z", "q", "0", "9", " ", ",", "-", "_", "\t", "É", "ß", "İ",
                                           "\xCC\x81", "全", "\xF0\x90\x90\x80", "\xFF", "\xC3", "½", "Ω",
                                           "Hello", "wxyz", "  ", " @[`{/: "};
  std::mt19937 rng(7);
  TextAnalyzer fused = default_text_analyzer();
  LetterNumberTokenizer tokenizer;
  LowerCaser lower;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 48);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    auto a = fused.token_stream(text);
    auto b = lower.filter(tokenizer.token_stream(text));
    for (;;) {
      const bool more = a->advance();
      ASSERT_EQ(more, b->advance()) << text;
      if (!more) break;
      ASSERT_EQ(a->token(), b->token()) << text;
    }
  }
}

TEST(TokenizerManager, LookupCopiesAndSharing) {
  TokenizerManager m;
  EXPECT_FALSE(m.get("default"));
  TokenizerManager shared = m;  // a handle on the same map
  m.register_("default", default_text_analyzer());
  auto a = shared.get("default");
  ASSERT_TRUE(a);
  EXPECT_FALSE(shared.get("Default"));
  // Copies tokenize independently of each other.
  TextAnalyzer b = *a;
  auto s1 = a->token_stream("one two");
  auto s2 = b.token_stream("three");
  ASSERT_TRUE(s1->advance());
  ASSERT_TRUE(s2->advance());
  EXPECT_EQ(s1->token().text, "one");
  EXPECT_EQ(s2->token().text, "three");
  ASSERT_TRUE(s1->advance());
  EXPECT_EQ(s1->token().text, "two");
}

TEST(TokenizerManager, ConcurrentLookupsAndRegistrations) {
  TokenizerManager m = TokenizerManager::with_default();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) m.register_("other" + std::to_string(i % 3), default_text_analyzer());
        auto a = m.get("default");
        ASSERT_TRUE(a);
        EXPECT_EQ(texts(*a, "A B"), (std::vector<std::string>{"a", "b"}));
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace sorvane
