#include "fenwix/fts/blob.h"

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_literalCompressionMode
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/crc32.h"
#include "sorvane/common/file_slice.h"
#include "sorvane/directory/footer.h"

namespace fenwix::fts {
namespace {

constexpr char kMagic[4] = {'F', 'F', 'T', 'S'};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeader = 8;
constexpr std::uint64_t kMaxUnpacked = 2ull << 30;
constexpr std::uint64_t kExpansion = 256;

CoreError bad(std::string why) { return CoreError::fts(fmt::format("full-text blob: {}", why)); }

template <class T>
void put(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A little-endian reader that refuses to read past its bytes.
struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;
  template <class T>
  bool get(T& v) {
    if (b.size() - pos < sizeof(T)) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[pos + i]) << (8 * i));
    pos += sizeof(T);
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (b.size() - pos < n) return false;
    out = b.subspan(pos, n);
    pos += n;
    return true;
  }
};

bool is_hex32(std::string_view s) {
  if (s.size() < 32) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The body's CRC-32 against the footer's, and a footer version we read.
Status check_footer(std::string_view name, std::span<const std::uint8_t> file) {
  const sorvane::FileSlice slice(sorvane::OwnedBytes(nullptr, file.data(), file.size()));
  auto split = sorvane::split_footer(slice);
  if (!split) return fail(bad(fmt::format("'{}' has no valid footer: {}", name, split.error().message)));
  if (!sorvane::check_footer_version(split->first))
    return fail(bad(fmt::format("'{}' was written by an index format this build does not read", name)));
  const std::uint32_t crc = common::crc32(file.first(split->second.len()));
  if (crc != split->first.crc)
    return fail(bad(fmt::format("'{}' fails its checksum (stored {:08x}, computed {:08x})", name,
                                split->first.crc, crc)));
  return {};
}

// One decompression context per thread, kept: a context is about 100 KiB
// of tables that every blob would otherwise allocate and set up again.
ZSTD_DCtx* thread_dctx() {
  struct Owned {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Owned() { ZSTD_freeDCtx(ctx); }
  };
  thread_local Owned owned;
  return owned.ctx;
}

}  // namespace

bool is_packable_name(std::string_view name) {
  if (name == "meta.json") return true;
  if (!is_hex32(name)) return false;
  const std::string_view suffix = name.substr(32);
  for (std::string_view known : {".idx", ".pos", ".fast", ".fieldnorm", ".term", ".store", ".store.temp"})
    if (suffix == known) return true;
  // ".{opstamp}.del"
  if (suffix.size() > 5 && suffix.front() == '.' && suffix.ends_with(".del")) {
    const std::string_view digits = suffix.substr(1, suffix.size() - 5);
    return !digits.empty() && digits.size() <= 20 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

Result<parquet::Bytes> pack_fts_blob(std::vector<PackedFile> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::uint8_t> raw;
  if (files.size() > UINT32_MAX) return fail(bad("too many files"));
  std::size_t total = 4;
  for (const auto& f : files) total += 2 + f.name.size() + 8 + f.bytes.size();
  raw.reserve(total);
  put<std::uint32_t>(raw, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!is_packable_name(f.name)) return fail(bad(fmt::format("'{}' is not an index file", f.name)));
    if (i > 0 && files[i - 1].name == f.name) return fail(bad(fmt::format("'{}' is listed twice", f.name)));
    put<std::uint16_t>(raw, static_cast<std::uint16_t>(f.name.size()));
    raw.insert(raw.end(), f.name.begin(), f.name.end());
    put<std::uint64_t>(raw, f.bytes.size());
    raw.insert(raw.end(), f.bytes.begin(), f.bytes.end());
  }
  if (raw.size() > kMaxUnpacked) return fail(bad("the index is larger than 2 GiB"));
  std::vector<std::uint8_t> out(kHeader + ZSTD_compressBound(raw.size()));
  std::memcpy(out.data(), kMagic, 4);
  out[4] = kVersion & 0xff;
  out[5] = kVersion >> 8;
  out[6] = out[7] = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) return fail(bad("out of memory"));
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // Literals stored as they are: the index's bit-packed postings and terms
  // gain little from Huffman coding (about a tenth of the blob), while
  // decoding it is most of the time a blob takes to open and query. A
  // library that does not know the switch still writes a valid frame.
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_literalCompressionMode, ZSTD_ps_disable);
  const std::size_t n = ZSTD_compress2(cctx, out.data() + kHeader, out.size() - kHeader, raw.data(), raw.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) return fail(bad(fmt::format("compression failed: {}", ZSTD_getErrorName(n))));
  out.resize(kHeader + n);
  return parquet::bytes_from_vector(std::move(out));
}

