// Sections damaged behind their checksums (every CRC recomputed): a
// posting list whose skip entry lies, and metadata whose document count
// lies. Neither may crash, hang or allocate by the lie; the index refuses
// to open or the query fails with an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "section_craft.h"

namespace fenwix::fts {
namespace {

// 600 documents: "aa" and "bb" in the even ones ("aa": full blocks ending
// on docs 254 and 510, then a tail of 44), "cc" in the odd ones.
std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (int i = 0; i < 600; ++i) out.push_back(i % 2 == 0 ? "aa bb" : "cc");
  return out;
}

// The postings of the text field open the .idx file: its token count, then
// the first term's ("aa"): VInt skip length 24 (two entries of the position
// layout), each entry starting with its block's last doc.
constexpr std::size_t kSkipLen = 8;
constexpr std::size_t kEntry[] = {9, 21};

TEST(SectionDamage, SkipEntryThatLiesFailsTheQuery) {
  auto files = craft::section_files(texts());
  {
    const auto& idx = craft::file_ending(files, ".idx").bytes;
    ASSERT_EQ(idx[kSkipLen], 0x80 | 24);
    ASSERT_EQ(craft::get_u32(idx, kEntry[0]), 254u);
    ASSERT_EQ(craft::get_u32(idx, kEntry[1]), 510u);
    auto sound = open_fts_index(parquet::as_span(craft::pack_resealed(files).value()));
    ASSERT_TRUE(sound);
    ASSERT_EQ(search_fts_blob(*sound, "aa bb", 10).value().size(), 10u);
  }
  struct Case {
    std::size_t entry;
    std::uint32_t lie;
    const char* error;
  };
  const Case cases[] = {
      {0, 32925, "Postings block 0 ends on doc 32925"},            // past the segment
      {0, 0xFF0000FE, "Postings block 0 ends on doc 4278190334"},  // past the end marker
      {0, 100, "Postings block 0 ends on doc 100"},                // too early for 128 docs
      {0, 200, "Postings first block"},                            // not where block 0 ends
      {1, 598, "past the segment's 600 documents"},                // the tail then passes the end
      // Plausible, but block 1 decodes to end on 510: found when it is read.
      {1, 508, "The postings of segment "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lie);
    auto damaged = files;
    craft::put_u32(craft::file_ending(damaged, ".idx").bytes, kEntry[c.entry], c.lie);
    auto index = open_fts_index(parquet::as_span(craft::pack_resealed(damaged).value()));
    ASSERT_TRUE(index) << "the checksums let the bytes through: " << index.error().to_string();
    // A query that does not touch the damaged term answers.
    EXPECT_EQ(search_fts_blob(*index, "cc", 400).value().size(), 300u);
    for (const char* q : {"aa bb", "aa^1 bb", "aa", "\"aa bb\"", "bb -aa", "+aa +cc"}) {
      auto hits = search_fts_blob(*index, q, 10);
      ASSERT_FALSE(hits) << q;
      EXPECT_NE(hits.error().message().find(c.error), std::string::npos) << hits.error().message();
    }
  }
}

TEST(SectionDamage, DocumentCountThatLiesDoesNotOpen) {
  auto files = craft::section_files(texts());
  auto& meta = craft::file_ending(files, "meta.json").bytes;
  const std::string text(meta.begin(), meta.end());
  const std::string count = "\"max_doc\": 600";
  const auto at = text.find(count);
  ASSERT_NE(at, std::string::npos) << text;
  // Far more than the norms and the store hold, and one less or more.
  for (std::uint64_t lie : {4294967295ull, 100000000ull, 599ull, 601ull}) {
    SCOPED_TRACE(lie);
    auto damaged = files;
    std::string changed = text;
    changed.replace(at, count.size(), fmt::format("\"max_doc\": {}", lie));
    craft::file_ending(damaged, "meta.json").bytes.assign(changed.begin(), changed.end());
    auto index = open_fts_index(parquet::as_span(craft::pack_resealed(damaged).value()));
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().message().find("for a segment of " + std::to_string(lie) + " documents"),
              std::string::npos)
        << index.error().message();
  }
}

}  // namespace
}  // namespace fenwix::fts
