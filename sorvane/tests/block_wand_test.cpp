// Block-WAND against the exhaustive top-k on random disjunctions over
// segments of different average lengths (so the searcher's average differs
// from every segment's), with repeated documents for exact score ties.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "query_fixture.h"
#include "sorvane/collector/top_docs.h"
#include "sorvane/query/boolean_query.h"

namespace sorvane {
namespace {

using testing::Doc;
using testing::QueryFixture;
using Hits = std::vector<std::pair<float, DocAddress>>;

struct Corpus {
  QueryFixture fx;
  std::vector<std::string> vocab;
  std::vector<double> weights;
};

std::unique_ptr<Corpus> make_corpus() {
  auto c = std::make_unique<Corpus>();
  std::mt19937 rng(2024);
  for (int i = 0; i < 300; ++i) {
    c->vocab.push_back(fmt::format("w{}", i));
    c->weights.push_back(1.0 / std::pow(i + 1.0, 1.1));
  }
  std::discrete_distribution<int> zipf(c->weights.begin(), c->weights.end());
  struct Shape {
    uint32_t docs, min_len, max_len;
  };
  for (Shape s : {Shape{3000, 2, 12}, Shape{1500, 20, 80}, Shape{400, 1, 4}}) {
    std::vector<Doc> docs;
    std::vector<uint32_t> deleted;
    for (uint32_t i = 0; i < s.docs; ++i) {
      if (i > 0 && rng() % 20 == 0) {
        docs.push_back(docs[rng() % docs.size()]);  // a tie
      } else {
        std::string body;
        const uint32_t len = s.min_len + rng() % (s.max_len - s.min_len + 1);
        for (uint32_t j = 0; j < len; ++j) {
          body += c->vocab[zipf(rng)];
          body += ' ';
        }
        docs.push_back({body, ""});
      }
      if (rng() % 50 == 0) deleted.push_back(i);
    }
    c->fx.add_segment(docs, deleted);
  }
  return c;
}

// Every alive match scored, best first, ties by address.
Hits exhaustive(const Searcher& searcher, const Query& q, size_t k) {
  auto w = q.weight(EnableScoring::enabled(searcher, searcher.schema())).value();
  Hits all;
  for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& r = searcher.segment_reader(ord);
    EXPECT_TRUE(w->for_each(r, [&](uint32_t d, float s) {
      if (!r.is_deleted(d)) all.emplace_back(s, DocAddress{ord, d});
    }));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.segment_ord != b.second.segment_ord) return a.second.segment_ord < b.second.segment_ord;
    return a.second.doc_id < b.second.doc_id;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(BlockWand, EqualsExhaustiveTopK) {
  auto c = make_corpus();
  auto searcher = c->fx.searcher();
  std::mt19937 rng(99);
  std::discrete_distribution<int> zipf(c->weights.begin(), c->weights.end());
  size_t ties_at_cut = 0;
  for (int round = 0; round < 1000; ++round) {
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<std::unique_ptr<Query>> terms;
    for (int i = 0; i < n; ++i) {
      // Mostly drawn by frequency, sometimes uniformly (rare terms).
      const int t = rng() % 4 ? zipf(rng) : static_cast<int>(rng() % c->vocab.size());
      terms.push_back(testing::term(c->vocab[t]));
    }
    const BooleanQuery q = BooleanQuery::union_of(std::move(terms));
    const size_t k = std::array<size_t, 4>{1, 3, 10, 40}[rng() % 4];
    const Hits want = exhaustive(*searcher, q, k + 1);
    auto got = searcher->search(q, TopDocs::with_limit(k).value());
    ASSERT_TRUE(got) << got.error().to_string();
    Hits cut(want.begin(), want.begin() + static_cast<ptrdiff_t>(std::min(k, want.size())));
    if (want.size() > k && want[k].first == want[k - 1].first) ++ties_at_cut;
    ASSERT_EQ(got->size(), cut.size()) << "round " << round;
    for (size_t i = 0; i < cut.size(); ++i) {
      ASSERT_EQ((*got)[i].first, cut[i].first) << "round " << round << " rank " << i;
      ASSERT_EQ((*got)[i].second, cut[i].second) << "round " << round << " rank " << i;
    }
  }
  // The corpus repeats documents so that the threshold often falls on a tie.
  EXPECT_GT(ties_at_cut, 20u);
}

// The starting threshold comes from a shorter clause's own best scores,
// counted over alive documents only: here the short clause's best
// documents are deleted, so the long clause's documents fill the top k.
TEST(BlockWand, StartingThresholdCountsOnlyAliveDocuments) {
  QueryFixture fx;
  std::vector<Doc> docs;
  std::vector<uint32_t> deleted;
  for (uint32_t i = 0; i < 600; ++i) {
    if (i % 100 == 7) {
      // The short clause, in short documents (high scores); all but one deleted.
      docs.push_back({"rare rare", ""});
      if (i != 507) deleted.push_back(i);
    } else {
      docs.push_back({i % 3 == 0 ? "common filler filler" : "filler filler filler filler", ""});
    }
  }
  fx.add_segment(docs, deleted);
  auto searcher = fx.searcher();
  for (size_t k : {2u, 3u, 5u}) {
    const BooleanQuery q = BooleanQuery::union_of([] {
      std::vector<std::unique_ptr<Query>> v;
      v.push_back(testing::term("rare"));
      v.push_back(testing::term("common"));
      return v;
    }());
    const Hits want = exhaustive(*searcher, q, k);
    auto got = searcher->search(q, TopDocs::with_limit(k).value()).value();
    ASSERT_EQ(got.size(), k);
    EXPECT_EQ(got[0].second.doc_id, 507u);
    for (size_t i = 0; i < k; ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << k << " " << i;
      EXPECT_EQ(got[i].second, want[i].second) << k << " " << i;
    }
  }
}

// One term alone walks its blocks the same way.
TEST(BlockWand, SingleTermSkipsBlocksExactly) {
  auto c = make_corpus();
  auto searcher = c->fx.searcher();
  for (int t : {0, 1, 5, 40, 250}) {
    auto q = testing::term(c->vocab[t]);
    for (size_t k : {1u, 10u, 100u}) {
      const Hits want = exhaustive(*searcher, *q, k);
      auto got = searcher->search(*q, TopDocs::with_limit(k).value()).value();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].first, want[i].first) << t << " " << k << " " << i;
        ASSERT_EQ(got[i].second, want[i].second) << t << " " << k << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
