#include "common/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RejectsEverythingButTheOneCanonicalText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg=", "invalid base64 length 3"},
      {"Zg", "invalid base64 length 2"},
      {"Z===", "invalid base64 character at offset 1"},
      {"Zm9v\n", "invalid base64 length 5"},
      {"Zm-v", "invalid base64 character at offset 2"},
      {"Z=g=", "invalid base64 character at offset 1"},
      {"Zh==", "invalid base64 padding bits at offset 1"},  // 'h' leaves bits set
      {"Zm9=", "invalid base64 padding bits at offset 2"},
      {"====", "invalid base64 character at offset 0"},
  };
  for (const auto& [text, message] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

}  // namespace
}  // namespace common
