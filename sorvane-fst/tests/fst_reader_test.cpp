// Opening, lookups, bounded streams, unions and the set automaton, with
// differential checks against std::map.
// g++ 12 at -O3 warns falsely on std::map<std::vector<uint8_t>, ...> compares.
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sorvane/fst/builder.h"
#include "sorvane/fst/fst.h"
#include "sorvane/fst/stream.h"

using namespace sorvane;
using namespace sorvane::fst;

namespace {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<Bytes, uint64_t>>;
using Map = std::map<Bytes, uint64_t>;

Bytes B(std::string_view s) { return {s.begin(), s.end()}; }
std::string S(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

Fst make(const Items& items) {
  auto bytes = build_fst(items);
  EXPECT_TRUE(bytes);
  auto f = Fst::open(OwnedBytes(std::move(*bytes)));
  EXPECT_TRUE(f);
  return *f;
}

Fst make_keys(std::initializer_list<const char*> keys) {
  Items items;
  uint64_t i = 0;
  for (const char* k : keys) items.push_back({B(k), i++});
  return make(items);
}

std::vector<std::pair<Bytes, uint64_t>> drain(FstStream s) {
  std::vector<std::pair<Bytes, uint64_t>> out;
  while (auto item = s.next()) out.push_back({Bytes(item->key.begin(), item->key.end()), item->output});
  EXPECT_FALSE(s.error()) << s.error()->to_string();
  EXPECT_FALSE(s.next());  // stays over
  return out;
}

std::vector<std::string> keys_of(FstStream s) {
  std::vector<std::string> out;
  for (auto& [k, v] : drain(std::move(s))) out.push_back(S(k));
  return out;
}

Bytes u64le(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

}  // namespace

TEST(FstOpen, HeaderAndTrailerChecks) {
  auto with = [](uint64_t version, Bytes nodes, uint64_t root) {
    Bytes b = u64le(version);
    auto t = u64le(0);
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), nodes.begin(), nodes.end());
    auto n = u64le(1), r = u64le(root);
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  const Bytes a5 = {0x05, 0x00, 0x11, 0x85};
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<FstErrorKind> error;
  } cases[] = {
      {"31 bytes", Bytes(31, 0), FstErrorKind::Malformed},
      {"32 bytes root 0", with(2, {}, 0), std::nullopt},
      {"32 bytes root 5", with(2, {}, 5), FstErrorKind::Malformed},
      {"longer with root 0", with(2, a5, 0), FstErrorKind::Malformed},
      {"root in trailer", with(2, a5, 20), FstErrorKind::Malformed},
      {"root in header", with(2, a5, 15), FstErrorKind::Malformed},
      {"version 1", with(1, a5, 19), std::nullopt},
      {"version 2", with(2, a5, 19), std::nullopt},
      {"version 0", with(0, a5, 19), FstErrorKind::UnsupportedVersion},
      {"version 3", with(3, a5, 19), FstErrorKind::UnsupportedVersion},
  };
  for (const auto& c : cases) {
    auto f = Fst::open(OwnedBytes(c.bytes));
    if (!c.error) {
      EXPECT_TRUE(f) << c.name;
      continue;
    }
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().kind, *c.error) << c.name;
  }
  auto v3 = Fst::open(OwnedBytes(with(3, a5, 19)));
  EXPECT_EQ(v3.error().to_string().substr(0, 61),
            "Error opening FST: expected API version 2, got API version 3.");
  EXPECT_EQ(Fst::open(OwnedBytes(Bytes(31, 0))).error().to_string(),
            "Error opening FST: An unknown error occurred. This usually means you're trying\n"
            "to read data that isn't actually an encoded FST.");
  // The empty key alone.
  auto e = Fst::open(OwnedBytes(with(2, {}, 0)));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->get({}), 0u);
}

