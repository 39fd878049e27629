#pragma once
// SharedArenaHashMap<V>: an open-addressing table from byte-string keys to
// fixed-size values V (plain copyable records), whose entry records (u16 LE
// key length, key bytes, the value's bytes) live in an arena passed with
// every call. ArenaHashMap<V> is such a table with its own arena.
//
// Slots are {entry address, u32 MurmurHash2 of the key}; probing is linear
// from slot (h + 1) & mask. The table doubles (at least to 8 slots) before an
// insertion once half of it is used; stored hashes suffice to reinsert.
// Keys longer than 65535 bytes are cut to their first 65535 bytes, by `get`
// as by insertion, so every stored key is found again (two long keys sharing
// those bytes are one entry).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/panic.h"
#include "sorvane/common/io_error.h"
#include "sorvane/stacker/memory_arena.h"

namespace sorvane::stacker {

inline constexpr size_t kMaxKeyLen = 65535;
inline constexpr uint32_t kMurmurSeed = 0xC13F64AFu;

// MurmurHash2, 32-bit. Inline: the indexer hashes every token's key, a
// few bytes each, and the call cost as much as the hash.
inline uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed = kMurmurSeed) {
  constexpr uint32_t m = 0x5BD1E995u;
  uint32_t h = seed ^ static_cast<uint32_t>(key.size());
  size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    uint32_t k = static_cast<uint32_t>(key[i]) | static_cast<uint32_t>(key[i + 1]) << 8 |
                 static_cast<uint32_t>(key[i + 2]) << 16 | static_cast<uint32_t>(key[i + 3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  const size_t rest = key.size() - i;
  if (rest > 0) {
    uint32_t t = 0;
    for (size_t j = 0; j < rest; ++j) t |= static_cast<uint32_t>(key[i + j]) << (8 * j);
    h ^= t;
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

template <class V>
class SharedArenaHashMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  // Table size: the largest power of two <= n (n > 0, a panic otherwise).
  static SharedArenaHashMap with_capacity(uint32_t n) {
    FX_ASSERT(n > 0, "assertion failed: n > 0");
    return SharedArenaHashMap(std::bit_floor(n));
  }
  SharedArenaHashMap() : SharedArenaHashMap(4) {}

  std::optional<V> get(const MemoryArena& arena, std::span<const uint8_t> key) const {
    key = cut(key);
    const uint32_t h = murmurhash2(key);
    for (uint32_t i = h + 1;; ++i) {
      const Slot& s = table_[i & mask_];
      if (s.addr == kNullAddr) return std::nullopt;
      if (s.hash == h && key_matches(arena, s.addr, key))
        return arena.template read_pod<V>(value_addr(s.addr, key.size()));
    }
  }

  // Stores updater(current value, none for a new key). `updater` returns
  // IoResult<V>; its error, or the arena's, is returned with nothing stored.
  template <class F>
  IoResult<void> mutate_or_create(MemoryArena& arena, std::span<const uint8_t> key, F&& updater) {
    return mutate_or_create_as<V>(arena, key, std::forward<F>(updater));
  }

  // The same with records of another fixed-size type W: a table whose
  // entries hold records of several kinds (the segment writer's term map,
  // one recorder kind per field) stores each key with one kind only.
  template <class W, class F>
  IoResult<void> mutate_or_create_as(MemoryArena& arena, std::span<const uint8_t> key,
                                     F&& updater) {
    return mutate_or_create_hashed<W>(arena, key, hash(key), std::forward<F>(updater));
  }

  // The key's hash as the table uses it, and a hint that brings the key's
  // first slot into cache. The indexer hashes a run of tokens ahead of
  // recording them so that the cache misses of a large table overlap.
  static uint32_t hash(std::span<const uint8_t> key) { return murmurhash2(cut(key)); }
  void prefetch_slot(uint32_t h) const { __builtin_prefetch(&table_[(h + 1) & mask_]); }

  // The entry of the first slot on the probe path of `h` whose stored hash
  // is `h` (likely the key's, unchecked), prefetched from its start over
  // 2 + `key_and_record_len` bytes; kNullAddr without one. Reads only the
  // table, which should be cached by then (prefetch_slot).
  uint32_t prefetch_candidate_entry(const MemoryArena& arena, uint32_t h, size_t key_and_record_len) const {
    for (uint32_t i = h + 1;; ++i) {
      const Slot& s = table_[i & mask_];
      if (s.addr == kNullAddr) return kNullAddr;
      if (s.hash == h) {
        const uint8_t* p = arena.ptr(s.addr);
        __builtin_prefetch(p);
        __builtin_prefetch(p + 1 + key_and_record_len);  // the record may start the next line
        return s.addr;
      }
    }
  }
  // The address of the record of the entry at `addr` when that entry's key
  // is `key`, else kNullAddr; `addr` is an entry address of this map. Entry
  // records never move, so a caller may keep it while the map grows.
  uint32_t matching_record(const MemoryArena& arena, uint32_t addr, std::span<const uint8_t> key) const {
    key = cut(key);
    return key_matches(arena, addr, key) ? value_addr(addr, key.size()) : kNullAddr;
  }

  // mutate_or_create_as with `h` = hash(key) computed by the caller.
  template <class W, class F>
  IoResult<void> mutate_or_create_hashed(MemoryArena& arena, std::span<const uint8_t> key, uint32_t h,
                                         F&& updater) {
    static_assert(std::is_trivially_copyable_v<W>);
    if (2 * occupied_ >= table_.size()) resize();
    key = cut(key);
    for (uint32_t i = h + 1;; ++i) {
      Slot& s = table_[i & mask_];
      if (s.addr == kNullAddr) {
        IoResult<W> v = updater(std::optional<W>());
        if (!v) return std::unexpected(v.error());
        auto addr = arena.allocate(static_cast<uint32_t>(2 + key.size() + sizeof(W)));
        if (!addr) return std::unexpected(addr.error());
        arena.write_pod<uint16_t>(*addr, static_cast<uint16_t>(key.size()));
        arena.write(*addr + 2, key);
        arena.write_pod<W>(value_addr(*addr, key.size()), *v);
        // `s` is still valid: updaters never touch this map's table.
        s = Slot{*addr, h};
        ++occupied_;
        entries_.push_back(*addr);
        return {};
      }
      if (s.hash == h && key_matches(arena, s.addr, key)) {
        const uint32_t va = value_addr(s.addr, key.size());
        IoResult<W> v = updater(std::optional<W>(arena.template read_pod<W>(va)));
        if (!v) return std::unexpected(v.error());
        arena.write_pod<W>(va, *v);
        return {};
      }
    }
  }

  // Calls f(key, address of the entry's record) for every entry, in the
  // order the keys were first inserted: that is the arena's order, so the
  // entries are read front to back rather than the whole table scanned (a
  // segment's table has far more slots than terms).
  template <class F>
  void for_each_addr(const MemoryArena& arena, F&& f) const {
    for (const uint32_t addr : entries_) {
      const uint16_t len = arena.template read_pod<uint16_t>(addr);
      f(arena.read(addr + 2, len), value_addr(addr, len));
    }
  }

  // Calls f(key, value) for every entry, in table order.
  template <class F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const Slot& s : table_) {
      if (s.addr == kNullAddr) continue;
      const uint16_t len = arena.template read_pod<uint16_t>(s.addr);
      f(arena.read(s.addr + 2, len), arena.template read_pod<V>(value_addr(s.addr, len)));
    }
  }

  size_t len() const { return occupied_; }
  bool is_empty() const { return occupied_ == 0; }
  size_t table_size() const { return table_.size(); }
  uint64_t mem_usage() const { return uint64_t{table_.size()} * sizeof(Slot); }

 private:
  struct Slot {
    uint32_t addr = kNullAddr;
    uint32_t hash = 0;
  };
  static_assert(sizeof(Slot) == 8);

  explicit SharedArenaHashMap(size_t size) : table_(size), mask_(static_cast<uint32_t>(size - 1)) {}

  static std::span<const uint8_t> cut(std::span<const uint8_t> key) {
    return key.size() > kMaxKeyLen ? key.first(kMaxKeyLen) : key;
  }
  static uint32_t value_addr(uint32_t addr, size_t key_len) {
    return addr + 2 + static_cast<uint32_t>(key_len);
  }
  // Compared eight bytes at a time: terms are short, and a libc memcmp call
  // per token showed in indexing profiles.
  static bool key_matches(const MemoryArena& arena, uint32_t addr, std::span<const uint8_t> key) {
    if (arena.template read_pod<uint16_t>(addr) != key.size()) return false;
    const uint8_t* a = arena.ptr(addr + 2);
    const uint8_t* b = key.data();
    size_t n = key.size();
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
      if (*a != *b) return false;
    return true;
  }
  void resize() {
    const size_t new_size = std::max<size_t>(2 * table_.size(), 8);
    std::vector<Slot> fresh(new_size);
    const uint32_t new_mask = static_cast<uint32_t>(new_size - 1);
    for (const Slot& s : table_) {
      if (s.addr == kNullAddr) continue;
      for (uint32_t i = s.hash + 1;; ++i) {
        if (fresh[i & new_mask].addr == kNullAddr) {
          fresh[i & new_mask] = s;
          break;
        }
      }
    }
    table_ = std::move(fresh);
    mask_ = new_mask;
  }

  std::vector<Slot> table_;
  uint32_t mask_;
  size_t occupied_ = 0;
  // Entry addresses in insertion order. Not in mem_usage(): the table's
  // size is what the memory budget was defined on, and these 4 bytes are
  // small against the arena record of each entry.
  std::vector<uint32_t> entries_;
};

// A table with its own arena for the entry records.
template <class V>
class ArenaHashMap {
 public:
  static ArenaHashMap with_capacity(uint32_t n) {
    return ArenaHashMap(SharedArenaHashMap<V>::with_capacity(n));
  }
  ArenaHashMap() = default;

  std::optional<V> get(std::span<const uint8_t> key) const { return map_.get(arena_, key); }
  template <class F>
  IoResult<void> mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create(arena_, key, std::forward<F>(updater));
  }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t table_size() const { return map_.table_size(); }
  const MemoryArena& arena() const { return arena_; }
  // The table's slots and the arena's pages.
  uint64_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }

 private:
  explicit ArenaHashMap(SharedArenaHashMap<V> m) : map_(std::move(m)) {}
  SharedArenaHashMap<V> map_;
  MemoryArena arena_;
};

}  // namespace sorvane::stacker
