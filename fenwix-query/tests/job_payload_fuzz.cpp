// Fuzz target: stored index-job objects (the job record with its key checks,
// the multi-column payload) on arbitrary bytes must answer with a value or an
// error, never a crash, an out-of-bounds read or a huge allocation.
#include <cstdint>
#include <string_view>

#include "fenwix/core/index_job.h"
#include "fenwix/query/index_jobs/job_store.h"

using namespace fenwix::query::index_jobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = decode_job_payload(text)) {
    auto again = encode_job_payload(*p);
    if (again) (void)decode_job_payload(*again);
  }
  if (auto r = fenwix::core::IndexJobRecord::from_json(text)) (void)is_canonical_job_id(r->id);
  return 0;
}
