// Term weights and BM25, top-k collection, unions and boolean queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "query_fixture.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/fieldnorm/fieldnorm.h"
#include "sorvane/query/boolean_query.h"
#include "sorvane/query/union.h"

namespace sorvane {
namespace {

using testing::Doc;
using testing::kBody;
using testing::kPlain;
using testing::QueryFixture;
using testing::term;

// BM25 as written down, in double precision, over the one-byte lengths.
double bm25(double n, double N, double tf, double len, double avg) {
  const double idf = std::log(1.0 + (N - n + 0.5) / (n + 0.5));
  const double l = id_to_fieldnorm(fieldnorm_to_id(static_cast<uint32_t>(len)));
  return idf * 2.2 * tf / (tf + 1.2 * (0.25 + 0.75 * l / avg));
}

TEST(Bm25, ScoresFollowTheFormulaAcrossSegments) {
  QueryFixture fx;
  fx.add_segment({{"a b c", ""}, {"a a", ""}, {"b", ""}});
  fx.add_segment({{"a a a b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b b", ""},
                  {"c c", ""}});
  auto searcher = fx.searcher();
  // 5 documents, 3 + 2 + 1 + 48 + 2 = 56 tokens; "a" in 3 of them.
  const double avg = 56.0 / 5.0;
  struct Case {
    DocAddress at;
    double tf, len;
  };
  const std::vector<Case> cases = {{{0, 0}, 1, 3}, {{0, 1}, 2, 2}, {{1, 0}, 3, 48}};
  auto top = searcher->search(*term("a"), TopDocs::with_limit(10).value());
  ASSERT_TRUE(top) << top.error().to_string();
  ASSERT_EQ(top->size(), 3u);
  for (const Case& c : cases) {
    auto it = std::find_if(top->begin(), top->end(), [&](const auto& h) { return h.second == c.at; });
    ASSERT_NE(it, top->end());
    EXPECT_NEAR(it->first, bm25(3, 5, c.tf, c.len, avg), 1e-5 * it->first) << c.at.segment_ord << "/" << c.at.doc_id;
  }
  auto w = TermQuery(term_from_text(kBody, "a"), IndexRecordOption::Freq)
               .term_weight(EnableScoring::enabled(*searcher, searcher->schema()))
               .value();
  EXPECT_FLOAT_EQ(w->bm25().weight(), static_cast<float>(std::log(1.0 + 2.5 / 3.5) * 2.2));
  EXPECT_FLOAT_EQ(w->bm25().average_fieldnorm(), 56.0f / 5.0f);
  EXPECT_EQ(Count().merge_fruits({2, 1}), 3u);
  EXPECT_EQ(searcher->search(*term("a"), Count()).value(), 3u);
  EXPECT_EQ(searcher->search(*term("zzz"), Count()).value(), 0u);
  EXPECT_TRUE(searcher->search(*term("zzz"), TopDocs::with_limit(3).value()).value().empty());
}

TEST(Bm25, NeutralBoostedAndNormlessWeights) {
  QueryFixture fx;
  fx.add_segment({{"x", "p q p"}, {"x y z w", "p"}});
  auto searcher = fx.searcher();
  const SegmentReader& reader = searcher->segment_reader(0);

  // Scoring off: the neutral weight, postings without frequencies.
  auto neutral = TermQuery(term_from_text(kBody, "x"), IndexRecordOption::Position)
                     .term_weight(EnableScoring::disabled(searcher->schema()))
                     .value();
  EXPECT_EQ(neutral->record_option(), IndexRecordOption::Basic);
  EXPECT_FALSE(neutral->scoring_enabled());
  EXPECT_EQ(neutral->bm25().idf_explanation().description, "<no score>");
  EXPECT_EQ(neutral->bm25().idf_explanation().value, 1.0f);
  EXPECT_FLOAT_EQ(neutral->bm25().weight(), 2.2f);
  for (int id : {0, 1, 40, 255})
    EXPECT_FLOAT_EQ(neutral->bm25().cache()[id],
                    (0.25f + 0.75f * static_cast<float>(id_to_fieldnorm(static_cast<uint8_t>(id)))) * 1.2f);
  auto ns = neutral->term_scorer(reader, 1.0f).value();
  EXPECT_EQ(ns.doc(), 0u);
  EXPECT_EQ(ns.fieldnorm_id(), 1);  // norms are not read when not scoring
  EXPECT_FLOAT_EQ(ns.score(), 2.2f / (1.0f + 1.2f));

  // A boost of 2 doubles the weight and nothing else.
  auto w = TermQuery(term_from_text(kBody, "x"), IndexRecordOption::Freq)
               .term_weight(EnableScoring::enabled(*searcher, searcher->schema()))
               .value();
  auto plain = w->term_scorer(reader, 1.0f).value();
  auto boosted = w->term_scorer(reader, 2.0f).value();
  EXPECT_FLOAT_EQ(boosted.bm25().weight(), 2.0f * plain.bm25().weight());
  EXPECT_EQ(boosted.bm25().cache(), plain.bm25().cache());
  EXPECT_FLOAT_EQ(boosted.score(), 2.0f * plain.score());

  // A field without norms reads code 1 for every document.
  auto normless = TermQuery(term_from_text(kPlain, "p"), IndexRecordOption::Freq)
                      .term_weight(EnableScoring::enabled(*searcher, searcher->schema()))
                      .value();
  auto s = normless->term_scorer(reader, 1.0f).value();
  for (uint32_t tf : {2u, 1u}) {
    ASSERT_NE(s.doc(), TERMINATED);
    EXPECT_EQ(s.fieldnorm_id(), 1);
    EXPECT_FLOAT_EQ(s.score(), normless->bm25().score(1, tf));
    s.advance();
  }
  auto e = normless->explain(reader, 0).value();
  EXPECT_FLOAT_EQ(e.value, normless->bm25().score(1, 2));
  EXPECT_EQ(normless->explain(reader, 7).error().to_string(),
            "An invalid argument was passed: 'Document #(7) does not match'");

  // Not indexed.
  auto raw = TermQuery(term_from_u64(testing::kRaw, 1), IndexRecordOption::Basic)
                 .weight(EnableScoring::disabled(searcher->schema()));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind(), SorvaneError::Kind::SchemaError);
  EXPECT_EQ(*raw.error().text(), "Field \"raw\" is not indexed.");
}

TEST(TopNComputer, ThresholdAfterTheBufferFills) {
  TopNComputer c(2);
  for (float s : {1.0f, 2.0f, 3.0f, 4.0f}) EXPECT_EQ(c.push(s, static_cast<uint32_t>(s)), kLowestScore);
  // Full: truncates to (4, 3), the third best becomes the threshold, and
  // 0.5 still goes in (the threshold applies from the next call).
  EXPECT_EQ(c.push(0.5f, 5), 2.0f);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(c.push(1.5f, 6), 2.0f);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(c.push(2.0f, 7), 2.0f);
  EXPECT_EQ(c.len(), 4u);
  const auto best = std::move(c).into_sorted_vec();
  EXPECT_EQ(best, (std::vector<std::pair<float, uint32_t>>{{4.0f, 4}, {3.0f, 3}}));

  // Deleted documents neither enter nor move the threshold.
  BitSet bits = BitSet::with_max_value_and_full(10);
  for (uint32_t d : {1u, 2u, 3u}) bits.remove(d);
  const AliveBitSet alive = AliveBitSet::from_bitset(bits);
  TopNComputer d(1);
  AliveTopNCallback cb(d, alive);
  EXPECT_EQ(cb(1, 9.0f), kLowestScore);
  EXPECT_EQ(cb(0, 1.0f), kLowestScore);
  EXPECT_EQ(cb(2, 8.0f), kLowestScore);
  EXPECT_EQ(cb(4, 2.0f), kLowestScore);
  EXPECT_EQ(cb(3, 7.0f), kLowestScore);
  EXPECT_EQ(cb(5, 3.0f), 1.0f);
  EXPECT_EQ(std::move(d).into_sorted_vec(), (std::vector<std::pair<float, uint32_t>>{{3.0f, 5}}));

  const ScoreCombiner fresh = ScoreCombinerFactory{}();
  EXPECT_EQ(fresh.count, 0u);
  EXPECT_EQ(fresh.score(), 0.0f);
}

TEST(TopDocs, LimitZeroRefusedTiesBySegmentThenDoc) {
  auto zero = TopDocs::with_limit(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), SorvaneError::Kind::InvalidArgument);

