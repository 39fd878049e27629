#include "fenwix/file/layout.h"

#include <cstring>

#include <fmt/format.h>

namespace fenwix::file {

std::string column_footer_offset_key(std::string_view column) {
  return fmt::format("fenwix.{}.footer_offset", column);
}

std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) |
         (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}
void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Result<std::uint64_t> parse_parquet_tail(std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  if (len < 8) return core::fail(CoreError::parquet("file too small"));
  if (std::memcmp(bytes.data() + len - 4, "PAR1", 4) != 0)
    return core::fail(CoreError::parquet("missing PAR1 footer magic"));
  const std::uint64_t meta_len = load_u32(bytes.data() + len - 8);
  if (meta_len + 8 > len) return core::fail(CoreError::parquet("footer length overflow"));
  return len - 8 - meta_len;
}

Result<SectionHeader> parse_section_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSectionHeaderLen)
    return core::fail(CoreError::invalid_argument(
        fmt::format("section header needs {} bytes, got {}", kSectionHeaderLen, bytes.size())));
  const std::uint8_t* p = bytes.data();
  CoreError::Magic magic;
  std::memcpy(magic.data(), p, 4);
  if (magic != kSectionMagic) return core::fail(CoreError::footer_magic_mismatch(magic));
  SectionHeader h;
  h.version = load_u16(p + 4);
  if (h.version != kLayoutVersion) return core::fail(CoreError::unsupported_format_version(h.version));
  h.kind = load_u16(p + 6);
  h.dim = load_u32(p + 8);
  h.precision = p[12];
  h.metric = p[13];
  if (h.precision >= 3)
    return core::fail(CoreError::invalid_argument(fmt::format(
        "invalid precision byte: {} (valid: 0=F32, 1=F16, 2=I8; 3 reserved)", h.precision)));
  if (h.metric >= 4)
    return core::fail(CoreError::invalid_argument(fmt::format(
        "invalid distance metric byte: {} (valid: 0=Cosine, 1=Euclidean, 2=DotProduct, "
        "3=NormalizedCosine)",
        h.metric)));
  h.record_count = load_u64(p + 16);
  h.centroid_offset = load_u64(p + 24);
  h.centroid_len = load_u64(p + 32);
  h.index_offset = load_u64(p + 40);
  h.index_len = load_u64(p + 48);
  return h;
}

void encode_section_header(const SectionHeader& h, std::uint8_t* out) {
  std::memset(out, 0, kSectionHeaderLen);
  std::memcpy(out, kSectionMagic.data(), 4);
  store_u16(out + 4, h.version);
  store_u16(out + 6, h.kind);
  store_u32(out + 8, h.dim);
  out[12] = h.precision;
  out[13] = h.metric;
  store_u64(out + 16, h.record_count);
  store_u64(out + 24, h.centroid_offset);
  store_u64(out + 32, h.centroid_len);
  store_u64(out + 40, h.index_offset);
  store_u64(out + 48, h.index_len);
}

void encode_section_trailer(const SectionTrailer& t, std::uint8_t* out) {
  store_u64(out, t.section_offset);
  store_u64(out + 8, t.section_len);
  store_u16(out + 16, t.version);
  store_u16(out + 18, t.kind);
  std::memcpy(out + 20, kSectionMagic.data(), 4);
}

bool parse_section_trailer(std::span<const std::uint8_t> bytes, SectionTrailer* out,
                           std::array<std::uint8_t, 4>* found) {
  if (bytes.size() != kTrailerLen) return false;
  const std::uint8_t* p = bytes.data();
  std::array<std::uint8_t, 4> magic;
  std::memcpy(magic.data(), p + 20, 4);
  if (found) *found = magic;
  if (magic != kSectionMagic) return false;
  if (out) {
    out->section_offset = load_u64(p);
    out->section_len = load_u64(p + 8);
    out->version = load_u16(p + 16);
    out->kind = load_u16(p + 18);
  }
  return true;
}

void encode_fts_header(std::uint64_t blob_len, std::uint8_t* out) {
  std::memcpy(out, kFtsMagic.data(), 4);
  store_u16(out + 4, kLayoutVersion);
  store_u16(out + 6, 0);
  store_u64(out + 8, blob_len);
}

std::string offset_text(std::uint64_t value) { return fmt::format("{}", value); }

std::string_view offset_parse_message(OffsetParseError e) {
  switch (e) {
    case OffsetParseError::Empty:
      return "cannot parse integer from empty string";
    case OffsetParseError::InvalidDigit:
      return "invalid digit found in string";
    case OffsetParseError::Overflow:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

std::expected<std::uint64_t, OffsetParseError> parse_offset_text(std::string_view text) {
  if (text.empty()) return std::unexpected(OffsetParseError::Empty);
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(OffsetParseError::InvalidDigit);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(OffsetParseError::InvalidDigit);
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  // An invalid digit anywhere wins over overflow, as an integer parser reports.
  if (overflow) return std::unexpected(OffsetParseError::Overflow);
  return v;
}

}  // namespace fenwix::file
