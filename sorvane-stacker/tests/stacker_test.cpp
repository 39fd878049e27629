#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

#include "sorvane/stacker/arena_hashmap.h"
#include "sorvane/stacker/block_list.h"
#include "sorvane/stacker/memory_arena.h"

namespace sorvane::stacker {
namespace {

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string key(uint32_t i) {
  std::string k = "k";
  k += std::to_string(i);
  return k;
}

auto set_to(uint32_t v) {
  return [v](std::optional<uint32_t>) -> IoResult<uint32_t> { return v; };
}

TEST(MemoryArena, AllocationEndingAtPageEndStaysInPage) {
  MemoryArena arena;
  EXPECT_EQ(*arena.allocate(kPageSize - 10), 0u);
  EXPECT_EQ(*arena.allocate(10), kPageSize - 10);  // ends exactly at 1,048,576
  EXPECT_EQ(arena.num_pages(), 1u);
  EXPECT_EQ(*arena.allocate(1), 1u << 20);  // one byte more opens page 1
  EXPECT_EQ(arena.num_pages(), 2u);
  EXPECT_EQ(arena.mem_usage(), 2u * kPageSize);

  MemoryArena b;
  ASSERT_TRUE(b.allocate(kPageSize - 10));
  EXPECT_EQ(*b.allocate(11), 1u << 20);  // the old page's tail is abandoned
}

// A dropped arena's first page serves a later arena, zeroed again over all
// it had written.
TEST(MemoryArena, AReusedFirstPageIsZeroed) {
  const uint8_t* first = nullptr;
  {
    MemoryArena a;
    const uint32_t at = a.allocate(300000).value();
    std::memset(a.ptr(at), 0xAB, 300000);
    first = a.ptr(0);
  }
  MemoryArena b;
  const uint32_t at = b.allocate(kPageSize).value();
  EXPECT_EQ(b.ptr(at), first);
  const uint8_t* p = b.ptr(at);
  EXPECT_TRUE(std::all_of(p, p + kPageSize, [](uint8_t c) { return c == 0; }));
}

TEST(MemoryArena, PageLimitIsAnErrorValue) {
  MemoryArena arena(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(arena.allocate(kPageSize));
  ASSERT_EQ(arena.num_pages(), 3u);
  auto r = arena.allocate(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "assertion failed: page_id < 4096");
  EXPECT_EQ(arena.num_pages(), 3u);
}

TEST(ArenaHashMap, CapacityIsLargestPowerOfTwoBelow) {
  for (auto [n, size] : std::vector<std::pair<uint32_t, size_t>>{{1000, 512}, {1024, 1024}, {1, 1}, {5, 4}})
    EXPECT_EQ(ArenaHashMap<uint32_t>::with_capacity(n).table_size(), size) << n;
  EXPECT_EQ(ArenaHashMap<uint32_t>().table_size(), 4u);
}

TEST(ArenaHashMap, ResizesBeforeThirdAndFifthInsert) {
  ArenaHashMap<uint32_t> m;
  std::vector<size_t> sizes_before;
  for (uint32_t i = 0; i < 6; ++i) {
    sizes_before.push_back(m.table_size());
    ASSERT_TRUE(m.mutate_or_create(bytes(key(i)), set_to(i)));
  }
  EXPECT_EQ(sizes_before, (std::vector<size_t>{4, 4, 4, 8, 8, 16}));
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(m.get(bytes(key(i))), i);
  EXPECT_EQ(m.get(bytes("k6")), std::nullopt);
  EXPECT_EQ(m.mem_usage(), 16u * 8 + kPageSize);
}

TEST(ArenaHashMap, UpdaterSeesStoredValueAndErrorsStoreNothing) {
  ArenaHashMap<uint32_t> m;
  auto inc = [](std::optional<uint32_t> v) -> IoResult<uint32_t> { return v.value_or(100) + 1; };
  ASSERT_TRUE(m.mutate_or_create(bytes(""), inc));
  ASSERT_TRUE(m.mutate_or_create(bytes(""), inc));
  EXPECT_EQ(m.get(bytes("")), 102u);
  auto fail = [](std::optional<uint32_t>) -> IoResult<uint32_t> {
    return io_error(IoErrorKind::Other, "no");
  };
  EXPECT_FALSE(m.mutate_or_create(bytes("x"), fail));
  EXPECT_EQ(m.get(bytes("x")), std::nullopt);
  EXPECT_EQ(m.len(), 1u);
}

TEST(ArenaHashMap, LongKeysAreCutOnInsertAndLookup) {
  ArenaHashMap<uint32_t> m;
  std::string a(70000, 'a');
  std::string b = a.substr(0, 65535) + std::string(10, 'b');
  ASSERT_TRUE(m.mutate_or_create(bytes(a), set_to(1)));
  EXPECT_EQ(m.get(bytes(a)), 1u);
  EXPECT_EQ(m.get(bytes(b)), 1u);  // shares the first 65535 bytes: the same entry
  ASSERT_TRUE(m.mutate_or_create(bytes(b), set_to(2)));
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m.get(bytes(a)), 2u);
  size_t seen = 0;
  m.for_each([&](std::span<const uint8_t> k, uint32_t) {
    EXPECT_EQ(k.size(), 65535u);
    ++seen;
  });
  EXPECT_EQ(seen, 1u);
}

// Entries come back once each, in the order their keys were first stored,
// across the table's growth; updates do not move them.
TEST(SharedArenaHashMap, EntriesComeBackInInsertionOrder) {
  MemoryArena arena;
  auto m = SharedArenaHashMap<uint32_t>::with_capacity(4);
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string((i * 37) % 100));
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_TRUE(m.mutate_or_create(arena, bytes(keys[i]), set_to(static_cast<uint32_t>(i))));
  ASSERT_TRUE(m.mutate_or_create(arena, bytes(keys[0]), set_to(500)));
  std::vector<std::string> seen;
  std::vector<uint32_t> values;
  m.for_each_addr(arena, [&](std::span<const uint8_t> k, uint32_t addr) {
    seen.emplace_back(k.begin(), k.end());
    values.push_back(arena.read_pod<uint32_t>(addr));
  });
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(values.front(), 500u);
  EXPECT_EQ(values.back(), 99u);
}

TEST(Murmurhash2, PublishedValues) {
  // Values of an independent implementation of the published algorithm:
  // tails of 0, 1 and 3 bytes, and a whole word.
  EXPECT_EQ(murmurhash2(bytes("")), 0xD883A4E0u);
  EXPECT_EQ(murmurhash2(bytes("a")), 0x1B292F1Du);
  EXPECT_EQ(murmurhash2(bytes("hello world")), 0x6C171617u);
  EXPECT_EQ(murmurhash2(bytes("abcd"), 0), 0x26873021u);
}

TEST(ArenaBlockList, NinthByteOpensSecondBlockLinkedFromFirst) {
  MemoryArena arena;
  ArenaBlockList l;
  std::vector<uint8_t> out;
  l.read_to_end(arena, out);
  EXPECT_TRUE(out.empty());
  const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(l.extend_from_slice(arena, std::span(data).first(8)));
  EXPECT_EQ(l.head, 0u);
  EXPECT_EQ(l.num_blocks, 3u);
  EXPECT_EQ(l.remaining_cap, 0u);
  ASSERT_TRUE(l.extend_from_slice(arena, std::span(data).subspan(8)));
  EXPECT_EQ(l.num_blocks, 4u);
  EXPECT_EQ(l.tail, 12u + 1);                      // block 4 starts after 8 + 4 bytes
  EXPECT_EQ(arena.read_pod<uint32_t>(8), 12u);     // block 3's link
  EXPECT_EQ(l.remaining_cap, 15u);
  l.read_to_end(arena, out);
  EXPECT_EQ(out, data);
}

TEST(ArenaBlockList, LongListsAcrossPagesReadBack) {
  MemoryArena arena;
  std::vector<ArenaBlockList> lists(3);
  std::vector<std::vector<uint8_t>> expected(3);
  uint32_t x = 1;
  for (int round = 0; round < 3000; ++round) {
    for (size_t i = 0; i < lists.size(); ++i) {
      std::vector<uint8_t> chunk((round * 7 + i * 13) % 300);
      for (auto& c : chunk) c = static_cast<uint8_t>(x = x * 1103515245u + 12345u);
      ASSERT_TRUE(lists[i].extend_from_slice(arena, chunk));
      expected[i].insert(expected[i].end(), chunk.begin(), chunk.end());
    }
  }
  EXPECT_GT(arena.num_pages(), 1u);
  for (size_t i = 0; i < lists.size(); ++i) {
    std::vector<uint8_t> out;
    lists[i].read_to_end(arena, out);
    EXPECT_EQ(out, expected[i]) << i;
  }
}

}  // namespace
}  // namespace sorvane::stacker
