#include "sorvane/stacker/arena_hashmap.h"

namespace sorvane::stacker {

uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed) {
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

}  // namespace sorvane::stacker
