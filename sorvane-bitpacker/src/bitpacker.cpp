// Bit packing, the unpacker's tail read and range filter, and the invariant
// divider.
#include "sorvane/bitpacker/bitpacker.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <utility>
#include <limits>

#include "common/panic.h"

namespace sorvane::bitpacker {

IoResult<void> BitPacker::write(uint64_t value, uint8_t num_bits, ByteWriter& out) {
  if (mini_buffer_written_ + num_bits > 64) {
    mini_buffer_ |= value << mini_buffer_written_;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(mini_buffer_ >> (8 * i));
    auto r = out.write_all(bytes);
    if (!r) return r;
    // mini_buffer_written_ is at least 1 here (num_bits <= 64), so the shift
    // stays below 64.
    mini_buffer_ = value >> (64 - mini_buffer_written_);
    mini_buffer_written_ = mini_buffer_written_ + num_bits - 64;
    return {};
  }
  if (num_bits == 0) return {};
  mini_buffer_ |= value << mini_buffer_written_;
  mini_buffer_written_ += num_bits;
  if (mini_buffer_written_ == 64) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(mini_buffer_ >> (8 * i));
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
    return out.write_all(bytes);
  }
  return {};
}

IoResult<void> BitPacker::flush(ByteWriter& out) {
  if (mini_buffer_written_ == 0) return {};
  const size_t n = (mini_buffer_written_ + 7) / 8;
  uint8_t bytes[8];
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(mini_buffer_ >> (8 * i));
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
  return out.write_all(std::span<const uint8_t>(bytes, n));
}

BitUnpacker::BitUnpacker(uint8_t num_bits) {
  FX_ASSERT(is_valid_num_bits(num_bits), "bit width at most 56 or exactly 64 (got {})", num_bits);
  num_bits_ = num_bits;
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

uint64_t BitUnpacker::get_slow_path(uint64_t addr, uint32_t shift,
                                    std::span<const uint8_t> data) const {
  if (num_bits_ == 0 || addr >= data.size()) return 0;
  uint8_t buf[8] = {};
  std::memcpy(buf, data.data() + addr, data.size() - addr);
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | buf[i];
  return (word >> shift) & mask_;
}

namespace {

inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// 32 values of width W from W little-endian 32-bit words: every value lies
// in one word or straddles two, both inside the group.
template <uint32_t W>
void unpack32_w(const uint8_t* in, uint32_t* out) {
  if constexpr (W == 0) {
    for (int i = 0; i < 32; ++i) out[i] = 0;
  } else {
    constexpr uint32_t mask = W == 32 ? ~uint32_t{0} : (uint32_t{1} << W) - 1;
#pragma GCC unroll 32
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t bit = i * W;
      const uint32_t wi = bit / 32;
      const uint32_t off = bit % 32;
      uint32_t v = load32(in + 4 * wi) >> off;
      if (off + W > 32) v |= load32(in + 4 * (wi + 1)) << (32 - off);
      out[i] = v & mask;
    }
  }
}

using Unpack32Fn = void (*)(const uint8_t*, uint32_t*);

template <uint32_t... Ws>
constexpr std::array<Unpack32Fn, sizeof...(Ws)> make_table(std::integer_sequence<uint32_t, Ws...>) {
  return {&unpack32_w<Ws>...};
}

constexpr auto kUnpack32 = make_table(std::make_integer_sequence<uint32_t, 33>{});

// Keeps, of 32 decoded values, the positions whose value lies in
// [lo, lo + span], written at dst[w..]; returns the new fill mark. The
// AVX-512 form compresses 16 lanes at a time and equals the scalar loop.
size_t keep_group_scalar(const uint32_t* vals, uint32_t first_pos, uint32_t lo, uint32_t span,
                         uint32_t* dst, size_t w) {
  for (uint32_t k = 0; k < 32; ++k) {
    dst[w] = first_pos + k;
    w += static_cast<uint32_t>(vals[k] - lo) <= span;
  }
  return w;
}

// Stores whole 16-lane vectors at dst + w: the caller guarantees 32 free
// slots from w on (the fill mark trails the positions decoded).
__attribute__((target("avx512f"))) size_t keep_group_avx512(const uint32_t* vals,
                                                            uint32_t first_pos, uint32_t lo,
                                                            uint32_t span, uint32_t* dst,
                                                            size_t w) {
  const __m512i vlo = _mm512_set1_epi32(static_cast<int>(lo));
  const __m512i vspan = _mm512_set1_epi32(static_cast<int>(span));
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (uint32_t h = 0; h < 2; ++h) {
    const __m512i v = _mm512_loadu_si512(vals + 16 * h);
    const __mmask16 m = _mm512_cmple_epu32_mask(_mm512_sub_epi32(v, vlo), vspan);
    const __m512i p =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first_pos + 16 * h)), lane);
    _mm512_storeu_si512(dst + w, _mm512_maskz_compress_epi32(m, p));
    w += static_cast<size_t>(__builtin_popcount(m));
  }
  return w;
}

