// The full-text blob of a data file: the files of one engine index (its
// meta.json and the components of the segments it lists), packed as
//   "FFTS" | u16 version 1 | u16 0 | one zstd frame (level 3, literals
//   written raw, content size and checksum set; any frame is read) of:
//   u32 file count, then per file, names ascending:
//   u16 name length, name, u64 length, bytes
// (integers little-endian). Unpacking trusts nothing: the frame's content
// size is capped (256 times the blob and 2 GiB), every name must be
// "meta.json" or a segment file (32 hex digits and a known component
// suffix), names are unique, every length lies inside the pack, and every
// segment file's footer and CRC-32 are checked. Any failure is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenwix/core/error.h"
#include "fenwix/parquet/bytes.h"

namespace fenwix::fts {

struct PackedFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool operator==(const PackedFile&) const = default;
};

// Whether a file name may travel in a blob (never a lock file or a path).
bool is_packable_name(std::string_view name);

// The blob of `files` (sorted here). Names must be packable and unique.
Result<parquet::Bytes> pack_fts_blob(std::vector<PackedFile> files);

// The files of a blob, ascending by name, each checked as above.
Result<std::vector<PackedFile>> unpack_fts_blob(std::span<const std::uint8_t> blob);

// The same files without a copy each: names and bytes are views into the
// one buffer the pack was decompressed into, which `buffer` keeps alive
// (views stay valid while it or a copy of it lives).
struct UnpackedFile {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};
struct UnpackedBlob {
  std::shared_ptr<const std::uint8_t[]> buffer;
  std::uint64_t buffer_size = 0;
  std::vector<UnpackedFile> files;  // ascending by name
};
Result<UnpackedBlob> unpack_fts_blob_views(std::span<const std::uint8_t> blob);

}  // namespace fenwix::fts