Result<UnpackedBlob> unpack_fts_blob_views(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeader || std::memcmp(blob.data(), kMagic, 4) != 0) return fail(bad("no \"FFTS\" header"));
  const std::uint16_t version = static_cast<std::uint16_t>(blob[4] | (blob[5] << 8));
  if (version != kVersion || blob[6] != 0 || blob[7] != 0)
    return fail(bad(fmt::format("version {} is not one this build reads", version)));
  const auto frame = blob.subspan(kHeader);
  const std::size_t frame_len = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(frame_len) || frame_len != frame.size())
    return fail(bad("the compressed part is not exactly one zstd frame"));
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
    return fail(bad("the zstd frame does not state its size"));
  const std::uint64_t cap = std::min<std::uint64_t>(kMaxUnpacked, kExpansion * blob.size());
  if (size > cap) return fail(bad(fmt::format("it claims {} bytes unpacked, more than {} allowed", size, cap)));
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return fail(bad("out of memory"));
  // Every byte is written by the decoder (or the frame is refused).
  auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
  const std::span<std::uint8_t> raw(buffer.get(), static_cast<std::size_t>(size));
  const std::size_t got = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != raw.size())
    return fail(bad(fmt::format("the zstd frame does not decode: {}",
                                ZSTD_isError(got) ? ZSTD_getErrorName(got) : "short content")));

  Cursor c{raw};
  std::uint32_t count = 0;
  if (!c.get(count)) return fail(bad("truncated file count"));
  // Every entry takes at least 10 bytes: a count past that is a lie.
  if (count > raw.size() / 10) return fail(bad(fmt::format("{} files cannot fit in {} bytes", count, raw.size())));
  UnpackedBlob out;
  out.files.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t name_len = 0;
    std::span<const std::uint8_t> name_bytes, bytes;
    std::uint64_t len = 0;
    if (!c.get(name_len) || !c.take(name_len, name_bytes) || !c.get(len) || len > raw.size() ||
        !c.take(static_cast<std::size_t>(len), bytes))
      return fail(bad(fmt::format("entry {} runs past the end", i)));
    const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());
    if (!is_packable_name(name)) return fail(bad(fmt::format("'{}' is not an index file", name)));
    if (!out.files.empty() && out.files.back().name >= name)
      return fail(bad(fmt::format("'{}' is out of order or listed twice", name)));
    if (name != "meta.json") FX_TRY(check_footer(name, bytes));
    out.files.push_back({name, bytes});
  }
  if (c.pos != raw.size()) return fail(bad("bytes after the last file"));
  out.buffer_size = raw.size();
  out.buffer = std::move(buffer);
  return out;
}

Result<std::vector<PackedFile>> unpack_fts_blob(std::span<const std::uint8_t> blob) {
  FX_ASSIGN_OR_RETURN(const UnpackedBlob unpacked, unpack_fts_blob_views(blob));
  std::vector<PackedFile> files;
  files.reserve(unpacked.files.size());
  for (const UnpackedFile& f : unpacked.files)
    files.push_back({std::string(f.name), std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.end())});
  return files;
}

}  // namespace fenwix::fts
