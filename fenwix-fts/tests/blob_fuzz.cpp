// Any bytes unpack to files or to an error; never a crash or an allocation
// past the cap.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fenwix/fts/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fenwix::fts::unpack_fts_blob(std::span(data, size));
  return 0;
}
