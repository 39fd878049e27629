// The search-time layout of an IvfPqIndex: its coarse centroids and
// sub-codebooks packed for the vectorised scans. Derived from the index's
// fields; immutable, shared by copies of the index.
#pragma once

#include "fenwix/index/ivf_pq.h"
#include "fenwix/vec/centroid_scan.h"
#include "fenwix/vec/pq.h"

namespace fenwix::index {

struct IvfPqSearchCache {
  explicit IvfPqSearchCache(const IvfPqIndex& index);

  vec::PackedVectors coarse;
  vec::PackedQuantizer pq;
};

}  // namespace fenwix::index
