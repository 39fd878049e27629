// Fuzz target for the readers of stored bytes in this component: both VInt
// readers (and the 128-bit one) over any input, and ReadOnlyBitSet::open with
// every query it answers. Every input must give a value or an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/bit_set.h"
#include "sorvane/common/vint.h"

using namespace sorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> all(data, size);
  for (auto cur = all; !cur.empty();) {
    auto before = cur.size();
    if (!vint_read(cur)) break;
    if (cur.size() >= before) __builtin_trap();
  }
  for (auto cur = all; !cur.empty();) {
    if (!vint_read_u32(cur)) break;
  }
  for (auto cur = all; !cur.empty();) {
    if (!vint_read_u128(cur)) break;
  }
  auto set = ReadOnlyBitSet::open(OwnedBytes(std::vector<uint8_t>(data, data + size)));
  if (set) {
    uint32_t n = 0;
    for (auto it = set->iter(); auto x = it.next();) {
      if (!set->contains(*x)) __builtin_trap();
      ++n;
    }
    if (n != set->len()) __builtin_trap();
    set->contains(set->max_value());
    set->contains(UINT32_MAX);
    (void)ReadOnlyBitSet::intersect(*set, *set);
  }
  return 0;
}
