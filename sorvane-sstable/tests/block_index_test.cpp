// The block index: version-3 groups at their edges, the empty form, a
// hand-built version-2 index, and corrupt stores.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sorvane/sstable/block_index.h"
#include "sorvane/sstable/sstable.h"
#include "sorvane/sstable/varint.h"

using namespace sorvane;
using namespace sorvane::sstable;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

Bytes key_of(size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06zu", i * 10);
  return B(buf);
}

// `n` contiguous blocks; sizes and key counts vary unless `uniform`.
std::vector<BlockMeta> blocks(size_t n, bool uniform, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<BlockMeta> out;
  uint64_t pos = 0, ord = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = uniform ? 4100 : 200 + rng() % 9000;
    const uint64_t keys = uniform ? 250 : 1 + rng() % 500;
    out.push_back({key_of(i), {pos, pos + len, ord}});
    pos += len;
    ord += keys;
  }
  return out;
}

SSTableIndex load_v3(const std::vector<BlockMeta>& b, Bytes* section_out = nullptr) {
  Bytes section;
  EXPECT_TRUE(write_index_v3(b, section));
  if (section_out) *section_out = section;
  const uint64_t area = b.empty() ? 4 : b.back().block_addr.end + 4;
  auto idx = SSTableIndex::load(3, OwnedBytes(section), area);
  EXPECT_TRUE(idx);
  return std::move(*idx);
}

}  // namespace

TEST(BlockIndex, GroupsAtTheirEdges) {
  for (const size_t n : {2u, 3u, 127u, 128u, 129u, 255u, 256u, 257u, 300u}) {
    for (const bool uniform : {false, true}) {
      const auto b = blocks(n, uniform, n);
      const SSTableIndex idx = load_v3(b);
      for (size_t i = 0; i < n; ++i) {
        auto a = idx.get_block(i);
        ASSERT_TRUE(a && *a) << n << " " << i;
        ASSERT_EQ(**a, b[i].block_addr) << n << " " << i;
        ASSERT_EQ(**idx.locate_with_key(b[i].last_key_or_greater), i);
        // A key just below a block's last key lands in that block.
        Bytes below = b[i].last_key_or_greater;
        below.back() -= 1;
        ASSERT_EQ(**idx.locate_with_key(below), i);
        ASSERT_EQ(*idx.locate_with_ord(b[i].block_addr.first_ordinal), i) << n << " " << i;
        if (b[i].block_addr.first_ordinal > 0 && i > 0) {
          ASSERT_EQ(*idx.locate_with_ord(b[i].block_addr.first_ordinal - 1), i - 1) << n << " " << i;
        }
      }
      EXPECT_FALSE(*idx.get_block(n));
      EXPECT_FALSE(*idx.locate_with_key(B("z")));
      EXPECT_EQ(*idx.locate_with_ord(~uint64_t{0} / 2), n - 1);
    }
  }
}

TEST(BlockIndex, UniformBlocksHaveUnitResiduals) {
  Bytes section;
  const auto b = blocks(128, true, 1);
  load_v3(b, &section);
  // Layout: FST, u64 M, one 36-byte record, data, u64 FST length.
  const size_t n = section.size();
  uint64_t fst_len = 0;
  for (int i = 7; i >= 0; --i) fst_len = fst_len << 8 | section[n - 8 + i];
  const uint8_t* store = section.data() + fst_len;
  ASSERT_EQ(store[0], 36);
  const uint8_t* meta = store + 8;
  EXPECT_EQ(meta[24] | meta[25] << 8, 4100);  // start slope
  EXPECT_EQ(meta[28] | meta[29] << 8, 250);   // ordinal slope
  EXPECT_EQ(meta[32], 1);                     // ordinal width
  EXPECT_EQ(meta[33], 1);                     // start width
  EXPECT_EQ(meta[34] | meta[35] << 8, 127);   // block_len
  // 127 pairs plus the end residual, every field 1: 255 bits of ones.
  const uint8_t* data = meta + 36;
  const size_t data_len = section.size() - 8 - fst_len - 8 - 36;
  ASSERT_EQ(data_len, 32u);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(data[i], 0xFF) << i;
  EXPECT_EQ(data[31], 0x7F);
}

TEST(BlockIndex, FewerThanTwoBlocksIsTheEmptyForm) {
  for (const size_t n : {0u, 1u}) {
    Bytes section;
    ASSERT_TRUE(write_index_v3(blocks(n, false, 3), section));
    EXPECT_EQ(section, Bytes(8, 0));
    auto idx = SSTableIndex::load(3, OwnedBytes(section), 777);
    ASSERT_TRUE(idx);
    EXPECT_TRUE(idx->is_v3_empty());
    EXPECT_EQ(**idx->locate_with_key(B("anything")), 0u);
    EXPECT_EQ(**idx->get_block(5), (BlockAddr{0, 777, 0}));
    EXPECT_EQ(*idx->locate_with_ord(99), 0u);
  }
}

