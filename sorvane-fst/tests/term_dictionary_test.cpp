// The term file's type word and the shared empty dictionary.
#include <gtest/gtest.h>

#include <vector>

#include "sorvane/fst/fst.h"
#include "sorvane/fst/term_dictionary.h"

using namespace sorvane;
using namespace sorvane::fst;

TEST(TermDictionary, TypeWord) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {{9, 9, 1, 0, 0, 0}, true, {}, ""},
      {{9, 9, 2, 0, 0, 0}, false, IoErrorKind::Other, "Unsupported dictionary type, expected 1, found 2"},
      {{0, 0, 0, 1}, false, IoErrorKind::Other, "Unsupported dictionary type, expected 1, found 16777216"},
      {{1, 0, 0}, false, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {{}, false, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto d = TermDictionary::open(FileSlice(c.bytes));
    ASSERT_EQ(d.has_value(), c.ok) << c.message;
    if (c.ok) {
      EXPECT_EQ(d->transducer_dictionary().len(), c.bytes.size() - 4);
    } else {
      EXPECT_EQ(d.error().kind, c.kind);
      EXPECT_EQ(d.error().message, c.message);
    }
  }
}

TEST(TermDictionary, EmptyIsSharedAndHoldsNoTerms) {
  const OwnedBytes& file = empty_term_file();
  EXPECT_EQ(file.len(), 35u + 16 + 8 + 4 + 4);
  EXPECT_EQ(file.data(), empty_term_file().data());  // built once
  const TermDictionary d = TermDictionary::empty();
  const FileSlice& body = d.transducer_dictionary();
  ASSERT_EQ(body.len(), file.len() - 4);
  // [transducer][store: 16 bytes][u64 16][u32 1]
  auto bytes = body.read_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[bytes->len() - 12], 16);
  EXPECT_EQ((*bytes)[bytes->len() - 4], 1);
  auto fst = Fst::open(bytes->slice(0, 35));
  ASSERT_TRUE(fst);
  EXPECT_EQ(fst->len(), 0u);
  auto none = fst->get({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}
