// "en_stem" and "cjk_ngram": the tokens each gives for texts of each kind.
#include <gtest/gtest.h>

#include "sorvane/tokenizer/analyzers.h"
#include "sorvane/tokenizer/tokenizer_manager.h"

namespace sorvane {
namespace {

std::vector<std::string> texts(TextAnalyzer a, std::string_view text) {
  std::vector<std::string> out;
  auto s = a.token_stream(text);
  while (s->advance()) out.push_back(s->token().text);
  return out;
}

using Tokens = std::vector<std::string>;

TEST(Analyzers, EnStem) {
  const std::pair<const char*, Tokens> cases[] = {
      {"Running runs RUN", {"run", "run", "run"}},
      {"The cats' connections, connected!", {"the", "cat", "connect", "connect"}},
      {"generously happiness", {"generous", "happi"}},
      {"Überraschung 42 abc1", {"überraschung", "42", "abc1"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(texts(en_stem_text_analyzer(), text), want) << text;
}

TEST(Analyzers, CjkNgram) {
  const std::pair<const char*, Tokens> cases[] = {
      {"東京都", {"東京", "京都"}},
      {"東", {"東"}},
      {"東京", {"東京"}},
      {"ひらがなカタカナ", {"ひら", "らが", "がな", "なカ", "カタ", "タカ", "カナ"}},
      {"한국어", {"한국", "국어"}},
      {"Tokyo東京Tower 2024年", {"tokyo", "東京", "tower", "2024", "年"}},
      {"東京、大阪", {"東京", "大阪"}},
      {"ラーメン", {"ラー", "ーメ", "メン"}},
      {"plain words", {"plain", "words"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(texts(cjk_ngram_text_analyzer(), text), want) << text;
}

TEST(Analyzers, PositionsAndOffsets) {
  auto a = cjk_ngram_text_analyzer();
  auto s = a.token_stream("a 東京都");
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got;
  while (s->advance()) got.emplace_back(s->token().position, s->token().offset_from, s->token().offset_to);
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> want = {{0, 0, 1}, {1, 2, 8}, {2, 5, 11}};
  EXPECT_EQ(got, want);
}

TEST(Analyzers, CopiesAndRegistration) {
  TokenizerManager m;
  register_builtin_analyzers(m);
  for (const char* name : {"default", "en_stem", "cjk_ngram"}) EXPECT_TRUE(m.get(name)) << name;
  auto a = *m.get("en_stem");
  auto b = a;  // each copy stems with its own stemmer
  EXPECT_EQ(texts(a, "walking"), Tokens{"walk"});
  EXPECT_EQ(texts(b, "walked"), Tokens{"walk"});
}

}  // namespace
}  // namespace sorvane
