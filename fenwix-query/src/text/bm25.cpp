#include "fenwix/query/text/bm25.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "common/log.h"
#include "common/utf8.h"
#include "fenwix/query/text/tokenizer.h"

namespace fenwix::query::text {
namespace {

constexpr std::string_view kScannerTarget = "fenwix_query::scanner";

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

CoreError zstd_error(std::size_t code) {
  return CoreError::io(core::IoError{0, fmt::format("zstd: {}", ZSTD_getErrorName(code))});
}

// Decompresses a zstd stream (one or more frames) into at most limit + 1
// bytes; the caller tells "over the limit" by the size.
Result<std::vector<std::uint8_t>> decompress_bounded(std::span<const std::uint8_t> in,
                                                     std::size_t limit) {
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return fail(CoreError::io(core::IoError{0, "zstd: out of memory"}));
  std::vector<std::uint8_t> out(std::min<std::size_t>(1 << 20, limit + 1));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::size_t written = 0;
  if (in.empty()) {
    out.clear();
    return out;
  }
  for (;;) {
    if (written == out.size()) {
      if (out.size() > limit) break;  // limit + 1 bytes: over the limit
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ZSTD_outBuffer dst{out.data(), out.size(), written};
    const std::size_t in_before = src.pos;
    const std::size_t last = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (ZSTD_isError(last)) return fail(zstd_error(last));
    const bool progress = dst.pos != written || src.pos != in_before;
    written = dst.pos;
    if (src.pos == src.size) {
      if (last == 0) break;  // every frame complete
      // Input used up inside a frame: more output may still come, but no
      // progress with room to spare means the frame was cut short.
      if (!progress && written < out.size())
        return fail(CoreError::io(core::IoError{0, "zstd: incomplete frame"}));
    }
  }
  out.resize(written);
  return out;
}

CoreError truncated(std::string_view what) {
  return CoreError::serialization(fmt::format("BM25 stats: unexpected end of input ({})", what));
}

}  // namespace

std::uint64_t Bm25Stats::doc_freq(std::string_view term) const {
  auto it = df.find(term);
  return it == df.end() ? 0 : it->second;
}

float Bm25Stats::idf(std::string_view term) const {
  const float n = static_cast<float>(num_docs);
  const float d = static_cast<float>(doc_freq(term));
  return std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
}

void accumulate_bm25_stats(Bm25Stats& stats, std::span<const std::string_view> texts) {
  std::vector<std::string> terms;
  std::string piece;
  for (std::string_view text : texts) {
    terms.clear();
    std::size_t pos = 0;
    while (next_term_piece(text, pos, piece)) terms.push_back(piece);
    stats.num_docs += 1;
    stats.total_tokens += terms.size();
    std::sort(terms.begin(), terms.end());
    const auto end = std::unique(terms.begin(), terms.end());
    for (auto it = terms.begin(); it != end; ++it) {
      auto found = stats.df.find(std::string_view(*it));
      if (found != stats.df.end())
        found->second += 1;
      else
        stats.df.emplace(std::move(*it), 1);
    }
  }
  if (stats.df.size() <= kBm25MaxTerms) return;
  using Entry = std::pair<std::uint64_t, const std::string*>;
  std::vector<Entry> order;
  order.reserve(stats.df.size());
  for (const auto& [term, f] : stats.df) order.emplace_back(f, &term);
  const auto better = [](const Entry& a, const Entry& b) {
    if (a.first != b.first) return a.first > b.first;
    return *a.second < *b.second;
  };
  std::nth_element(order.begin(), order.begin() + kBm25MaxTerms, order.end(), better);
  std::vector<std::string> drop;
  drop.reserve(order.size() - kBm25MaxTerms);
  for (auto it = order.begin() + kBm25MaxTerms; it != order.end(); ++it) drop.push_back(*it->second);
  for (const auto& t : drop) stats.df.erase(t);
}

Result<std::vector<std::uint8_t>> encode_bm25_stats(const Bm25Stats& stats) {
  std::vector<std::pair<std::string_view, std::uint64_t>> entries(stats.df.begin(),
                                                                 stats.df.end());
  std::sort(entries.begin(), entries.end());
  std::size_t size = 24;
  for (const auto& [t, f] : entries) size += 16 + t.size();
  std::vector<std::uint8_t> payload(size);
  std::uint8_t* p = payload.data();
  put_u64(p, stats.num_docs);
  put_u64(p + 8, stats.total_tokens);
  put_u64(p + 16, entries.size());
  p += 24;
  for (const auto& [t, f] : entries) {
    put_u64(p, t.size());
    if (!t.empty()) std::memcpy(p + 8, t.data(), t.size());
    put_u64(p + 8 + t.size(), f);
    p += 16 + t.size();
  }
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3);
  if (ZSTD_isError(n)) return fail(zstd_error(n));
  out.resize(n);
  return out;
}

Result<Bm25Stats> decode_bm25_stats(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kBm25MaxCompressed)
    return fail(CoreError::invalid_argument(fmt::format(
        "BM25 stats blob exceeds compressed size limit of {} bytes", kBm25MaxCompressed)));
  FX_ASSIGN_OR_RETURN(auto payload, decompress_bounded(bytes, kBm25MaxPayload));
  if (payload.size() > kBm25MaxPayload)
    return fail(CoreError::invalid_argument(fmt::format(
        "BM25 stats payload exceeds decompressed size limit of {} bytes", kBm25MaxPayload)));
  if (payload.size() < 24) return fail(truncated("header"));
  Bm25Stats stats;
  const std::uint8_t* p = payload.data();
  stats.num_docs = get_u64(p);
  stats.total_tokens = get_u64(p + 8);
  const std::uint64_t n = get_u64(p + 16);
  stats.df.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 32768)));
  std::size_t pos = 24;
  const std::size_t size = payload.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (size - pos < 8) return fail(truncated("term length"));
    const std::uint64_t len = get_u64(p + pos);
    pos += 8;
    if (len > size - pos) return fail(truncated("term"));
    std::string_view term(reinterpret_cast<const char*>(p + pos), static_cast<std::size_t>(len));
    pos += static_cast<std::size_t>(len);
    if (!common::utf8::valid(term))
      return fail(CoreError::serialization("BM25 stats: term is not valid UTF-8"));
    if (size - pos < 8) return fail(truncated("document frequency"));
    const std::uint64_t f = get_u64(p + pos);
    pos += 8;
    stats.df.insert_or_assign(std::string(term), f);
  }
  return stats;
}

