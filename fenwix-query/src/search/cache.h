// The process-wide cache of what searches load from data files (loaded
// indexes, decoded rows). Committed data files never change, so an entry is
// keyed by what it was loaded from (its kind, the file's full location and
// size) and never goes stale; table state is never cached. Least recently
// used entries leave first once the byte cap is passed. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fenwix::query::search {

struct CacheKey {
  std::string text;
  static CacheKey make(std::string_view kind, std::string_view location, std::uint64_t size);
};

// The entry under `key`, or null.
std::shared_ptr<const void> cache_get(const CacheKey& key);
// Stores `value` costing `bytes` (an entry larger than the whole cap is not
// kept).
void cache_put(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t bytes);

// Stores `value` costing `bytes` only when it fits beside what is cached
// without pushing anything out (replacing an entry under `key` frees that
// entry's bytes first). Answers whether it was stored.
bool cache_put_within(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t bytes);
// Bytes the cache can take before it evicts (0 when full).
std::uint64_t cache_room();

template <class T>
std::shared_ptr<const T> cache_get_as(const CacheKey& key) {
  return std::static_pointer_cast<const T>(cache_get(key));
}

}  // namespace fenwix::query::search
