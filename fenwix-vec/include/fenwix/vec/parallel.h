// The process-wide data-parallel pool (oneTBB) that runs HNSW insertion, exact
// scans and k-means. It is separate from a Runtime's I/O and blocking pools.
#pragma once

#include <cstddef>

namespace fenwix::vec {

// Thread count of the pool that serves the caller: the arena of the calling
// worker thread when it runs on one (a tbb::task_arena), else the global pool.
std::size_t data_parallel_thread_count();

}  // namespace fenwix::vec
