#include "cache.h"

#include "common/byte_count.h"

#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "fenwix/query/search/search.h"

namespace fenwix::query::search {
namespace {

constexpr std::uint64_t kDefaultCapacity = std::uint64_t{2} << 30;

std::uint64_t capacity_from_env() {
  const char* v = std::getenv("FENWIX_SEARCH_CACHE_BYTES");
  return (v ? common::parse_byte_count(v) : std::nullopt).value_or(kDefaultCapacity);
}

struct Cache {
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    std::uint64_t bytes;
  };
  std::mutex mu;
  std::list<Entry> lru;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> map;
  std::uint64_t bytes = 0;
  std::uint64_t capacity = capacity_from_env();

  // Puts the entry first, in place of any under the same key (the caller
  // holds mu and evicts as it needs).
  void insert(const std::string& key, std::shared_ptr<const void> value, std::uint64_t n) {
    if (auto it = map.find(key); it != map.end()) {
      bytes -= it->second->bytes;
      lru.erase(it->second);
      map.erase(it);
    }
    lru.push_front({key, std::move(value), n});
    map[key] = lru.begin();
    bytes += n;
  }

  void evict_to(std::uint64_t cap) {
    while (bytes > cap && !lru.empty()) {
      bytes -= lru.back().bytes;
      map.erase(lru.back().key);
      lru.pop_back();
    }
  }
};

Cache& cache() {
  static Cache* c = new Cache;  // lives to the end of the process
  return *c;
}

}  // namespace

CacheKey CacheKey::make(std::string_view kind, std::string_view location, std::uint64_t size) {
  return CacheKey{fmt::format("{}\n{}\n{}", kind, size, location)};
}

std::shared_ptr<const void> cache_get(const CacheKey& key) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  auto it = c.map.find(key.text);
  if (it == c.map.end()) return nullptr;
  c.lru.splice(c.lru.begin(), c.lru, it->second);
  return it->second->value;
}

void cache_put(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t bytes) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (bytes > c.capacity) return;
  c.insert(key.text, std::move(value), bytes);
  c.evict_to(c.capacity);
}

bool cache_put_within(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t bytes) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  auto it = c.map.find(key.text);
  const std::uint64_t freed = it != c.map.end() ? it->second->bytes : 0;
  if (bytes > c.capacity || c.bytes - freed > c.capacity - bytes) return false;
  c.insert(key.text, std::move(value), bytes);
  return true;
}

std::uint64_t cache_room() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.bytes >= c.capacity ? 0 : c.capacity - c.bytes;
}

std::uint64_t search_cache_capacity() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.capacity;
}

void set_search_cache_capacity(std::uint64_t bytes) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.capacity = bytes;
  c.evict_to(bytes);
}

std::uint64_t search_cache_bytes() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.bytes;
}

void clear_search_cache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.evict_to(0);
}

}  // namespace fenwix::query::search
