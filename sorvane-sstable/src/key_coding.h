#pragma once
// Key coding of a block's key section: each key against the previous key of
// the block, as (keep, add) and the added suffix. One header byte holds both
// when each is at most 15; otherwise 0x01 and two LEB128 numbers.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/sstable/varint.h"

namespace sorvane::sstable::detail {

inline void append_key(std::vector<uint8_t>& out, size_t keep, std::span<const uint8_t> suffix) {
  const size_t add = suffix.size();
  if (keep <= 15 && add <= 15) {
    out.push_back(static_cast<uint8_t>(add << 4 | keep));
  } else {
    out.push_back(0x01);
    leb128_append(keep, out);
    leb128_append(add, out);
  }
  out.insert(out.end(), suffix.begin(), suffix.end());
}

// Decodes the next key into `key` (which holds the previous key of the
// block) and advances `keys`; false when the bytes do not form a key.
inline bool next_key(std::span<const uint8_t>& keys, std::vector<uint8_t>& key) {
  if (keys.empty()) return false;
  const uint8_t h = keys[0];
  keys = keys.subspan(1);
  uint64_t keep, add;
  if (h == 0x01) {
    const auto k = leb128_read(keys);
    if (!k) return false;
    const auto a = leb128_read(keys);
    if (!a) return false;
    keep = *k;
    add = *a;
  } else {
    keep = h & 15;
    add = h >> 4;
  }
  if (keep > key.size() || add > keys.size()) return false;
  key.resize(keep);
  key.insert(key.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(add));
  keys = keys.subspan(add);
  return true;
}

}  // namespace sorvane::sstable::detail
