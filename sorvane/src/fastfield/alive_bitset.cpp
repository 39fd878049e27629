#include "sorvane/fastfield/alive_bitset.h"

#include <bit>

#include "common/panic.h"

namespace sorvane {

namespace {
size_t count_alive(const ReadOnlyBitSet& b) {
  size_t n = 0;
  for (size_t i = 0; i < b.num_words(); ++i) n += static_cast<size_t>(std::popcount(b.word(i)));
  return n;
}
}  // namespace

IoResult<AliveBitSet> AliveBitSet::open(OwnedBytes bytes) {
  auto b = ReadOnlyBitSet::open(std::move(bytes));
  if (!b) return std::unexpected(std::move(b).error());
  size_t n = count_alive(*b);
  return AliveBitSet(std::move(*b), n);
}

AliveBitSet AliveBitSet::from_bitset(const BitSet& set) {
  ReadOnlyBitSet b = ReadOnlyBitSet::from(set);
  size_t n = count_alive(b);
  return AliveBitSet(std::move(b), n);
}

void mark_deleted_batch(std::optional<std::span<const uint64_t>> doc_opstamps,
                        uint64_t delete_opstamp, BitSet& bitset, bool& changed,
                        std::span<const uint32_t> docs) {
  for (uint32_t d : docs) {
    if (doc_opstamps) {
      FX_ASSERT(d < doc_opstamps->size(), "doc {} has no opstamp", d);
      if ((*doc_opstamps)[d] >= delete_opstamp) continue;
    }
    bitset.remove(d);
    changed = true;
  }
}

}  // namespace sorvane