  // Identical documents tie: segment order, then doc order.
  QueryFixture fx;
  fx.add_segment({{"t u", ""}, {"t u", ""}, {"u", ""}, {"t u", ""}});
  fx.add_segment({{"t u", ""}, {"t u", ""}}, {0});
  auto searcher = fx.searcher();
  auto top = searcher->search(*term("t"), TopDocs::with_limit(4).value()).value();
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const auto& [s, a] : top) got.emplace_back(a.segment_ord, a.doc_id);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 1}, {0, 3}, {1, 1}}));
  for (const auto& h : top) EXPECT_EQ(h.first, top[0].first);
  EXPECT_EQ(searcher->search(*term("t"), Count()).value(), 4u);  // the deleted one is not counted
  const auto stored = searcher->doc(DocAddress{1, 1}).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].second, OwnedValue::u64(5));
  EXPECT_FALSE(searcher->doc(DocAddress{2, 0}));
}

// A doc set over given ids, scoring `score` everywhere.
BoxedScorer docs(std::vector<uint32_t> ids, float score = 1.0f) {
  BitSet bits = BitSet::with_max_value(20'000);
  for (uint32_t d : ids) bits.insert(d);
  return std::make_unique<ConstScorer>(std::make_unique<BitSetDocSet>(BitSetDocSet::from_bitset(bits)), score);
}

std::vector<uint32_t> drain(DocSet& s) {
  std::vector<uint32_t> out;
  for (uint32_t d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

TEST(Union, WindowRefill) {
  {
    // The first window starts at 10 and stops below 4,106; the second
    // child waits for a later window.
    std::vector<BoxedScorer> c;
    c.push_back(docs({10, 20, 4105, 4106, 6000}));
    c.push_back(docs({5000}));
    Union<BoxedScorer, false> u(std::move(c));
    EXPECT_EQ(u.doc(), 10u);
    ASSERT_EQ(u.children().size(), 2u);
    EXPECT_EQ(u.children()[0]->doc(), 4106u);
    EXPECT_EQ(u.children()[1]->doc(), 5000u);
    EXPECT_EQ(drain(u), (std::vector<uint32_t>{10, 20, 4105, 4106, 5000, 6000}));
  }
  {
    // A child ending inside the window is dropped; its documents remain.
    std::vector<BoxedScorer> c;
    c.push_back(docs({3, 7}));
    c.push_back(docs({5, 9000}));
    Union<BoxedScorer, false> u(std::move(c));
    EXPECT_EQ(u.children().size(), 1u);
    EXPECT_EQ(drain(u), (std::vector<uint32_t>{3, 5, 7, 9000}));
    EXPECT_FALSE(u.refill());
  }
  {
    // Two children on one document: count 2, the sum of both.
    std::vector<BoxedScorer> c;
    c.push_back(docs({42}, 1.5f));
    c.push_back(docs({42, 43}, 2.25f));
    Union<BoxedScorer, true> u(std::move(c));
    EXPECT_EQ(u.doc(), 42u);
    EXPECT_EQ(u.last_count(), 2u);
    EXPECT_EQ(u.score(), 3.75f);
    EXPECT_EQ(u.advance(), 43u);
    EXPECT_EQ(u.last_count(), 1u);
    EXPECT_EQ(u.score(), 2.25f);
  }
  {
    std::vector<BoxedScorer> none;
    Union<BoxedScorer, true> u(std::move(none));
    EXPECT_EQ(u.doc(), TERMINATED);
  }
}

TEST(Union, SeeksMatchTheSetUnion) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::set<uint32_t> all;
    std::vector<BoxedScorer> children;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::vector<uint32_t> ids;
      const int len = static_cast<int>(rng() % 60);
      for (int j = 0; j < len; ++j) ids.push_back(rng() % 20'000);
      all.insert(ids.begin(), ids.end());
      children.push_back(docs(ids));
    }
    Union<BoxedScorer, true> u(std::move(children));
    uint32_t target = 0;
    while (true) {
      // Near and far seeks, and plain advances.
      const uint32_t step = rng() % 3 == 0 ? rng() % 10'000 : rng() % 50;
      target += step;
      const auto it = all.lower_bound(target);
      const uint32_t want = it == all.end() ? TERMINATED : *it;
      const uint32_t got = step % 2 ? u.seek(target) : (u.doc() >= target ? u.doc() : u.seek(target));
      ASSERT_EQ(got, want) << "round " << round << " target " << target;
      if (got == TERMINATED) break;
      target = got + 1;
      const auto next = all.upper_bound(got);
      ASSERT_EQ(u.advance(), next == all.end() ? TERMINATED : *next);
      if (u.doc() == TERMINATED) break;
      target = u.doc();
    }
  }
}

// Random documents over a small vocabulary, in three segments with some
// deletions; boolean queries checked against the documents themselves.
TEST(Boolean, MustShouldMustNotMatchTheDocuments) {
  std::mt19937 rng(11);
  const std::vector<std::string> vocab = {"a", "b", "c", "d", "e", "f"};
  QueryFixture fx;
  std::vector<std::vector<std::set<std::string>>> words;
  std::vector<std::vector<bool>> deleted;
  for (uint32_t size : {700u, 300u, 50u}) {
    std::vector<Doc> seg;
    std::vector<std::set<std::string>> w;
    std::vector<uint32_t> del;
    for (uint32_t i = 0; i < size; ++i) {
      std::string body;
      std::set<std::string> present;
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int j = 0; j < len; ++j) {
        const std::string& v = vocab[rng() % (j % 2 ? 2 : vocab.size())];
        body += v + " ";
        present.insert(v);
      }
      seg.push_back({body, ""});
      w.push_back(present);
      if (rng() % 10 == 0) del.push_back(i);
    }
    std::vector<bool> d(size, false);
    for (uint32_t x : del) d[x] = true;
    fx.add_segment(seg, del);
    words.push_back(w);
    deleted.push_back(d);
  }
  auto searcher = fx.searcher();
  for (int round = 0; round < 200; ++round) {
    std::vector<BooleanQuery::Clause> clauses;
    std::vector<std::pair<Occur, std::string>> spec;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const Occur o = static_cast<Occur>(rng() % 3);
      const std::string& v = vocab[rng() % vocab.size()];
      spec.emplace_back(o, v);
      clauses.emplace_back(o, term(v));
    }
    const BooleanQuery q(std::move(clauses));
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t s = 0; s < words.size(); ++s) {
      for (uint32_t d = 0; d < words[s].size(); ++d) {
        if (deleted[s][d]) continue;
        bool any_must = false, all_must = true, any_should = false, any_not = false, has_should = false;
        for (const auto& [o, v] : spec) {
          const bool has = words[s][d].count(v) > 0;
          if (o == Occur::Must) any_must = true, all_must &= has;
          if (o == Occur::Should) has_should = true, any_should |= has;
          if (o == Occur::MustNot) any_not |= has;
        }
        const bool match = (any_must ? all_must : has_should && any_should) && !any_not;
        if (match) want.emplace_back(s, d);
      }
    }
    auto top = searcher->search(q, TopDocs::with_limit(2000).value());
    ASSERT_TRUE(top) << top.error().to_string();
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& [score, a] : *top) got.emplace_back(a.segment_ord, a.doc_id);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(searcher->search(q, Count()).value(), want.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace sorvane
