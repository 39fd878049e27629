#include "fenwix/vec/parallel.h"

#include <tbb/task_arena.h>

namespace fenwix::vec {

std::size_t data_parallel_thread_count() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace fenwix::vec
