// Byte goldens and encoding thresholds of the FST builder, checked against
// hand-derived bytes and through the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvane/fst/builder.h"
#include "sorvane/fst/fst.h"

using namespace sorvane;
using namespace sorvane::fst;

namespace {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<Bytes, uint64_t>>;

Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

Bytes build(const Items& items) {
  auto r = build_fst(items);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : Bytes{};
}

Bytes header() { return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

Bytes with_trailer(Bytes nodes, uint64_t keys, uint64_t root) {
  Bytes out = header();
  for (const uint8_t b : nodes) out.push_back(b);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(keys >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(root >> (8 * i)));
  return out;
}

Fst open(const Bytes& b) {
  auto f = Fst::open(OwnedBytes(b));
  EXPECT_TRUE(f) << (f ? "" : f.error().to_string());
  return f ? *f : Fst{};
}

std::optional<uint64_t> get(const Fst& f, const Bytes& k) {
  auto r = f.get(k);
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

}  // namespace

TEST(FstBuilder, Goldens) {
  struct Case {
    const char* name;
    Items items;
    Bytes expected;
  } cases[] = {
      {"no keys", {}, with_trailer({0x00, 0x00, 0x00}, 0, 18)},
      {"a->5", {{B("a"), 5}}, with_trailer({0x05, 0x00, 0x11, 0x85}, 1, 19)},
      {"a->1 b->2", {{B("a"), 1}, {B("b"), 2}},
       with_trailer({0x02, 0x01, 0x00, 0x00, 0x62, 0x61, 0x11, 0x02}, 2, 23)},
      {"empty->0", {{B(""), 0}}, with_trailer({}, 1, 0)},
      {"empty->7", {{B(""), 7}}, with_trailer({0x07, 0x01, 0x00, 0x40}, 1, 19)},
  };
  for (const auto& c : cases) {
    const Bytes got = build(c.items);
    EXPECT_EQ(got, c.expected) << c.name;
    const Fst f = open(got);
    EXPECT_EQ(f.len(), c.items.size()) << c.name;
    for (const auto& [k, v] : c.items) EXPECT_EQ(get(f, k), v) << c.name;
  }
  EXPECT_EQ(build({}).size(), 35u);
  EXPECT_EQ(build({{B("a"), 5}}).size(), 36u);
  EXPECT_EQ(build({{B("a"), 1}, {B("b"), 2}}).size(), 40u);
  EXPECT_EQ(build({{B(""), 0}}).size(), 32u);
}

// A root with n transitions on the bytes 0..n-1 (outputs 0): the root is
// the last node, so its state byte is the last node byte.
TEST(FstBuilder, MultiThresholds) {
  struct Case {
    size_t n;
    bool index;
    bool count_byte;
    uint8_t count_value;
  } cases[] = {{32, false, false, 0}, {33, true, false, 0}, {63, true, false, 0},
               {64, true, true, 64},  {255, true, true, 255}, {256, true, true, 1}};
  for (const auto& c : cases) {
    Items items;
    for (size_t b = 0; b < c.n; ++b) items.push_back({Bytes{static_cast<uint8_t>(b)}, b});
    const Bytes bytes = build(items);
    const Fst f = open(bytes);
    const uint64_t root = f.root();
    EXPECT_EQ(root, bytes.size() - 17) << c.n;
    const uint8_t state = bytes[root];
    EXPECT_EQ(state & 0xC0, 0) << c.n;  // Multi, not final
    EXPECT_EQ(state & 63, c.count_byte ? 0 : c.n) << c.n;
    uint64_t p = root - 1;
    if (c.count_byte) {
      EXPECT_EQ(bytes[p--], c.count_value) << c.n;
    }
    // Deltas 0 (the final leaf) and outputs below 256: one byte each.
    EXPECT_EQ(bytes[p], 0x11) << c.n;
    // Node size: outputs, deltas, inputs, index, pack byte, count, state.
    const size_t node_len = c.n * 3 + (c.index ? 256 : 0) + 1 + (c.count_byte ? 1 : 0) + 1;
    EXPECT_EQ(bytes.size(), 16 + node_len + 16) << c.n;
    auto node = f.node(root);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->ntrans(), c.n);
    for (size_t b = 0; b < c.n; ++b) EXPECT_EQ(get(f, Bytes{static_cast<uint8_t>(b)}), b) << c.n;
    if (c.n < 256) {
      EXPECT_EQ(get(f, Bytes{static_cast<uint8_t>(c.n)}), std::nullopt);
    }
  }
}

TEST(FstBuilder, RareInputByteIsStoredBeforeTheStateByte) {
  // Ranks: 'a' is rank 4 (code 5), 'G' rank 62 (code 63), 'W' rank 63 (none).
  struct Case {
    uint8_t input;
    Bytes node;
  } cases[] = {
      {'a', {0x05, 0x00, 0x11, 0x85}},
      {'G', {0x05, 0x00, 0x11, 0x80 | 63}},
      {'W', {0x05, 0x00, 0x11, 'W', 0x80}},
      {0x80, {0x05, 0x00, 0x11, 0x80, 0x80}},
      {0x00, {0x05, 0x00, 0x11, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    const Bytes bytes = build({{Bytes{c.input}, 5}});
    EXPECT_EQ(bytes, with_trailer(c.node, 1, 16 + c.node.size() - 1)) << int(c.input);
    EXPECT_EQ(get(open(bytes), Bytes{c.input}), 5u);
  }
}

TEST(FstBuilder, OutputsArePushedDown) {
  const Bytes bytes = build({{B("a"), 5}, {B("ab"), 3}});
  const Fst f = open(bytes);
  EXPECT_EQ(get(f, B("a")), 5u);
  EXPECT_EQ(get(f, B("ab")), 3u);
  auto root = f.node(f.root());
  ASSERT_TRUE(root);
  ASSERT_EQ(root->ntrans(), 1u);
  const Transition t = root->transition(0);
  EXPECT_EQ(t.out, 3u);
  auto after_a = f.node(t.target);
  ASSERT_TRUE(after_a);
  EXPECT_TRUE(after_a->is_final());
  EXPECT_EQ(after_a->final_output(), 2u);
}

TEST(FstBuilder, SharedSuffixIsWrittenOnce) {
  const Bytes bytes = build({{B("xa"), 0}, {B("ya"), 0}});
  const Fst f = open(bytes);
  auto root = f.node(f.root());
  ASSERT_TRUE(root);
  ASSERT_EQ(root->ntrans(), 2u);
  EXPECT_EQ(root->transition(0).target, root->transition(1).target);
  // One Single node for "a" (delta, pack, state), one root (2 deltas,
  // 2 inputs, pack, state).
  EXPECT_EQ(bytes.size(), 16u + 3 + 6 + 16);
}

TEST(FstBuilder, OrderErrors) {
  struct Case {
    std::vector<Bytes> keys;
    std::string text;
  } cases[] = {
      {{B("b"), B("a")},
       "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\ninserted in lexicographic order."},
      {{B("a"), B("a")}, "Error inserting duplicate key: a."},
      {{Bytes{0xFF, 0x00}, Bytes{0xFF, 0x00}}, "Error inserting duplicate key: [255, 0]."},
      {{B("ab"), B("a")},
       "Error inserting out-of-order key: a. (Previous key was ab.) Keys must be\ninserted in lexicographic order."},
      {{Bytes{0xFF}, B("")},
       "Error inserting out-of-order key: . (Previous key was [255].) Keys must be\ninserted in lexicographic order."},
  };
  for (const auto& c : cases) {
    VecWriter w;
    auto b = FstBuilder::create(w);
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->insert(c.keys[0], 0));
    auto r = b->insert(c.keys[1], 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    // The builder is unchanged by a refused key.
    ASSERT_TRUE(b->insert(Bytes{0xFF, 0xFF, 0xFF}, 9));
    ASSERT_TRUE(b->finish());
    const Fst f = open(w.bytes());
    EXPECT_EQ(f.len(), 2u);
    EXPECT_EQ(get(f, Bytes{0xFF, 0xFF, 0xFF}), 9u);
  }
}

TEST(FstBuilder, SinkErrorsArePassedOn) {
  struct Failing : ByteWriter {
    IoResult<void> write_all(std::span<const uint8_t>) override {
      return io_error(IoErrorKind::Other, "disk full");
    }
  } sink;
  auto b = FstBuilder::create(sink);
  ASSERT_TRUE(b);  // the header is buffered
  auto r = b->finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FstErrorKind::Io);
  EXPECT_EQ(r.error().to_string(), "disk full");
}

TEST(FstRegistry, LeastRecentlyUsedCells) {
  BuilderNode a{true, 1, {}}, b{true, 2, {}}, c{true, 3, {}};
  {
    // One bucket of one cell: B evicts A.
    Registry r(1, 1);
    auto la = r.find(a);
    ASSERT_EQ(la.outcome, Registry::Outcome::NotFound);
    r.fill(la.cell, 100);
    EXPECT_EQ(r.find(a).outcome, Registry::Outcome::Found);
    auto lb = r.find(b);
    ASSERT_EQ(lb.outcome, Registry::Outcome::NotFound);
    r.fill(lb.cell, 200);
    EXPECT_EQ(r.find(a).outcome, Registry::Outcome::NotFound);
  }
  {
    // One bucket of two cells: a hit moves to the front, a miss evicts the back.
    Registry r(1, 2);
    auto la = r.find(a);
    r.fill(la.cell, 100);
    auto lb = r.find(b);
    r.fill(lb.cell, 200);
    auto hit = r.find(a);  // a to the front, b to the back
    ASSERT_EQ(hit.outcome, Registry::Outcome::Found);
    EXPECT_EQ(hit.addr, 100u);
    auto lc = r.find(c);  // evicts b
    r.fill(lc.cell, 300);
    EXPECT_EQ(r.find(a).addr, 100u);
    EXPECT_EQ(r.find(c).addr, 300u);
    EXPECT_EQ(r.find(b).outcome, Registry::Outcome::NotFound);
  }
  EXPECT_EQ(Registry(0, 2).find(a).outcome, Registry::Outcome::Rejected);
}
