// k-means for IVF-PQ training: on an NVIDIA or AMD GPU when the process's
// hardware backend is one (the vendor runtime and BLAS libraries are opened
// by name on every call and closed at its end), else on the CPU. The GPU does
// the points-by-centroids matrix product (one SGEMM per iteration); distances,
// assignment and update run on the host. Any GPU failure (a library that does
// not open, a missing symbol, a non-zero status, sizes beyond 32-bit limits or
// the memory budget) ends the attempt with one warning, never an error.
#pragma once

#include <cstddef>
#include <optional>

#include "fenwix/vec/kmeans.h"

namespace fenwix::index {

// The clustering routine of IVF-PQ training (a vec::ClusterFn): cuda_kmeans,
// else rocm_kmeans, else vec::kmeans_cpu with k = min(n, k).
vec::Vectors train_kmeans(const vec::Vectors& vectors, std::size_t k, std::size_t max_iter);

// min(n, k) centroids, or nothing when the backend is not NvidiaCuda
// (resp. AmdRocm) or the GPU attempt failed. n = 0 gives an empty list.
std::optional<vec::Vectors> cuda_kmeans(const vec::Vectors& vectors, std::size_t k,
                                        std::size_t max_iter);
std::optional<vec::Vectors> rocm_kmeans(const vec::Vectors& vectors, std::size_t k,
                                        std::size_t max_iter);

// Largest host buffer (bytes) a GPU k-means allocates for its products
// matrix before it gives up and falls back; 1 GiB.
inline constexpr std::size_t kGpuHostBudgetBytes = std::size_t{1} << 30;

}  // namespace fenwix::index
