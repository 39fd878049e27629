#include <cmath>

#include <gtest/gtest.h>

#include "fenwix/query/search/search.h"

namespace {

using fenwix::query::search::assemble_context;
using fenwix::query::search::ContextChunk;
using fenwix::query::search::ContextOptions;
using fenwix::query::search::xml_escape;

ContextChunk chunk(std::string doc, std::uint32_t index, float distance, std::string text = "t") {
  ContextChunk c;
  c.document_id = std::move(doc);
  c.chunk_index = index;
  c.distance = distance;
  c.chunk_text = std::move(text);
  return c;
}

TEST(ContextTest, EmptyInput) {
  auto r = assemble_context({}, {});
  EXPECT_EQ(r.text, "<context>\n</context>");
  EXPECT_EQ(r.chunk_count, 0u);
  EXPECT_EQ(r.token_estimate, 5u);
}

TEST(ContextTest, DocumentLayoutAndEscaping) {
  auto c = chunk("d&1", 3, 0.1f, "a<b>");
  c.document_title = "T \"x\" &amp;";
  c.section_path = "s/1";
  c.source_uri = "u";
  auto r = assemble_context({&c, 1}, {});
  EXPECT_EQ(r.text,
            "<context>\n"
            "  <document id=\"d&amp;1\" title=\"T &quot;x&quot; &amp;amp;\" source=\"u\">\n"
            "    <chunk index=\"3\" section=\"s/1\">\n"
            "      <text>a&lt;b&gt;</text>\n"
            "    </chunk>\n"
            "  </document>\n"
            "</context>");
  EXPECT_EQ(r.chunk_count, 1u);
  EXPECT_EQ(r.token_estimate, r.text.size() / 4);
}

TEST(ContextTest, ForbiddenControlCharactersAreDropped) {
  EXPECT_EQ(xml_escape(std::string("a\x01" "b\tc\nd\re\x1f" "f'", 12)), "ab\tc\nd\ref'");
  EXPECT_EQ(xml_escape("x\xEF\xBF\xBEy"), "xy");            // U+FFFE
  EXPECT_EQ(xml_escape("x\xC3\xA9y\xFF"), "x\xC3\xA9y");    // é kept, a stray byte dropped
}

TEST(ContextTest, DeduplicationKeepsTheBestRetrieved) {
  auto a = chunk("a", 0, 0.2f, "far");
  auto b = chunk("b", 0, 0.1f, "near");
  a.embedding = std::vector<float>{1, 0};
  b.embedding = std::vector<float>{1, 0};
  std::vector<ContextChunk> cs{a, b};
  auto r = assemble_context(cs, {});
  EXPECT_EQ(r.chunk_count, 1u);
  EXPECT_NE(r.text.find("near"), std::string::npos);
  EXPECT_EQ(r.text.find("far"), std::string::npos);

  // Exactly at the threshold both stay (the test is strict); a zero vector
  // and an embedding of another length are never duplicates.
  cs[0].embedding = std::vector<float>{0, 0};
  cs.push_back(chunk("c", 0, 0.3f));
  cs.back().embedding = std::vector<float>{1, 0, 0};
  ContextOptions o;
  o.dedup_threshold = 0.0f;
  EXPECT_EQ(assemble_context(cs, o).chunk_count, 3u);
  EXPECT_EQ(assemble_context(cs, {}).chunk_count, 3u);
}

TEST(ContextTest, GroupingCapsAndBudget) {
  std::vector<ContextChunk> cs{chunk("x", 2, 0.1f, "x2"), chunk("y", 0, 0.2f, "y0"),
                               chunk("x", 1, 0.3f, "x1"), chunk("x", 0, 0.4f, "x0")};
  auto r = assemble_context(cs, {});
  // Documents by best distance; chunks of a document by index.
  EXPECT_LT(r.text.find("x0"), r.text.find("x1"));
  EXPECT_LT(r.text.find("x2"), r.text.find("y0"));
  ContextOptions o;
  o.group_by_document = false;
  r = assemble_context(cs, o);
  EXPECT_LT(r.text.find("x2"), r.text.find("x1"));  // distance order, still grouped
  EXPECT_LT(r.text.find("x0"), r.text.find("y0"));

  o = {};
  o.max_chunks_per_document = 0;
  r = assemble_context(cs, o);
  EXPECT_EQ(r.chunk_count, 0u);
  EXPECT_NE(r.text.find("<document id=\"y\""), std::string::npos);

  o = {};
  o.max_tokens = 1;  // 4 bytes: already used by "<context>\n"
  r = assemble_context(cs, o);
  EXPECT_EQ(r.chunk_count, 0u);
  EXPECT_TRUE(r.text.ends_with("  </document>\n</context>"));
  EXPECT_EQ(r.text.find("<document id=\"y\""), std::string::npos);
}

TEST(ContextTest, NanDistancesSortLast) {
  std::vector<ContextChunk> cs{chunk("n", 0, std::nanf(""), "nan"), chunk("a", 0, 0.5f, "half")};
  auto r = assemble_context(cs, {});
  EXPECT_LT(r.text.find("half"), r.text.find("nan"));
}

}  // namespace
