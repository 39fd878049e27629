// k-means on the CPU. Distances are squared Euclidean in f32 whatever metric
// the caller serves; the per-vector passes run on the process-wide oneTBB
// pool, and the result does not depend on its thread count: every parallel
// task writes only its own elements, and every sum runs sequentially.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace fenwix::vec {

using Vectors = std::vector<std::vector<float>>;

// The shape of a clustering routine (vectors, k, max_iter) -> centroids, as
// handed to ProductQuantizer::train. IVF-PQ passes one that may use a GPU.
using ClusterFn = std::function<Vectors(const Vectors& vectors, std::size_t k, std::size_t max_iter)>;

// Clusters `vectors` (n >= 1, all of the first vector's length) into k >= 1
// centroids: seeding from vector 0 and then by distance-weighted draws from a
// fixed-seed linear congruential generator, followed by at most `max_iter`
// Lloyd iterations (stopping early once no centroid moves by more than 1e-8
// squared). Equal inputs give bit-identical centroids. k may exceed n (seeds
// then repeat). Empty input or k = 0 is a caller bug and panics.
Vectors kmeans_cpu(const Vectors& vectors, std::size_t k, std::size_t max_iter);

}  // namespace fenwix::vec