TEST(FstOpen, VersionOneReadsWithoutIndex) {
  // A version-1 node with 40 transitions has no 256-byte index.
  Bytes nodes;
  const size_t n = 40;
  for (size_t i = n; i-- > 0;) nodes.push_back(static_cast<uint8_t>(i + 1));  // outputs
  for (size_t i = 0; i < n; ++i) nodes.push_back(0);                         // deltas
  for (size_t i = n; i-- > 0;) nodes.push_back(static_cast<uint8_t>('A' + i));  // inputs
  nodes.push_back(0x11);
  nodes.push_back(static_cast<uint8_t>(n));
  Bytes b = u64le(1);
  auto z = u64le(0);
  b.insert(b.end(), z.begin(), z.end());
  b.insert(b.end(), nodes.begin(), nodes.end());
  auto k = u64le(n), r = u64le(16 + nodes.size() - 1);
  b.insert(b.end(), k.begin(), k.end());
  b.insert(b.end(), r.begin(), r.end());
  auto f = Fst::open(OwnedBytes(b));
  ASSERT_TRUE(f);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(*f->get(Bytes{static_cast<uint8_t>('A' + i)}), i + 1);
  EXPECT_EQ(keys_of(FstStreamBuilder(*f).into_stream()).size(), n);
}

TEST(FstLookup, GetAndFirstAtOrAfter) {
  const Fst f = make({{B("a"), 1}, {B("b"), 2}});
  EXPECT_EQ(*f.get(B("b")), 2u);
  EXPECT_EQ(*f.get(B("c")), std::nullopt);
  EXPECT_EQ(*f.get(B("")), std::nullopt);
  EXPECT_EQ(*f.get(B("ab")), std::nullopt);
  EXPECT_EQ(*f.first_at_or_after(B("aa")), 2u);
  EXPECT_EQ(*f.first_at_or_after(B("a")), 1u);
  EXPECT_EQ(*f.first_at_or_after(B("")), 1u);
  EXPECT_EQ(*f.first_at_or_after(B("c")), std::nullopt);
}

