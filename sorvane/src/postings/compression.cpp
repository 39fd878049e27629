#include "sorvane/postings/compression.h"

#include <array>
#include <cstring>
#include <utility>

#include "common/panic.h"
#include "sorvane/common/vint.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvane {

namespace bitpack {
namespace {

uint32_t mask_of(uint8_t width) { return width >= 32 ? 0xFFFFFFFFu : (uint32_t{1} << width) - 1; }

void store_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The reference: one lane at a time, field i of lane k at bit i * width.
void pack_scalar(const uint32_t* values, uint8_t width, uint8_t* out) {
  const uint32_t mask = mask_of(width);
  for (size_t k = 0; k < 4; ++k) {
    uint32_t words[32] = {};
    for (size_t i = 0; i < 32; ++i) {
      const uint32_t v = values[4 * i + k] & mask;
      const size_t bit = i * width, word = bit / 32, off = bit % 32;
      words[word] |= v << off;
      if (off + width > 32) words[word + 1] |= v >> (32 - off);
    }
    for (size_t j = 0; j < width; ++j) store_u32_le(out + 16 * j + 4 * k, words[j]);
  }
}

void unpack_scalar(const uint8_t* in, uint8_t width, uint32_t* values) {
  const uint32_t mask = mask_of(width);
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < 32; ++i) {
      const size_t bit = i * width, word = bit / 32, off = bit % 32;
      uint64_t v = load_u32(in + 16 * word + 4 * k);
      if (off + width > 32) v |= uint64_t{load_u32(in + 16 * (word + 1) + 4 * k)} << 32;
      values[4 * i + k] = static_cast<uint32_t>(v >> off) & mask;
    }
  }
}

#if defined(__SSE2__)
// Four lanes at once: value 4i + k is field i of lane k, so each 128-bit
// load of four consecutive values feeds the four lanes. One instance per
// width, so that every shift is a constant and the loop unrolls.
template <unsigned W>
void pack_sse2_w(const uint32_t* values, uint8_t* out) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(W >= 32 ? 0xFFFFFFFFu : (1u << (W % 32)) - 1));
  __m128i acc = _mm_setzero_si128();
  unsigned shift = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < 32; ++i) {
    const __m128i v =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i)), mask);
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(shift))));
    shift += W;
    if (shift >= 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), acc);
      out += 16;
      shift -= 32;
      acc = shift ? _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(W - shift))) : _mm_setzero_si128();
    }
  }
}

template <unsigned W>
void unpack_sse2_w(const uint8_t* in, uint32_t* values) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(W >= 32 ? 0xFFFFFFFFu : (1u << (W % 32)) - 1));
  const __m128i* p = reinterpret_cast<const __m128i*>(in);
  __m128i cur = _mm_loadu_si128(p);
  unsigned shift = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < 32; ++i) {
    __m128i v = _mm_srl_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(shift)));
    if (shift + W > 32) {
      cur = _mm_loadu_si128(++p);
      v = _mm_or_si128(v, _mm_sll_epi32(cur, _mm_cvtsi32_si128(static_cast<int>(32 - shift))));
      shift = shift + W - 32;
    } else {
      shift += W;
      // The last field ends the last word: nothing more to load.
      if (shift == 32 && i < 31) {
        cur = _mm_loadu_si128(++p);
        shift = 0;
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 4 * i), _mm_and_si128(v, mask));
  }
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*);

template <size_t... W>
constexpr std::array<PackFn, sizeof...(W)> pack_table(std::index_sequence<W...>) {
  return {&pack_sse2_w<static_cast<unsigned>(W) + 1>...};
}
template <size_t... W>
constexpr std::array<UnpackFn, sizeof...(W)> unpack_table(std::index_sequence<W...>) {
  return {&unpack_sse2_w<static_cast<unsigned>(W) + 1>...};
}
// Widths 1..32 (width 0 writes and reads nothing).
constexpr auto kPackSse2 = pack_table(std::make_index_sequence<32>());
constexpr auto kUnpackSse2 = unpack_table(std::make_index_sequence<32>());
#endif

}  // namespace

Impl default_impl() {
#if defined(__SSE2__)
  return Impl::Sse2;
#else
  return Impl::Scalar;
#endif
}

