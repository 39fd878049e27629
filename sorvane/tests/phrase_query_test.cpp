// Phrase queries: construction, per-segment setup and matching with slop
// against a direct reading of the documents.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "query_fixture.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/core/executor.h"
#include "sorvane/query/phrase_query.h"

namespace sorvane {
namespace {

using testing::Doc;
using testing::kBody;
using testing::QueryFixture;

Term t(std::string_view text) { return term_from_text(kBody, text); }

TEST(PhraseQuery, SortsByOffsetKeepingEqualOffsetsInOrder) {
  const PhraseQuery q({{1, t("b")}, {0, t("a")}});
  EXPECT_EQ(q.phrase_terms(), (std::vector<std::pair<uint32_t, Term>>{{0, t("a")}, {1, t("b")}}));
  EXPECT_EQ(q.field(), kBody);
  const PhraseQuery same({{1, t("z")}, {0, t("y")}, {1, t("x")}, {0, t("w")}});
  EXPECT_EQ(same.phrase_terms(),
            (std::vector<std::pair<uint32_t, Term>>{{0, t("y")}, {0, t("w")}, {1, t("z")}, {1, t("x")}}));
  EXPECT_THROW(PhraseQuery({{0, t("a")}}), common::Panic);
  EXPECT_THROW(PhraseQuery({{0, t("a")}, {1, term_from_text(testing::kPlain, "b")}}), common::Panic);
}

TEST(PhraseQuery, SetupScoringAndRefusals) {
  QueryFixture fx;
  fx.add_segment({{"new york city", ""}, {"york new", ""}, {"new new york york", ""}, {"old york", ""}});
  fx.add_segment({{"new jersey", ""}});
  auto searcher = fx.searcher();
  const PhraseQuery q({{0, t("new")}, {1, t("york")}});

  // The second term is missing from the second segment: no scorer there.
  auto w = q.weight(EnableScoring::enabled(*searcher, searcher->schema())).value();
  auto& pw = static_cast<const PhraseWeight&>(*w);
  auto none = pw.phrase_scorer(searcher->segment_reader(1), 1.0f);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // BM25 over the phrase frequency with the sum of the terms' idf.
  auto s = pw.phrase_scorer(searcher->segment_reader(0), 1.0f).value().value();
  const double N = 5, avg = (3 + 2 + 4 + 2 + 2) / 5.0;
  const double idf = std::log(1 + (N - 4 + 0.5) / 4.5) + std::log(1 + (N - 4 + 0.5) / 4.5);
  auto expect = [&](double tf, double len) { return idf * 2.2 * tf / (tf + 1.2 * (0.25 + 0.75 * len / avg)); };
  ASSERT_EQ(s.doc(), 0u);
  EXPECT_EQ(s.phrase_freq(), 1u);
  EXPECT_NEAR(s.score(), expect(1, 3), 1e-5);
  ASSERT_EQ(s.advance(), 2u);  // "york new" is not the phrase
  EXPECT_EQ(s.phrase_freq(), 1u);
  EXPECT_NEAR(s.score(), expect(1, 4), 1e-5);
  EXPECT_EQ(s.advance(), TERMINATED);

  // Without statistics every document reads length 1, with the neutral weight.
  auto unscored = q.weight(EnableScoring::disabled(searcher->schema())).value();
  auto u = static_cast<const PhraseWeight&>(*unscored).phrase_scorer(searcher->segment_reader(0), 1.0f).value().value();
  EXPECT_FLOAT_EQ(u.score(), Bm25Weight::neutral().score(1, 1));
  EXPECT_FLOAT_EQ(Bm25Weight::neutral().cache()[1], 1.2f);

  // A field without positions cannot hold phrases.
  auto plain = PhraseQuery({{0, term_from_text(testing::kPlain, "a")}, {1, term_from_text(testing::kPlain, "b")}})
                   .weight(EnableScoring::disabled(searcher->schema()));
  ASSERT_FALSE(plain);
  EXPECT_EQ(*plain.error().text(), "Applied phrase query on field \"plain\", which does not have positions indexed");
}

// How many starts of the phrase a document holds: a chain of positions
// (less their offsets), each within slop of the one before.
uint32_t brute_phrase_freq(const std::vector<std::string>& doc, const std::vector<std::string>& phrase, int slop) {
  std::set<int64_t> left;
  for (size_t p = 0; p < doc.size(); ++p)
    if (doc[p] == phrase[0]) left.insert(static_cast<int64_t>(p));
  for (size_t i = 1; i < phrase.size(); ++i) {
    std::vector<int64_t> right;
    for (size_t p = 0; p < doc.size(); ++p)
      if (doc[p] == phrase[i]) right.push_back(static_cast<int64_t>(p) - static_cast<int64_t>(i));
    std::set<int64_t> next;
    for (int64_t l : left) {
      // The nearest position from l - slop on, if within l + slop.
      auto it = std::lower_bound(right.begin(), right.end(), l - slop);
      if (it != right.end() && *it <= l + slop) next.insert(*it);
    }
    left = next;
  }
  return static_cast<uint32_t>(left.size());
}

TEST(PhraseQuery, MatchesWithSlopAsTheDocumentsSay) {
  std::mt19937 rng(5);
  const std::vector<std::string> vocab = {"p", "q", "r", "s"};
  QueryFixture fx;
  std::vector<std::vector<std::vector<std::string>>> segs;
  for (uint32_t size : {400u, 150u}) {
    std::vector<Doc> docs;
    std::vector<std::vector<std::string>> words;
    for (uint32_t i = 0; i < size; ++i) {
      std::vector<std::string> w;
      std::string body;
      const int len = 1 + static_cast<int>(rng() % 12);
      for (int j = 0; j < len; ++j) {
        w.push_back(vocab[rng() % vocab.size()]);
        body += w.back();
        body += ' ';
      }
      docs.push_back({body, ""});
      words.push_back(w);
    }
    fx.add_segment(docs);
    segs.push_back(words);
  }
  auto searcher = fx.searcher();
  for (int round = 0; round < 120; ++round) {
    std::vector<std::string> phrase;
    std::vector<std::pair<uint32_t, Term>> terms;
    const int n = 2 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) {
      phrase.push_back(vocab[rng() % vocab.size()]);
      terms.emplace_back(static_cast<uint32_t>(i), t(phrase.back()));
    }
    const int slop = static_cast<int>(rng() % 3);
    const PhraseQuery q(terms, static_cast<uint32_t>(slop));
    auto w = q.weight(EnableScoring::enabled(*searcher, searcher->schema())).value();
    for (uint32_t s = 0; s < segs.size(); ++s) {
      auto scorer = static_cast<const PhraseWeight&>(*w).phrase_scorer(searcher->segment_reader(s), 1.0f).value();
      ASSERT_TRUE(scorer);
      std::vector<std::pair<uint32_t, uint32_t>> got, want;
      for (uint32_t d = scorer->doc(); d != TERMINATED; d = scorer->advance()) got.emplace_back(d, scorer->phrase_freq());
      for (uint32_t d = 0; d < segs[s].size(); ++d)
        if (uint32_t f = brute_phrase_freq(segs[s][d], phrase, slop)) want.emplace_back(d, f);
      ASSERT_EQ(got, want) << "round " << round << " segment " << s << " slop " << slop;
    }
  }
}

// The executor's tasks report every segment once, whatever order they end
// in; results come back by ordinal, and the first error by ordinal wins.
TEST(Executor, PoolCollectsEverySegmentByOrdinal) {
  auto pool = Executor::multi_thread(3, "sorvane-search-").value();
  for (int round = 0; round < 20; ++round) {
    auto r = pool->map<uint32_t>(
        [&](uint32_t ord) -> Result<uint32_t> {
          std::this_thread::sleep_for(std::chrono::microseconds((3 - ord) * 200));
          return ord * 10;
        },
        3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint32_t>{0, 10, 20}));
  }
  auto failed = pool->map<uint32_t>(
      [](uint32_t ord) -> Result<uint32_t> {
        if (ord >= 1) return fail(SorvaneError::internal_error(fmt::format("segment {}", ord)));
        return ord;
      },
      3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(*failed.error().text(), "segment 1");
  EXPECT_FALSE(Executor::multi_thread(0, "x"));

  // The same hits as on the calling thread.
  QueryFixture fx;
  fx.add_segment({{"a b", ""}, {"a", ""}});
  fx.add_segment({{"b b a", ""}});
  fx.add_segment({{"a a a", ""}, {"c", ""}});
  const auto q = testing::term("a");
  auto one = fx.searcher()->search(*q, TopDocs::with_limit(10).value()).value();
  auto many = fx.searcher(pool)->search(*q, TopDocs::with_limit(10).value()).value();
  EXPECT_EQ(one, many);
  EXPECT_EQ(one.size(), 4u);
}

}  // namespace
}  // namespace sorvane