TEST(BlockIndex, CorruptStoresAreRefused) {
  Bytes section;
  const auto b = blocks(200, false, 9);
  load_v3(b, &section);
  const size_t n = section.size();
  uint64_t fst_len = 0;
  for (int i = 7; i >= 0; --i) fst_len = fst_len << 8 | section[n - 8 + i];
  const uint64_t area = b.back().block_addr.end + 4;
  auto load = [&](const Bytes& s, uint64_t area_len) { return SSTableIndex::load(3, OwnedBytes(s), area_len); };
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"store offset past the section", n - 8, 0xFF},
      {"metadata length past the store", fst_len + 5, 0xFF},
      {"fst length cutting the FST", n - 8, static_cast<uint8_t>(fst_len - 1)},
  };
  for (const auto& c : cases) {
    Bytes s = section;
    s[c.at] = c.value;
    EXPECT_FALSE(load(s, area)) << c.name;
  }
  // Widths above 56 and addresses past the block area: errors on lookup.
  const size_t meta = fst_len + 8;
  Bytes wide = section;
  wide[meta + 33] = 57;
  auto w = load(wide, area);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->get_block(3));
  EXPECT_FALSE(w->locate_with_ord(b[5].block_addr.first_ordinal + 1));
  auto small = load(section, area - 100);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->get_block(0));
  EXPECT_FALSE(small->get_block(199));
  // Every truncation and byte flip: errors or values, never a crash.
  std::mt19937 rng(1);
  for (size_t len = 0; len < n; ++len) {
    Bytes s(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(len));
    if (auto idx = load(s, area)) {
      (void)idx->get_block(rng() % 220);
      (void)idx->locate_with_ord(rng() % 100000);
      (void)idx->locate_with_key(key_of(rng() % 220));
    }
    s = section;
    s[len] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (auto idx = load(s, area)) {
      for (int q = 0; q < 4; ++q) {
        (void)idx->get_block(rng() % 220);
        (void)idx->locate_with_ord(rng() % 100000);
      }
    }
  }
}

// A version-2 table by hand: two raw data blocks of the void kind, then an
// index block whose values are the two block addresses.
TEST(BlockIndex, VersionTwoFixture) {
  auto put_le = [](Bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  Bytes t;
  // Block 0: "apple", "apricot"; block 1: "banana".
  const Bytes k0 = {0x50, 'a', 'p', 'p', 'l', 'e', 0x52, 'r', 'i', 'c', 'o', 't'};
  const Bytes k1 = {0x60, 'b', 'a', 'n', 'a', 'n', 'a'};
  put_le(t, k0.size() + 1, 4);
  t.push_back(0);
  t.insert(t.end(), k0.begin(), k0.end());
  const uint64_t end0 = t.size();
  put_le(t, k1.size() + 1, 4);
  t.push_back(0);
  t.insert(t.end(), k1.begin(), k1.end());
  const uint64_t end1 = t.size();
  put_le(t, 0, 4);
  const uint64_t index_offset = t.size();
  // Index block: values n=2, start 0, (end0 - 0, 0), (end1 - end0, 2); keys
  // "apricot" and "banana".
  Bytes payload;
  leb128_append(2, payload);
  leb128_append(0, payload);
  leb128_append(end0, payload);
  leb128_append(0, payload);
  leb128_append(end1 - end0, payload);
  leb128_append(2, payload);
  const Bytes keys = {0x70, 'a', 'p', 'r', 'i', 'c', 'o', 't', 0x60, 'b', 'a', 'n', 'a', 'n', 'a'};
  payload.insert(payload.end(), keys.begin(), keys.end());
  put_le(t, payload.size() + 1, 4);
  t.push_back(0);
  t.insert(t.end(), payload.begin(), payload.end());
  put_le(t, index_offset, 8);
  put_le(t, 3, 8);
  put_le(t, 2, 4);

  auto d = VoidDictionary::open(FileSlice(t));
  ASSERT_TRUE(d) << d.error().message;
  const SSTableIndex& idx = d->index();
  ASSERT_TRUE(idx.is_v2());
  EXPECT_EQ(**idx.get_block(0), (BlockAddr{0, end0, 0}));
  EXPECT_EQ(**idx.get_block(1), (BlockAddr{end0, end1, 2}));
  EXPECT_FALSE(*idx.get_block(2));
  EXPECT_EQ(**idx.locate_with_key(B("apricot")), 0u);
  EXPECT_EQ(**idx.locate_with_key(B("apricots")), 1u);
  EXPECT_FALSE(*idx.locate_with_key(B("cherry")));
  EXPECT_EQ(*idx.locate_with_ord(1), 0u);
  EXPECT_EQ(*idx.locate_with_ord(2), 1u);
  std::vector<std::string> got;
  std::vector<uint64_t> ords;
  auto s = d->range(Bound::excluded(B("apple")), {});
  ASSERT_TRUE(s);
  while (s->advance()) {
    got.emplace_back(s->key().begin(), s->key().end());
    ords.push_back(s->term_ord());
  }
  EXPECT_FALSE(s->error());
  EXPECT_EQ(got, (std::vector<std::string>{"apricot", "banana"}));
  EXPECT_EQ(ords, (std::vector<uint64_t>{1, 2}));
  // An index block with more keys than values is corrupt.
  Bytes bad = t;
  bad[index_offset + 5] = 1;  // n = 1
  EXPECT_EQ(VoidDictionary::open(FileSlice(bad)).error().message, "SSTable corruption");
}