void pack(const uint32_t* values, uint8_t width, uint8_t* out, Impl impl) {
  FX_ASSERT(width <= 32, "a block width of {} bits", width);
  if (width == 0) return;
#if defined(__SSE2__)
  if (impl == Impl::Sse2) return kPackSse2[width - 1](values, out);
#endif
  (void)impl;
  pack_scalar(values, width, out);
}

void unpack(const uint8_t* in, uint8_t width, uint32_t* values, Impl impl) {
  FX_ASSERT(width <= 32, "a block width of {} bits", width);
  if (width == 0) {
    std::memset(values, 0, COMPRESSION_BLOCK_SIZE * sizeof(uint32_t));
    return;
  }
#if defined(__SSE2__)
  if (impl == Impl::Sse2) return kUnpackSse2[width - 1](in, values);
#endif
  (void)impl;
  unpack_scalar(in, width, values);
}

}  // namespace bitpack

uint8_t BlockEncoder::compress_block_strictly_sorted(const uint32_t* docs, uint32_t prev) {
  uint32_t before = strict_base(prev), max = 0;
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) {
    scratch_[i] = docs[i] - before - 1;
    before = docs[i];
    max |= scratch_[i];
  }
  const uint8_t width = num_bits_u32(max);
  bitpack::pack(scratch_.data(), width, out_.data());
  len_ = packed_block_len(width);
  return width;
}

uint8_t BlockEncoder::compress_block_unsorted(const uint32_t* values) {
  uint32_t max = 0;
  for (size_t i = 0; i < COMPRESSION_BLOCK_SIZE; ++i) max |= values[i];
  const uint8_t width = num_bits_u32(max);
  bitpack::pack(values, width, out_.data());
  len_ = packed_block_len(width);
  return width;
}

void BlockDecoder::uncompress_block_sorted(const uint8_t* in, uint32_t prev, uint8_t width,
                                           bool strict) {
  bitpack::unpack(in, width, output.data());
  const uint32_t step = strict ? 1 : 0;
  uint32_t running = strict ? strict_base(prev) : prev;
#if defined(__SSE2__)
  // Prefix sums four at a time: within a group by two shifted adds, then
  // the carry of the groups before.
  const __m128i add = _mm_set1_epi32(static_cast<int>(step));
  __m128i carry = _mm_set1_epi32(static_cast<int>(running));
  for (size_t g = 0; g < COMPRESSION_BLOCK_SIZE; g += 4) {
    __m128i x = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&output[g])), add);
    x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi32(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&output[g]), x);
    carry = _mm_shuffle_epi32(x, 0xFF);
  }
#else
  for (uint32_t& v : output) v = running += v + step;
#endif
  len = COMPRESSION_BLOCK_SIZE;
}

void BlockDecoder::uncompress_block_unsorted(const uint8_t* in, uint8_t width) {
  bitpack::unpack(in, width, output.data());
  len = COMPRESSION_BLOCK_SIZE;
}

namespace {

template <bool kSorted>
IoResult<size_t> decode_vints(BlockDecoder& d, std::span<const uint8_t> bytes, uint32_t start,
                              size_t count, uint32_t padding) {
  std::span<const uint8_t> cur = bytes;
  uint32_t running = start;
  for (size_t i = 0; i < count; ++i) {
    auto v = vint_read_u32(cur);
    if (!v) return std::unexpected(v.error());
    if constexpr (kSorted) {
      running += *v;
      d.output[i] = running;
    } else {
      d.output[i] = *v;
    }
  }
  for (size_t i = count; i < COMPRESSION_BLOCK_SIZE; ++i) d.output[i] = padding;
  d.len = count;
  return bytes.size() - cur.size();
}

}  // namespace

IoResult<size_t> decode_vint_block_sorted(BlockDecoder& decoder, std::span<const uint8_t> bytes,
                                          uint32_t start, size_t count, uint32_t padding) {
  return decode_vints<true>(decoder, bytes, start, count, padding);
}

IoResult<size_t> decode_vint_block_unsorted(BlockDecoder& decoder, std::span<const uint8_t> bytes,
                                            size_t count, uint32_t padding) {
  return decode_vints<false>(decoder, bytes, 0, count, padding);
}

}  // namespace sorvane
