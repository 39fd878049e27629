#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fenwix/query/text/tokenizer.h"

namespace fenwix::query::text {
namespace {

using Terms = std::vector<std::string>;

struct Case {
  std::string text;
  Terms terms;
};

// Stored statistics and filters depend on these, byte for byte.
TEST(Tokenizer, TableOfCases) {
  const std::vector<Case> cases = {
      {"", {}},
      {"  ,.;!? -- ", {}},
      {"a b c", {}},
      {"Hello, World!", {"hello", "world"}},
      {"don't", {"don"}},
      {"e-mail", {"mail"}},
      {"snake_case", {"snake", "case"}},
      {"3.14", {"14"}},
      {"x2 and 42", {"x2", "and", "42"}},
      {"Cat cat CAT", {"cat", "cat", "cat"}},
      {"\u00e9", {"\u00e9"}},                       // one two-byte letter survives
      {"\u00c9", {"\u00e9"}},                       // and is lower-cased
      {"\u4e2d", {"\u4e2d"}},                       // one ideograph (three bytes)
      {"\u4e2d\u6587\u5b57 ok", {"\u4e2d\u6587\u5b57", "ok"}},  // ideographs run together
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma at word end
      {"\u03a3\u0391\u03a3", {"\u03c3\u03b1\u03c2"}},              // small sigma at the start
      {"\u2460", {"\u2460"}},                       // circled digit one, category No
      {"\u00b2", {"\u00b2"}},                       // superscript two, the first No above ASCII
      {"\u00aa", {"\u00aa"}},                       // the first Alphabetic above ASCII
      {"\u0130", {"i\u0307"}},                      // one character becomes two
      {"STRASSE stra\u00dfe", {"strasse", "stra\u00dfe"}},  // sharp s has no lower-case change
      {"\u01c5ungla", {"\u01c6ungla"}},             // title-case digraph
      {"cafe\u0301 ok", {"cafe", "ok"}},            // a non-Alphabetic combining mark separates
      {"\u0905\u0902", {"\u0905\u0902"}},           // an Alphabetic combining mark (anusvara) joins
      {"ab\xff" "cd", {"ab", "cd"}},                // a stray byte separates
      {"ab\xe4\xb8", {"ab"}},                       // a cut-off sequence at the end
      {"\xc0\xaf" "xy", {"xy"}},                    // overlong form
      {"ABC\tdef\nGHI", {"abc", "def", "ghi"}},
      {"MiXeD123CaSe", {"mixed123case"}},
      {"\u2167 IV", {"\u2177", "iv"}},              // Roman numeral eight (Nl) lower-cases
      {"a\u00e9", {"a\u00e9"}},                     // a one-byte letter joined to a two-byte one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize_terms(c.text), c.terms) << "text: " << c.text;
  }
}

TEST(Tokenizer, IterationStepsThroughPieces) {
  const std::string text = "one, two; x three";
  std::size_t pos = 0;
  std::string out;
  Terms got;
  while (next_term_piece(text, pos, out)) got.push_back(out);
  EXPECT_EQ(got, (Terms{"one", "two", "three"}));
  EXPECT_EQ(pos, text.size());
  EXPECT_FALSE(next_term_piece(text, pos, out));
}

TEST(Tokenizer, LongMixedTextEqualsPerCharacterMapping) {
  // Long ASCII runs next to non-ASCII letters: the ASCII fast path must give
  // what the full mapping gives.
  std::string text;
  Terms expect;
  for (int i = 0; i < 200; ++i) {
    text += "WordNumber" + std::to_string(i) + "\u00c4\u00d6 ";
    expect.push_back("wordnumber" + std::to_string(i) + "\u00e4\u00f6");
  }
  EXPECT_EQ(tokenize_terms(text), expect);
}

}  // namespace
}  // namespace fenwix::query::text