std::atomic<bool> g_simd_enabled{true};

bool simd_available() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512;
}

}  // namespace

namespace detail {
bool range_filter_simd_available() { return simd_available(); }
void set_range_filter_simd(bool enabled) { g_simd_enabled.store(enabled); }
}  // namespace detail

void unpack32(const uint8_t* group, uint32_t num_bits, uint32_t* out) {
  FX_ASSERT(num_bits <= 32, "32-value groups have widths up to 32 (got {})", num_bits);
  kUnpack32[num_bits](group, out);
}

void BitUnpacker::get_ids_for_value_range(uint64_t lo, uint64_t hi, bool exclude_hi,
                                          uint32_t start, uint32_t end,
                                          std::span<const uint8_t> data,
                                          std::vector<uint32_t>& out) const {
  out.clear();
  if (start >= end) return;
  if (packed_len(end, num_bits_) > data.size()) FX_PANIC("Requested index is out of bounds.");
  if (exclude_hi) {
    if (hi == 0) return;
    hi -= 1;
  }
  if (lo > hi) return;
  if (num_bits_ > 32) {
    // One read per row; every row is written and kept by the comparison,
    // without a branch.
    out.resize(end - start);
    const uint64_t span64 = hi - lo;
    size_t w = 0;
    for (uint32_t r = start; r < end; ++r) {
      const uint64_t v = get(r, data);
      out[w] = r;
      w += (v - lo) <= span64;
    }
    out.resize(w);
    return;
  }
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (lo > kMax32) return;
  if (hi > kMax32) hi = kMax32;
  const uint32_t lo32 = static_cast<uint32_t>(lo);
  const uint32_t span32 = static_cast<uint32_t>(hi) - lo32;

  // Every position is written at the output's fill mark and kept by the
  // comparison, without a branch: single reads up to a multiple of 8, then
  // byte-aligned groups of 32 decoded at once, then single reads. The fill
  // mark never passes the position being decoded, so the output array is
  // the only buffer besides one group.
  const uint32_t count = end - start;
  out.resize(count);
  uint32_t* dst = out.data();
  size_t w = 0;
  auto keep = [&](uint32_t pos, uint32_t v) {
    dst[w] = pos;
    w += static_cast<uint32_t>(v - lo32) <= span32;
  };
  uint32_t pos = start;
  const uint32_t head_end = std::min(end, (start + 7) & ~uint32_t{7});
  for (; pos < head_end; ++pos) keep(pos, static_cast<uint32_t>(get(pos, data)));
  const Unpack32Fn fn = kUnpack32[num_bits_];
  const auto keep_group = simd_available() && g_simd_enabled.load(std::memory_order_relaxed)
                              ? &keep_group_avx512
                              : &keep_group_scalar;
  uint32_t group[32];
  for (; end - pos >= 32; pos += 32) {
    fn(data.data() + static_cast<uint64_t>(pos / 8) * num_bits_, group);
    w = keep_group(group, pos, lo32, span32, dst, w);
  }
  for (; pos < end; ++pos) keep(pos, static_cast<uint32_t>(get(pos, data)));
  out.resize(w);
}

InvariantDivider::InvariantDivider(uint64_t divisor) : divisor_(divisor) {
  __extension__ typedef unsigned __int128 u128;
  FX_ASSERT(divisor >= 1, "the divisor is at least 1");
  const uint32_t k = 63 - static_cast<uint32_t>(__builtin_clzll(divisor));
  shift_ = k;
  if ((divisor & (divisor - 1)) == 0) {
    kind_ = Kind::Shift;
    return;
  }
  const u128 num = u128{1} << (64 + k);
  const uint64_t m = static_cast<uint64_t>(num / divisor);
  const uint64_t r = static_cast<uint64_t>(num - static_cast<u128>(m) * divisor);
  FX_ASSERT(r > 0 && r < divisor, "remainder strictly between 0 and the divisor");
  if (divisor - r < (uint64_t{1} << k)) {
    kind_ = Kind::MulShift;
    multiplier_ = m + 1;
  } else {
    // floor(2^(65+k) / d) = 2m + (2r >= d); only its low 64 bits are kept.
    const u128 twice_r = static_cast<u128>(r) * 2;
    const uint64_t m2 = 2 * m + (twice_r >= divisor ? 1 : 0);
    kind_ = Kind::MulAddShift;
    multiplier_ = m2 + 1;
  }
}

}  // namespace sorvane::bitpacker
