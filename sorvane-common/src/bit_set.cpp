#include "sorvane/common/bit_set.h"

#include <bit>

#include "common/panic.h"

namespace sorvane {

BitSet BitSet::with_max_value(uint32_t max_value) {
  BitSet s;
  s.max_value_ = max_value;
  s.words_.assign((static_cast<size_t>(max_value) + 63) / 64, 0);
  return s;
}

BitSet BitSet::with_max_value_and_full(uint32_t max_value) {
  BitSet s = with_max_value(max_value);
  for (auto& w : s.words_) w = ~uint64_t{0};
  if (max_value % 64 != 0) s.words_.back() = (uint64_t{1} << (max_value % 64)) - 1;
  s.len_ = max_value;
  return s;
}

void BitSet::insert(uint32_t x) {
  FX_ASSERT(x < max_value_, "{} is not below max_value {}", x, max_value_);
  uint64_t& w = words_[x / 64];
  uint64_t bit = uint64_t{1} << (x % 64);
  if (!(w & bit)) ++len_;
  w |= bit;
}

void BitSet::remove(uint32_t x) {
  FX_ASSERT(x < max_value_, "{} is not below max_value {}", x, max_value_);
  uint64_t& w = words_[x / 64];
  uint64_t bit = uint64_t{1} << (x % 64);
  if (w & bit) --len_;
  w &= ~bit;
}

bool BitSet::contains(uint32_t x) const {
  FX_ASSERT(x < max_value_, "{} is not below max_value {}", x, max_value_);
  return (words_[x / 64] >> (x % 64)) & 1u;
}

void BitSet::append_to(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + 4 + 8 * words_.size());
  append_u32_le(out, max_value_);
  for (uint64_t w : words_) append_u64_le(out, w);
}

IoResult<void> BitSet::serialize(ByteWriter& out) const {
  std::vector<uint8_t> bytes;
  append_to(bytes);
  if (auto r = out.write_all(bytes); !r) return r;
  return out.flush();
}

IoResult<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return io_error(IoErrorKind::InvalidData, "Corrupted data. The bitset is shorter than 4 bytes");
  }
  if ((bytes.len() - 4) % 8 != 0) {
    return io_error(IoErrorKind::InvalidData,
                    "Corrupted data. The bitset's word area is not a multiple of 8 bytes");
  }
  uint32_t max_value = bytes.read_u32();
  return ReadOnlyBitSet(std::move(bytes), max_value);
}

ReadOnlyBitSet ReadOnlyBitSet::from(const BitSet& set) {
  std::vector<uint8_t> bytes;
  set.append_to(bytes);
  OwnedBytes all(std::move(bytes));
  return ReadOnlyBitSet(all.slice_from(4), set.max_value());
}

uint32_t ReadOnlyBitSet::len() const {
  uint64_t n = 0;
  for (size_t i = 0; i < num_words(); ++i) n += static_cast<uint64_t>(std::popcount(word(i)));
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> ReadOnlyBitSet::Iter::next() {
  if (!loaded_) {
    if (word_index_ >= set_->num_words()) return std::nullopt;
    current_ = set_->word(word_index_);
    loaded_ = true;
  }
  while (current_ == 0) {
    if (++word_index_ >= set_->num_words()) return std::nullopt;
    current_ = set_->word(word_index_);
  }
  auto bit = static_cast<uint32_t>(std::countr_zero(current_));
  current_ &= current_ - 1;
  return static_cast<uint32_t>(word_index_ * 64 + bit);
}

ReadOnlyBitSet ReadOnlyBitSet::intersect(const ReadOnlyBitSet& a, const ReadOnlyBitSet& b) {
  FX_ASSERT(a.max_value_ == b.max_value_ && a.words_.len() == b.words_.len(),
            "intersecting bit sets of different shapes");
  std::vector<uint8_t> out;
  out.reserve(a.words_.len());
  for (size_t i = 0; i < a.num_words(); ++i) append_u64_le(out, a.word(i) & b.word(i));
  return ReadOnlyBitSet(OwnedBytes(std::move(out)), a.max_value_);
}

}  // namespace sorvane
