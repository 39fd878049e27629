// The IVF-PQ index: a coarse quantiser of nlist k-means centroids partitions
// the vectors; each inverted list holds its rows' ids and product-quantisation
// codes. A query ranks the coarse centroids, scans the nprobe nearest lists
// and scores each row there by table lookup.
//
// Distances returned by search are on the scale of the index's metric, the
// same scale HNSW graphs and exact scans use, so hits of files indexed either
// way merge correctly: Cosine and NormalizedCosine give 1 - cos (half the
// squared distance of unit vectors), Euclidean the root of the squared
// distance, DotProduct the negated inner product (lists are ranked and rows
// scored with inner products, so the search is a maximum-inner-product one).
//
// Codebooks and indexes are plain values, read-only after creation: any
// number of threads may build from one codebook or search one index at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fenwix/core/enums.h"
#include "fenwix/core/error.h"
#include "fenwix/core/schema.h"
#include "fenwix/index/search_hit.h"
#include "fenwix/vec/pq.h"

namespace fenwix::index {

using vec::Vectors;

struct IvfPqCodebook {
  Vectors coarse_centroids;   // nlist vectors of dim floats
  vec::ProductQuantizer pq;   // num_subvectors = pq_m, num_centroids = min(pq_k, 256)
  std::uint64_t nlist = 0;    // min(n, configured nlist)
  std::uint64_t nprobe = 0;   // min(nlist, configured nprobe)
  std::uint64_t pq_m = 0;     // largest divisor of dim not above the configured pq_m
  std::uint64_t dim = 0;
  bool residual = false;      // codes are taken on vector - coarse centroid
  core::Metric metric = core::Metric::Euclidean;

  // An independent copy (codebooks are shared by reference among builds).
  IvfPqCodebook clone() const { return *this; }
  bool operator==(const IvfPqCodebook&) const = default;
};

// Search-time layout derived from an index's fields (packed centroids and
// sub-codebooks); built by build_ivf_pq and by the snapshot decoder.
struct IvfPqSearchCache;

struct IvfPqIndex {
  Vectors coarse_centroids;
  vec::ProductQuantizer pq;
  std::vector<std::vector<std::uint64_t>> lists;  // per list, row ids in input order
  std::vector<std::vector<std::uint8_t>> codes;   // per list, pq_m bytes per row
  core::IvfPqConfig config;  // pq_k = pq.num_centroids, max_iter = 0 when built here
  std::uint64_t dim = 0;
  bool residual = false;
  core::Metric metric = core::Metric::Euclidean;

  // Derived from the fields above. Code that edits the fields of an index
  // after building must call refresh_cache(); search builds a temporary one
  // when it is absent.
  std::shared_ptr<const IvfPqSearchCache> cache;
  void refresh_cache();

  // Equality of the stored fields (the cache is not compared).
  bool operator==(const IvfPqIndex& o) const;
  std::size_t row_count() const;
};

// Learns a codebook from n >= 1 vectors of equal length. Cosine works on
// normalised copies. Fails with Catalog for n = 0 and for a failed PQ
// training ("PQ training failed: ..."), with InvalidArgument for an nlist,
// pq_k or nprobe of 0 and for vectors of length 0 or of differing lengths. Logs the nlist clamp (warning) and the effective settings (info)
// to "fenwix_index::ivf_pq". k-means runs through train_kmeans (GPU when one
// is usable, else the data-parallel pool).
Result<IvfPqCodebook> train_ivf_pq(const Vectors& vectors, core::Metric metric,
                                   const core::IvfPqConfig& config);

// Files every vector (each of the codebook's dim) with its row id into the
// list of its nearest coarse centroid, encoding it (or its residual). Fails
// with Catalog for no vectors, InvalidArgument for a row-id count or a vector
// length that does not match.
Result<IvfPqIndex> build_ivf_pq(std::span<const std::uint64_t> row_ids, const Vectors& vectors,
                                const IvfPqCodebook& codebook);

// Up to k hits ascending by distance (see the scale above) from the nprobe
// nearest lists; `nprobe` overrides the index's stored value when given (it is
// still capped by nlist). The query must hold at least dim values. An nprobe
// of 0 or k = 0 gives no hits. NaN distances sort last.
std::vector<SearchHit> search_ivf_pq(const IvfPqIndex& index, std::span<const float> query,
                                     std::uint64_t k,
                                     std::optional<std::uint64_t> nprobe = std::nullopt);

}  // namespace fenwix::index
