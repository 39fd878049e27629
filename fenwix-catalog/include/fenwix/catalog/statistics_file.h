// The per-snapshot statistics file: a Puffin-like container (magic "PFAc",
// no footer-start magic, no flags field) holding the vector statistics of
// the snapshot's data files (centroid and radius) and, optionally, their
// bloom filters of text terms. Search reads the bloom blob back to prune
// files; a failure to read it only costs pruning.
//
// Layout: "PFAc" | vector-stats payload | [bloom payload] | footer JSON |
// u32 footer length | "PFAc". Integers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwix/core/error.h"

namespace fenwix::catalog {

inline constexpr const char* kVectorStatsBlobType = "fenwix-vector-stats-v1";
inline constexpr const char* kBloomBlobType = "fenwix-bm25-bloom-v1";
// The snapshot summary key naming the snapshot's statistics file. The
// metadata's "statistics" list is left to the standard blob types, which
// other readers validate.
inline constexpr std::string_view kStatisticsPathSummaryKey = "fenwix.statistics-path";
// The snapshot summary key giving how many data files have a bloom filter in
// the snapshot's statistics file (absent: none), so that the next commit
// reads that file only when it has filters to carry forward.
inline constexpr std::string_view kBloomFilesSummaryKey = "fenwix.bloom-filter-files";

// One data file's vector statistics: its path as its entry records it.
struct VectorStats {
  std::string path;
  std::vector<float> centroid;
  float radius = 0.0f;
};

// One data file's serialised bloom filter (opaque here).
struct BloomPair {
  std::string path;
  std::vector<std::uint8_t> filter;

  bool operator==(const BloomPair&) const = default;
};

struct BlobLocation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct StatsFile {
  std::vector<std::uint8_t> bytes;      // the whole file
  std::uint64_t footer_len = 0;         // length of the JSON text alone
  std::uint64_t vector_stats_offset = 4;
  std::uint64_t vector_stats_len = 0;
  std::optional<BlobLocation> bloom_blob;  // present only when pairs were given
};

// Encodes the file in memory. Pure; the bloom blob is written only when
// `bloom_pairs` is not empty.
Result<StatsFile> write_stats_file(std::span<const VectorStats> vector_stats,
                                   std::span<const BloomPair> bloom_pairs,
                                   std::int64_t snapshot_id);

// The pairs of the first "fenwix-bm25-bloom-v1" blob, an empty list when the
// footer names none. Never reads outside `bytes`; a damaged file is a
// catalog error ("Puffin file too short", "Puffin footer parse: {}",
// "Puffin blob offset out of range") or, for a damaged payload, a
// serialization error.
Result<std::vector<BloomPair>> read_bm25_bloom_blob(std::span<const std::uint8_t> bytes);

}  // namespace fenwix::catalog
