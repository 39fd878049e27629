#include "fenwix/catalog/statistics_file.h"

#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"

namespace fenwix::catalog {
namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'F', 'A', 'c'};

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f32(std::vector<std::uint8_t>& out, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_u32(out, bits);
}

void put_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

std::vector<std::uint8_t> encode_vector_stats(std::span<const VectorStats> stats) {
  std::vector<std::uint8_t> out;
  put_u64(out, stats.size());
  for (const auto& s : stats) {
    put_u64(out, s.path.size());
    put_bytes(out, s.path.data(), s.path.size());
    put_u64(out, s.centroid.size());
    for (float f : s.centroid) put_f32(out, f);
    put_f32(out, s.radius);
  }
  return out;
}

std::vector<std::uint8_t> encode_bloom_pairs(std::span<const BloomPair> pairs) {
  std::vector<std::uint8_t> out;
  put_u64(out, pairs.size());
  for (const auto& p : pairs) {
    put_u64(out, p.path.size());
    put_bytes(out, p.path.data(), p.path.size());
    put_u64(out, p.filter.size());
    put_bytes(out, p.filter.data(), p.filter.size());
  }
  return out;
}

// The footer has a fixed shape whose member names are already in ascending
// byte order, and its only strings are the blob type constants, so it is
// formatted directly.
std::string blob_json(std::string_view type, std::uint64_t offset, std::uint64_t length,
                      std::int64_t snapshot_id) {
  return fmt::format(
      R"({{"fields":[],"length":{},"offset":{},"sequence-number":0,"snapshot-id":{},"type":"{}"}})",
      length, offset, snapshot_id, type);
}

// Bounds-checked little-endian reader over a payload.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}

  Result<std::uint64_t> u64(const char* what) {
    if (b_.size() - pos_ < 8)
      return fail(CoreError::serialization(fmt::format("unexpected end of payload reading {}", what)));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{b_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }

  Result<std::span<const std::uint8_t>> take(std::uint64_t n, const char* what) {
    if (n > b_.size() - pos_)
      return fail(CoreError::serialization(
          fmt::format("{} of {} bytes runs past the end of the payload", what, n)));
    auto s = b_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

Result<std::vector<BloomPair>> decode_bloom_pairs(std::span<const std::uint8_t> payload) {
  Cursor c(payload);
  FX_ASSIGN_OR_RETURN(std::uint64_t count, c.u64("the pair count"));
  std::vector<BloomPair> out;
  // Each pair needs at least 16 bytes, which bounds the reservation.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, payload.size() / 16)));
  for (std::uint64_t i = 0; i < count; ++i) {
    FX_ASSIGN_OR_RETURN(std::uint64_t plen, c.u64("a path length"));
    FX_ASSIGN_OR_RETURN(auto path, c.take(plen, "a path"));
    const std::string_view text(reinterpret_cast<const char*>(path.data()), path.size());
    if (!common::utf8::valid(text))
      return fail(CoreError::serialization(fmt::format("path of pair {} is not valid UTF-8", i)));
    FX_ASSIGN_OR_RETURN(std::uint64_t flen, c.u64("a filter length"));
    FX_ASSIGN_OR_RETURN(auto filter, c.take(flen, "a filter"));
    out.push_back(BloomPair{std::string(text),
                            std::vector<std::uint8_t>(filter.begin(), filter.end())});
  }
  return out;
}

}  // namespace

Result<StatsFile> write_stats_file(std::span<const VectorStats> vector_stats,
                                   std::span<const BloomPair> bloom_pairs,
                                   std::int64_t snapshot_id) {
  StatsFile f;
  const auto vs = encode_vector_stats(vector_stats);
  std::vector<std::uint8_t> bloom;
  if (!bloom_pairs.empty()) bloom = encode_bloom_pairs(bloom_pairs);

  f.vector_stats_offset = 4;
  f.vector_stats_len = vs.size();
  std::string footer = R"({"blobs":[)";
  footer += blob_json(kVectorStatsBlobType, 4, vs.size(), snapshot_id);
  if (!bloom_pairs.empty()) {
    f.bloom_blob = BlobLocation{4 + vs.size(), bloom.size()};
    footer += ',';
    footer += blob_json(kBloomBlobType, f.bloom_blob->offset, f.bloom_blob->length, snapshot_id);
  }
  footer += R"(],"properties":{"fenwix.stats-version":"1"}})";
  if (footer.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(CoreError::serialization("statistics footer exceeds 4 GiB"));
  f.footer_len = footer.size();

  f.bytes.reserve(vs.size() + bloom.size() + footer.size() + 12);
  put_bytes(f.bytes, kMagic, 4);
  put_bytes(f.bytes, vs.data(), vs.size());
  put_bytes(f.bytes, bloom.data(), bloom.size());
  put_bytes(f.bytes, footer.data(), footer.size());
  put_u32(f.bytes, static_cast<std::uint32_t>(footer.size()));
  put_bytes(f.bytes, kMagic, 4);
  return f;
}

namespace {

// A member that is a non-negative JSON integer, else 0.
std::uint64_t non_negative_or_zero(const common::json::Value::Object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (const auto* u = std::get_if<std::uint64_t>(&it->second.data)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.data); i && *i >= 0)
    return static_cast<std::uint64_t>(*i);
  return 0;
}

}  // namespace

Result<std::vector<BloomPair>> read_bm25_bloom_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return fail(CoreError::catalog("Puffin file too short"));
  const std::size_t end = bytes.size() - 8;
  std::uint32_t j = 0;
  for (int i = 0; i < 4; ++i) j |= std::uint32_t{bytes[end + i]} << (8 * i);
  if (j > end)
    return fail(CoreError::catalog(
        fmt::format("Puffin footer length {} exceeds the file ({} bytes)", j, bytes.size())));
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + end - j), j);
  auto doc = common::json::parse(text);
  if (!doc)
    return fail(CoreError::catalog(fmt::format("Puffin footer parse: {}", doc.error().to_string())));

  const auto* top = doc->as_object();
  if (!top) return std::vector<BloomPair>{};
  auto blobs_it = top->find("blobs");
  if (blobs_it == top->end()) return std::vector<BloomPair>{};
  const auto* blobs = blobs_it->second.as_array();
  if (!blobs) return std::vector<BloomPair>{};
  for (const auto& b : *blobs) {
    const auto* o = b.as_object();
    if (!o) continue;
    auto t = o->find("type");
    if (t == o->end() || !t->second.as_string() || *t->second.as_string() != kBloomBlobType)
      continue;
    const std::uint64_t offset = non_negative_or_zero(*o, "offset");
    const std::uint64_t length = non_negative_or_zero(*o, "length");
    if (offset > bytes.size() || length > bytes.size() - offset)
      return fail(CoreError::catalog("Puffin blob offset out of range"));
    return decode_bloom_pairs(bytes.subspan(static_cast<std::size_t>(offset),
                                            static_cast<std::size_t>(length)));
  }
  return std::vector<BloomPair>{};
}

}  // namespace fenwix::catalog
