#include "common/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedPartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                // overlong lead: each byte on its own
      {"\xE2\x82", r},                    // truncated at the end: one part
      {"\xE2\x82" "x", r + "x"},
      {"\xED\xA0\x80", r + r + r},        // surrogate: the second byte is out of range
      {"\xF0\x9F\x98", r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\xFF", r + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8::lossy(in), want) << in;
}

}  // namespace
}  // namespace common