std::optional<store::Bytes> read_bm25_stats_blob(store::Store& store, std::string_view key) {
  auto size = store.size(key);
  if (!size) {
    FX_LOG_DEBUG(kScannerTarget, "fenwix: BM25 stats size unavailable at '{}': {}", key,
                 size.error().to_string());
    return std::nullopt;
  }
  if (*size > kBm25MaxCompressed) {
    FX_LOG_WARN(kScannerTarget,
                "fenwix: BM25 stats at '{}' exceed the compressed size limit; using empty corpus IDF",
                key);
    return std::nullopt;
  }
  auto bytes = store.get_range(key, 0, *size);
  if (!bytes) {
    FX_LOG_DEBUG(kScannerTarget, "fenwix: BM25 stats not found at '{}': {}; using empty corpus IDF",
                 key, bytes.error().to_string());
    return std::nullopt;
  }
  return std::move(*bytes);
}

std::optional<Bm25Stats> decode_bm25_stats_logged(std::span<const std::uint8_t> blob,
                                                  std::string_view key) {
  auto stats = decode_bm25_stats(blob);
  if (!stats) {
    FX_LOG_WARN(kScannerTarget, "fenwix: invalid BM25 stats at '{}': {}; using empty corpus IDF",
                key, stats.error().to_string());
    return std::nullopt;
  }
  return std::move(*stats);
}

Bm25Stats load_bm25_stats(store::Store& store, std::string_view key) {
  auto blob = read_bm25_stats_blob(store, key);
  if (!blob) return {};
  return decode_bm25_stats_logged(blob->span(), key).value_or(Bm25Stats{});
}

float bm25_avgdl(const Bm25Stats& stats) {
  return stats.num_docs == 0
             ? 1.0f
             : static_cast<float>(stats.total_tokens) / static_cast<float>(stats.num_docs);
}

float bm25_score_counts(float avgdl, std::uint64_t dl, std::span<const std::uint32_t> tf,
                        std::span<const float> idf) {
  if (tf.empty() || dl == 0) return 0.0f;
  const float norm = ((static_cast<float>(dl) * 0.75f) / avgdl + 0.25f) * 1.2f;
  float score = 0.0f;
  for (std::size_t i = 0; i < tf.size(); ++i) {
    if (tf[i] == 0) continue;
    const float f = static_cast<float>(tf[i]);
    score += ((f * 2.2f) / (norm + f)) * idf[i];
  }
  return score;
}

float bm25_score_text(const Bm25Stats& stats, std::span<const std::string> query_terms,
                      std::string_view text) {
  if (query_terms.empty()) return 0.0f;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> counts;
  std::uint64_t dl = 0;
  std::size_t pos = 0;
  std::string piece;
  while (next_term_piece(text, pos, piece)) {
    ++dl;
    auto it = counts.find(std::string_view(piece));
    if (it != counts.end())
      it->second += 1;
    else
      counts.emplace(piece, 1);
  }
  if (dl == 0) return 0.0f;
  std::vector<std::uint32_t> tf(query_terms.size(), 0);
  std::vector<float> idf(query_terms.size(), 0.0f);
  for (std::size_t i = 0; i < query_terms.size(); ++i) {
    auto it = counts.find(std::string_view(query_terms[i]));
    if (it == counts.end() || it->second == 0) continue;
    tf[i] = it->second;
    idf[i] = stats.idf(query_terms[i]);
  }
  return bm25_score_counts(bm25_avgdl(stats), dl, tf, idf);
}

}  // namespace fenwix::query::text
