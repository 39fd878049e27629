// Where the index layer gets IvfPqConfig from: the shared record of the core
// component once it exists, else an identical local definition so that this
// component builds meanwhile.
#pragma once

#if __has_include("fenwix/core/schema.h")
#include "fenwix/core/schema.h"
#else
#include <cstdint>
namespace fenwix::core {
struct IvfPqConfig {
  std::uint64_t nlist = 0;
  std::uint64_t nprobe = 0;
  std::uint64_t pq_m = 0;
  std::uint64_t pq_k = 0;
  std::uint64_t max_iter = 0;
  bool residual = false;
  bool operator==(const IvfPqConfig&) const = default;
};
}  // namespace fenwix::core
#endif
