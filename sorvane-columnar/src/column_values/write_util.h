#pragma once
// Small helpers of the column writers.
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"

namespace sorvane::columnar::detail {

// Collects small writes (the packer's 8-byte words) and hands them on in
// larger pieces; `finish` passes on the rest.
using BufferedWriter = BufferedByteWriter;

inline IoResult<void> write_bytes(ByteWriter& out, const std::vector<uint8_t>& bytes) {
  return out.write_all(bytes);
}

}  // namespace sorvane::columnar::detail