TEST(FstStream, BoundTable) {
  using V = std::vector<std::string>;
  const Fst three = make_keys({"a", "ab", "b"});
  const Fst four = make_keys({"a", "ab", "b", "ba"});
  struct Case {
    const Fst* fst;
    Bound lower, upper;
    V expected;
  } cases[] = {
      {&three, Bound::included(B("a")), {}, {"a", "ab", "b"}},
      {&three, Bound::excluded(B("a")), {}, {"ab", "b"}},
      {&three, Bound::included(B("aa")), {}, {"ab", "b"}},
      {&three, Bound::excluded(B("aa")), {}, {"ab", "b"}},
      {&three, Bound::included(B("c")), {}, {}},
      {&three, Bound::excluded(B("b")), {}, {}},
      {&three, Bound::included(B("")), {}, {"a", "ab", "b"}},
      {&three, Bound::excluded(B("")), {}, {"a", "ab", "b"}},
      {&four, {}, Bound::excluded(B("b")), {"a", "ab"}},
      {&four, {}, Bound::included(B("b")), {"a", "ab", "b"}},
      {&four, Bound::excluded(B("a")), Bound::included(B("b")), {"ab", "b"}},
      {&four, Bound::included(B("b")), Bound::excluded(B("b")), {}},
      {&four, Bound::included(B("ab")), Bound::included(B("ab")), {"ab"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(keys_of(FstStreamBuilder(*c.fst).lower(c.lower).upper(c.upper).into_stream()), c.expected)
        << "case " << i;
  }
}

TEST(FstStream, EmptyKey) {
  const Fst only = make({{B(""), 4}});
  auto all = drain(FstStreamBuilder(only).into_stream());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].first.empty());
  EXPECT_EQ(all[0].second, 4u);
  EXPECT_TRUE(drain(FstStreamBuilder(only).gt(B("")).into_stream()).empty());
  EXPECT_TRUE(drain(FstStreamBuilder(only).lt(B("")).into_stream()).empty());
  EXPECT_EQ(drain(FstStreamBuilder(only).le(B("")).into_stream()).size(), 1u);
  const Fst with = make({{B(""), 0}, {B("x"), 1}});
  EXPECT_EQ(keys_of(FstStreamBuilder(with).into_stream()), (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(keys_of(FstStreamBuilder(with).gt(B("")).into_stream()), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(keys_of(FstStreamBuilder(make({})).into_stream()).empty());
}

TEST(FstUnion, SmallerOutputFirst) {
  const Fst a = make({{B("w"), 1}, {B("x"), 7}});
  const Fst b = make({{B("x"), 3}, {B("y"), 2}});
  std::vector<FstStream> streams;
  streams.push_back(FstStreamBuilder(a).into_stream());
  streams.push_back(FstStreamBuilder(b).into_stream());
  FstUnion u(std::move(streams));
  std::vector<std::string> keys;
  while (auto item = u.next()) {
    keys.push_back(S(item->key));
    if (S(item->key) == "x") {
      ASSERT_EQ(item->values.size(), 2u);
      EXPECT_EQ(item->values[0].index, 1u);
      EXPECT_EQ(item->values[0].output, 3u);
      EXPECT_EQ(item->values[1].index, 0u);
      EXPECT_EQ(item->values[1].output, 7u);
    } else {
      EXPECT_EQ(item->values.size(), 1u);
    }
  }
  EXPECT_FALSE(u.error());
  EXPECT_EQ(keys, (std::vector<std::string>{"w", "x", "y"}));
  EXPECT_FALSE(FstUnion({}).next());
}

TEST(FstSetAutomaton, AcceptsExactlyTheTerms) {
  const Fst f = make({{B("app"), 0}, {B("apple"), 0}, {B("b"), 0}});
  const FstSetAutomaton a(f);
  auto run = [&](std::string_view s) {
    auto st = a.start();
    for (char c : s) st = a.accept(st, static_cast<uint8_t>(c));
    return st;
  };
  for (const char* t : {"app", "apple", "b"}) EXPECT_TRUE(a.is_match(run(t))) << t;
  for (const char* t : {"", "a", "ap", "appl", "apples", "c", "bb"}) EXPECT_FALSE(a.is_match(run(t))) << t;
  EXPECT_TRUE(a.can_match(run("appl")));
  EXPECT_FALSE(a.can_match(run("apx")));
  EXPECT_FALSE(a.can_match(run("bb")));
}

// Random sorted key sets over a small alphabet (so keys share prefixes and
// suffixes), checked against std::map.
TEST(FstDifferential, AgainstStdMap) {
  std::mt19937_64 rng(20261226);
  auto random_key = [&](size_t max_len) {
    Bytes k(rng() % (max_len + 1));
    for (auto& b : k) {
      const uint64_t r = rng() % 10;
      b = r < 7 ? static_cast<uint8_t>('a' + r) : static_cast<uint8_t>(rng() % 256);
    }
    return k;
  };
  for (int round = 0; round < 60; ++round) {
    Map m;
    const size_t n = round < 10 ? round : rng() % 2000;
    const size_t max_len = round % 10 == 9 ? 300 : 3 + rng() % 12;  // some keys past 128 bytes
    const bool small_outputs = rng() % 2;
    while (m.size() < n) m[random_key(max_len)] = small_outputs ? rng() % 4 : rng() >> (rng() % 64);
    Items items(m.begin(), m.end());
    const Fst f = make(items);
    ASSERT_EQ(f.len(), m.size());
    for (const auto& [k, v] : m) ASSERT_EQ(*f.get(k), v);
    for (int q = 0; q < 200; ++q) {
      const Bytes k = random_key(max_len + 1);
      const auto it = m.find(k);
      ASSERT_EQ(*f.get(k), it == m.end() ? std::nullopt : std::optional(it->second));
      const auto lb = m.lower_bound(k);
      ASSERT_EQ(*f.first_at_or_after(k), lb == m.end() ? std::nullopt : std::optional(lb->second));
    }
    ASSERT_EQ(drain(FstStreamBuilder(f).into_stream()), items);
    for (int q = 0; q < 30; ++q) {
      auto bound = [&]() {
        switch (rng() % 3) {
          case 0: return Bound::unbounded();
          case 1: return Bound::included(random_key(max_len));
          default: return Bound::excluded(random_key(max_len));
        }
      };
      const Bound lo = bound(), hi = bound();
      Items expected;
      for (const auto& kv : m)
        if (!lo.not_reached_by(kv.first) && !hi.exceeded_by(kv.first)) expected.push_back(kv);
      ASSERT_EQ(drain(FstStreamBuilder(f).lower(lo).upper(hi).into_stream()), expected) << round << "/" << q;
    }
    // Union of this set with two random subsets.
    Map s1, s2;
    for (const auto& [k, v] : m) {
      if (rng() % 3 == 0) s1[k] = rng() % 100;
      if (rng() % 3 == 0) s2[k] = rng() % 100;
    }
    std::vector<const Map*> maps = {&m, &s1, &s2};
    std::vector<FstStream> streams;
    std::vector<Fst> fsts;
    for (const Map* mp : maps) fsts.push_back(make(Items(mp->begin(), mp->end())));
    for (const auto& x : fsts) streams.push_back(FstStreamBuilder(x).into_stream());
    FstUnion u(std::move(streams));
    auto it = m.begin();
    while (auto item = u.next()) {
      ASSERT_NE(it, m.end());
      ASSERT_EQ(Bytes(item->key.begin(), item->key.end()), it->first);
      std::map<size_t, uint64_t> got, want;
      uint64_t smallest = ~uint64_t{0};
      for (size_t i = 0; i < maps.size(); ++i) {
        if (auto f2 = maps[i]->find(it->first); f2 != maps[i]->end()) {
          want[i] = f2->second;
          smallest = std::min(smallest, f2->second);
        }
      }
      for (const auto& sv : item->values) got[sv.index] = sv.output;
      ASSERT_EQ(got, want);
      ASSERT_EQ(item->values[0].output, smallest);
      ++it;
    }
    ASSERT_EQ(it, m.end());
    ASSERT_FALSE(u.error());
  }
}

// Every proper prefix and single-byte corruption: errors or values, never
// out-of-bounds reads (checked under the sanitizer build) or endless walks.
TEST(FstCorruption, PrefixesAndFlips) {
  Map m;
  for (int i = 0; i < 300; ++i) m[B(std::to_string(1000 + i * 7))] = static_cast<uint64_t>(i);
  m[B(std::string(80, 'z'))] = 1u << 20;
  for (int b = 0; b < 40; ++b) m[Bytes{'q', static_cast<uint8_t>(b * 5)}] = static_cast<uint64_t>(b);
  const Items items(m.begin(), m.end());
  const Bytes good = *build_fst(items);
  auto exercise = [&](const Bytes& b) {
    auto f = Fst::open(OwnedBytes(b));
    if (!f) return;
    (void)f->get(B("1007"));
    (void)f->first_at_or_after(B("15"));
    FstStream s = FstStreamBuilder(*f).ge(B("12")).into_stream();
    size_t n = 0;
    while (s.next()) ASSERT_LT(++n, 100000u);
  };
  for (size_t len = 0; len < good.size(); ++len) {
    const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    auto f = Fst::open(OwnedBytes(prefix));
    if (f) exercise(prefix);
  }
  std::mt19937 rng(7);
  for (size_t pos = 0; pos < good.size(); ++pos) {
    Bytes b = good;
    b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
    exercise(b);
    b[pos] = static_cast<uint8_t>(rng());
    exercise(b);
  }
}

TEST(FstCorruption, ReportedAsErrors) {
  // Root: Single node whose delta (200) reaches below the node area.
  Bytes b = u64le(2);
  auto z = u64le(0);
  b.insert(b.end(), z.begin(), z.end());
  const Bytes node = {200, 0x10, 0x85};
  b.insert(b.end(), node.begin(), node.end());
  auto k = u64le(1), r = u64le(18);
  b.insert(b.end(), k.begin(), k.end());
  b.insert(b.end(), r.begin(), r.end());
  auto f = Fst::open(OwnedBytes(b));
  ASSERT_TRUE(f);
  auto g = f->get(B("a"));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, FstErrorKind::Corrupt);
  FstStream s = FstStreamBuilder(*f).into_stream();
  EXPECT_FALSE(s.next());
  ASSERT_TRUE(s.error());
  EXPECT_EQ(s.error()->kind, FstErrorKind::Corrupt);
  TermStreamer ts(FstStreamBuilder(*f).into_stream());
  EXPECT_FALSE(ts.advance());
  EXPECT_TRUE(ts.error());
}
