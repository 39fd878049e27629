// The byte layout of a data file: a Parquet file with the system's own index
// sections (and at most one full-text section) spliced between the last data
// page and the Parquet footer.
//
//   [Parquet head + data pages][section col 1][section col 2]...[FTS section]
//   [Parquet footer metadata (with the offset keys)][u32 len]["PAR1"]
//
// An index section is a 64-byte header, the centroid blob (dim f32 values and
// the radius), the index blob (an HNSW or IVF-PQ snapshot) and a 24-byte
// trailer. The full-text section is a 16-byte header and the blob; it has no
// trailer. All integers are little-endian. Sections are found through the
// offset keys of the footer's key-value metadata, or (primary section only,
// for files lacking the key) through the trailer just before the footer.
//
// Everything here is pure byte work: decoders check every length and offset
// against the bytes they are given before reading.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenwix/core/error.h"

namespace fenwix::file {

inline constexpr std::array<std::uint8_t, 4> kSectionMagic = {'F', 'N', 'W', 'X'};
inline constexpr std::array<std::uint8_t, 4> kFtsMagic = {'F', 'F', 'T', 'S'};
inline constexpr std::uint16_t kLayoutVersion = 1;
inline constexpr std::size_t kSectionHeaderLen = 64;
inline constexpr std::size_t kTrailerLen = 24;
inline constexpr std::size_t kFtsHeaderLen = 16;

// Index kinds of the section header and trailer.
inline constexpr std::uint16_t kKindHnsw = 0;
inline constexpr std::uint16_t kKindIvfPq = 1;

// Offset keys of the Parquet footer's key-value metadata.
inline constexpr std::string_view kFooterOffsetKey = "fenwix.footer_offset";
inline constexpr std::string_view kFtsOffsetKey = "fenwix.fts_offset";
// "fenwix.{column}.footer_offset": the section of the second and every later
// vector column of a file.
std::string column_footer_offset_key(std::string_view column);

// The decoded 64-byte header of an index section. Offsets are relative to the
// section's first byte.
struct SectionHeader {
  std::uint64_t record_count = 0;
  std::uint64_t centroid_offset = kSectionHeaderLen;
  std::uint64_t centroid_len = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t index_len = 0;
  std::uint32_t dim = 0;
  std::uint16_t version = kLayoutVersion;
  std::uint16_t kind = kKindHnsw;
  std::uint8_t metric = 0;
  std::uint8_t precision = 0;

  bool operator==(const SectionHeader&) const = default;
};

// The 24-byte trailer closing every index section.
struct SectionTrailer {
  std::uint64_t section_offset = 0;  // absolute offset of the section header
  std::uint64_t section_len = 0;     // trailer included
  std::uint16_t version = kLayoutVersion;
  std::uint16_t kind = kKindHnsw;
};

// The footer start of a Parquet byte string: where its footer metadata
// begins (length - 8 - metadata length). Errors (Parquet variant), tested in
// order: "file too small", "missing PAR1 footer magic", "footer length
// overflow".
Result<std::uint64_t> parse_parquet_tail(std::span<const std::uint8_t> bytes);

// Decodes a section header. `bytes` must hold at least 64 bytes (fewer is an
// invalid argument, never a read past the end). Tested in order: magic
// (FooterMagicMismatch), version (UnsupportedFormatVersion), precision byte
// < 3 and metric byte < 4 (InvalidArgument). Kind and reserved fields are
// copied, not tested.
Result<SectionHeader> parse_section_header(std::span<const std::uint8_t> bytes);

// Writes the 64-byte header into out[0..64): magic, the given fields,
// reserved fields zero.
void encode_section_header(const SectionHeader& header, std::uint8_t* out);

// Writes the 24-byte trailer into out[0..24).
void encode_section_trailer(const SectionTrailer& trailer, std::uint8_t* out);

// Reads a trailer when its last four bytes are "FNWX"; `found` receives the
// four bytes found there either way. `bytes` must hold exactly 24 bytes.
bool parse_section_trailer(std::span<const std::uint8_t> bytes, SectionTrailer* out,
                           std::array<std::uint8_t, 4>* found);

// Writes the 16-byte full-text section header for a blob of `blob_len`
// bytes into out[0..16).
void encode_fts_header(std::uint64_t blob_len, std::uint8_t* out);

// The plain unsigned decimal text of an offset ("0" for zero).
std::string offset_text(std::uint64_t value);

// Why an offset text failed to parse; messages as an integer parser gives
// them.
enum class OffsetParseError : std::uint8_t { Empty, InvalidDigit, Overflow };
std::string_view offset_parse_message(OffsetParseError e);

// Parses an offset value of the key-value metadata: one optional leading
// "+", then one or more ASCII digits, no overflow of 64 bits.
std::expected<std::uint64_t, OffsetParseError> parse_offset_text(std::string_view text);

// Little-endian helpers over raw bytes (the caller has checked bounds).
std::uint16_t load_u16(const std::uint8_t* p);
std::uint32_t load_u32(const std::uint8_t* p);
std::uint64_t load_u64(const std::uint8_t* p);
void store_u16(std::uint8_t* p, std::uint16_t v);
void store_u32(std::uint8_t* p, std::uint32_t v);
void store_u64(std::uint8_t* p, std::uint64_t v);

// a + b <= limit without overflow.
inline bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  return a <= limit && b <= limit - a;
}

}  // namespace fenwix::file
