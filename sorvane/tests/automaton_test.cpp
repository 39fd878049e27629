// The Levenshtein automaton against edit distance computed directly, and
// automaton weights over a segment's terms.
#include <gtest/gtest.h>

#include <random>

#include "query_fixture.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/indexer/segment_writer.h"
#include "sorvane/query/automaton_weight.h"
#include "sorvane/schema/json_term.h"

namespace sorvane {
namespace {

using testing::Doc;
using testing::kBody;
using testing::QueryFixture;

// Edit distance over code points; with `swap`, adjacent transpositions
// cost one (optimal string alignment).
int distance(const std::u32string& a, const std::u32string& b, bool swap) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (swap && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

TEST(LevenshteinDfa, EqualsEditDistanceOnRandomWords) {
  // ASCII, two-, three- and four-byte code points, sharing lead bytes.
  const std::vector<std::pair<std::string, char32_t>> alphabet = {
      {"a", U'a'}, {"b", U'b'}, {"c", U'c'}, {"\xC3\xA9", U'\u00E9'}, {"\xC3\xBC", U'\u00FC'},
      {"\xE2\x82\xAC", U'\u20AC'}, {"\xF0\x9F\x98\x80", U'\U0001F600'}};
  std::mt19937 rng(3);
  auto word = [&](size_t max_len, std::string& bytes, std::u32string& cps) {
    bytes.clear();
    cps.clear();
    const size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) {
      const auto& [b, c] = alphabet[rng() % (i % 3 ? 3 : alphabet.size())];
      bytes += b;
      cps += c;
    }
  };
  std::string qb, tb;
  std::u32string qc, tc;
  size_t matches = 0;
  for (int round = 0; round < 300; ++round) {
    word(7, qb, qc);
    const uint8_t d = static_cast<uint8_t>(rng() % 3);
    const bool swap = rng() % 2;
    auto dfa = LevenshteinDfa::build(qb, d, swap);
    ASSERT_TRUE(dfa);
    for (int k = 0; k < 60; ++k) {
      // Near misses of the query, and unrelated words.
      if (k % 2) {
        word(9, tb, tc);
      } else {
        tb = qb;
        tc = qc;
        for (int e = static_cast<int>(rng() % 4); e > 0 && !tc.empty(); --e) {
          const size_t at = rng() % tc.size();
          if (rng() % 2 && at + 1 < tc.size()) std::swap(tc[at], tc[at + 1]);
          else tc.erase(at, 1);
        }
        tb.clear();
        for (char32_t c : tc)
          for (const auto& [b, cp] : alphabet)
            if (cp == c) tb += b;
      }
      const int want = distance(qc, tc, swap);
      const auto s = dfa->eval(tb);
      ASSERT_EQ(dfa->is_match(s), want <= d) << round << " " << k << " d=" << int(d) << " swap=" << swap << " query " << qb << " text " << tb;
      if (want <= d) {
        ++matches;
        ASSERT_EQ(dfa->distance(s).value, want);
      }
    }
  }
  EXPECT_GT(matches, 2000u);

  // Cut bytes never match and invalid bytes sink; the prefix form accepts
  // every continuation of an accepted prefix; the distance is bounded.
  auto euro = LevenshteinDfa::build("\xE2\x82\xAC", 0, false).value();
  EXPECT_TRUE(euro.is_match(euro.eval("\xE2\x82\xAC")));
  EXPECT_FALSE(euro.is_match(euro.eval("\xE2\x82")));
  EXPECT_EQ(euro.eval("\xFF"), LevenshteinDfa::kSink);
  auto pre = LevenshteinDfa::build("abc", 1, false, true).value();
  EXPECT_TRUE(pre.is_match(pre.eval("abxzzzz")));
  EXPECT_FALSE(pre.is_match(pre.eval("axyz")));
  EXPECT_FALSE(LevenshteinDfa::build("abc", 3, false));
}

// Counts the walk's steps below a given key.
struct Spy {
  const fst::FstSetAutomaton* inner;
  std::string* below;
  size_t* deep_steps;
  using State = std::pair<fst::FstSetAutomaton::State, std::string>;
  State start() const { return {inner->start(), ""}; }
  State accept(const State& s, uint8_t b) const {
    if (s.second.starts_with(*below)) ++*deep_steps;
    return {inner->accept(s.first, b), s.second + static_cast<char>(b)};
  }
  bool can_match(const State& s) const { return inner->can_match(s.first); }
  bool is_match(const State& s) const { return inner->is_match(s.first); }
};

TEST(AutomatonWeight, FuzzyAndTermSetQueries) {
  QueryFixture fx;
  fx.add_segment({{"app", ""}, {"apple applz", ""}, {"apply", ""}, {"applzed", ""}, {"apple", ""}});
  auto searcher = fx.searcher();
  const SegmentReader& reader = searcher->segment_reader(0);
  auto docs_of = [&](const Query& q) {
    auto w = q.weight(EnableScoring::disabled(searcher->schema())).value();
    auto s = w->scorer(reader, 2.5f).value();
    std::vector<uint32_t> out;
    for (uint32_t d = s->doc(); d != TERMINATED; d = s->advance()) {
      EXPECT_EQ(s->score(), 2.5f);
      out.push_back(d);
    }
    return out;
  };
  const TermSetQuery set({term_from_text(kBody, "apply"), term_from_text(kBody, "apple")});
  EXPECT_EQ(docs_of(set), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(docs_of(FuzzyTermQuery(term_from_text(kBody, "appla"), 1, false)), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(docs_of(FuzzyTermQuery(term_from_text(kBody, "aple"), 1, true)), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(docs_of(FuzzyTermQuery(term_from_text(kBody, "zzzzzz"), 2, true)), (std::vector<uint32_t>{}));
  EXPECT_EQ(searcher->search(set, Count()).value(), 3u);

  // The walk never goes below "applz" for the set {apple, apply}.
  VecWriter out;
  auto b = fst::FstBuilder::create(out).value();
  for (const char* k : {"apple", "apply"})
    ASSERT_TRUE(b.insert(std::span(reinterpret_cast<const uint8_t*>(k), 5), 0));
  ASSERT_TRUE(b.finish());
  const fst::FstSetAutomaton inner(fst::Fst::open(OwnedBytes(out.take())).value());
  std::string below = "applz";
  size_t deep = 0;
  const auto& dict = (*reader.inverted_index(kBody))->terms();
  std::vector<std::string> keys;
  ASSERT_TRUE(walk_automaton(dict.fst(), Spy{&inner, &below, &deep}, [&](std::span<const uint8_t> k, uint64_t) {
    keys.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"apple", "apply"}));
  EXPECT_EQ(deep, 0u);

  auto w = FuzzyTermQuery(term_from_text(kBody, "apply"), 0, false).weight(EnableScoring::disabled(searcher->schema())).value();
  auto e = w->explain(reader, 2).value();
  EXPECT_EQ(e.description, "AutomatonScorer");
  EXPECT_EQ(e.value, 1.0f);
  EXPECT_EQ(*w->explain(reader, 0).error().text(), "Document does not exist");
  auto raw = TermSetQuery({term_from_u64(testing::kRaw, 3)}).weight(EnableScoring::disabled(searcher->schema()));
  ASSERT_FALSE(raw);
  EXPECT_EQ(*raw.error().text(), "Field \"raw\" is not indexed.");
}

// On a JSON field a fuzzy term matches terms of its own path and type
// only: "k" then "apple" is one edit from the path "kk" with "apple" as
// bytes, and must not match it.
TEST(AutomatonWeight, FuzzyOnAJsonFieldStaysOnItsPath) {
  SchemaBuilder b;
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing{RecordOption::Basic, false, "default"};
  const Field attrs = *b.add_field({"attrs", FieldType::json_object(o)});
  Index index = IndexBuilder().schema(std::move(b).build()).create_in_ram().value();
  Segment segment = index.new_segment();
  auto w = SegmentWriter::create(20'000'000, segment);
  ASSERT_TRUE(w);
  const std::vector<OwnedValue> docs = {
      OwnedValue::object_of({{"k", OwnedValue::str("apple")}}),   // 0
      OwnedValue::object_of({{"kk", OwnedValue::str("apple")}}),  // 1: another path
      OwnedValue::object_of({{"k", OwnedValue::str("apply")}}),   // 2
      OwnedValue::object_of({{"j", OwnedValue::str("apple")}}),   // 3: another path
      OwnedValue::object_of({{"k", OwnedValue::object_of({{"x", OwnedValue::str("apple")}})}}),  // 4: below it
  };
  for (uint32_t i = 0; i < docs.size(); ++i) {
    AddOperation op;
    op.opstamp = i;
    op.document.field_values.emplace_back(attrs, docs[i]);
    ASSERT_TRUE(w->add_document(std::move(op)));
  }
  ASSERT_TRUE(std::move(*w).finalize());
  const SegmentReader reader =
      SegmentReader::open(Segment(segment).with_max_doc(static_cast<uint32_t>(docs.size()))).value();
  auto docs_of = [&](std::string_view path, std::string_view text, uint8_t distance) {
    Term t;
    JsonPathStack stack(attrs, path, false, t);
    stack.set_end_and_type(Type::Str);
    t.append_bytes(text);
    auto weight = FuzzyTermQuery(t, distance, true).weight(EnableScoring::disabled(index.schema())).value();
    auto s = weight->scorer(reader, 1.0f).value();
    std::vector<uint32_t> out;
    for (uint32_t d = s->doc(); d != TERMINATED; d = s->advance()) out.push_back(d);
    return out;
  };
  struct Case {
    std::string_view path, text;
    uint8_t distance;
    std::vector<uint32_t> want;
  };
  for (const Case& c : {Case{"k", "apple", 1, {0, 2}}, Case{"k", "apple", 0, {0}}, Case{"kk", "apple", 2, {1}},
                        Case{"k", "appel", 1, {0}}, Case{"k.x", "apple", 1, {4}}, Case{"q", "apple", 2, {}}}) {
    EXPECT_EQ(docs_of(c.path, c.text, c.distance), c.want) << c.path << " " << c.text << " " << int(c.distance);
  }
}

}  // namespace
}  // namespace sorvane
