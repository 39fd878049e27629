// The runtime's pools are the shared lazily started FIFO pool of common/.
#pragma once

#include "common/thread_pool.h"

namespace fenwix::runtime {

using common::ThreadPool;

}  // namespace fenwix::runtime
