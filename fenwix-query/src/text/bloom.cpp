#include "fenwix/query/text/bloom.h"

#include <algorithm>
#include <cmath>

#include <arrow/array.h>
#include <arrow/type.h>

#include "fenwix/query/text/tokenizer.h"

namespace fenwix::query::text {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::uint64_t BloomFilter::bits_for_rows(std::uint64_t rows) {
  const std::uint64_t n = std::max<std::uint64_t>(rows > UINT64_MAX / 10 ? UINT64_MAX : rows * 10, 128);
  const double raw = std::ceil(static_cast<double>(n) * 4.605170185988091 / 0.4804530139182014);
  std::uint64_t bits = static_cast<std::uint64_t>(raw);
  bits = std::max<std::uint64_t>(bits, 64);
  return (bits + 63) / 64 * 64;
}

BloomFilter BloomFilter::for_rows(std::uint64_t rows) {
  BloomFilter f;
  f.bit_count_ = bits_for_rows(rows);
  f.words_.assign(f.bit_count_ / 64, 0);
  return f;
}

std::array<std::uint64_t, 4> BloomFilter::positions(std::string_view term) const {
  const std::uint64_t h1 = fnv1a64(term, kFnvOffset);
  const std::uint64_t h2 = fnv1a64(term, 0);
  std::array<std::uint64_t, 4> p{};
  for (std::uint64_t i = 0; i < 4; ++i) p[i] = (h1 + i * h2) % bit_count_;
  return p;
}

void BloomFilter::insert(std::string_view term) {
  for (std::uint64_t p : positions(term)) words_[p / 64] |= std::uint64_t{1} << (p % 64);
}

bool BloomFilter::might_contain(std::string_view term) const {
  for (std::uint64_t p : positions(term))
    if ((words_[p / 64] & (std::uint64_t{1} << (p % 64))) == 0) return false;
  return true;
}

std::vector<std::uint8_t> BloomFilter::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(8 + 8 * words_.size());
  put_u64(out, bit_count_);
  for (std::uint64_t w : words_) put_u64(out, w);
  return out;
}

std::optional<BloomFilter> BloomFilter::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint64_t bits = get_u64(bytes.data());
  if (bits == 0 || bits % 64 != 0) return std::nullopt;
  const std::uint64_t words = bits / 64;
  if (words > (bytes.size() - 8) / 8) return std::nullopt;
  BloomFilter f;
  f.bit_count_ = bits;
  f.words_.resize(static_cast<std::size_t>(words));
  for (std::size_t i = 0; i < f.words_.size(); ++i) f.words_[i] = get_u64(bytes.data() + 8 + 8 * i);
  return f;
}

std::optional<BloomFilter> build_column_bloom_filter(const arrow::RecordBatch& batch,
                                                     std::string_view column) {
  auto array = batch.GetColumnByName(std::string(column));
  if (!array || array->type_id() != arrow::Type::STRING) return std::nullopt;
  const auto& strings = static_cast<const arrow::StringArray&>(*array);
  BloomFilter f = BloomFilter::for_rows(static_cast<std::uint64_t>(batch.num_rows()));
  std::string piece;
  for (std::int64_t i = 0; i < strings.length(); ++i) {
    if (strings.IsNull(i)) continue;
    const std::string_view text = strings.GetView(i);
    std::size_t pos = 0;
    while (next_term_piece(text, pos, piece)) f.insert(piece);
  }
  return f;
}

bool bloom_may_match(const BloomFilter& filter, std::span<const std::string> query_terms) {
  if (query_terms.empty()) return true;
  for (const auto& t : query_terms)
    if (filter.might_contain(t)) return true;
  return false;
}

}  // namespace fenwix::query::text
