// Bulk f32 -> IEEE binary16 (little-endian bytes) for the vector column. The
// per-value conversion of fenwix::vec defines the result; the F16C path gives
// the same bits (round half to even, NaN kept quiet) eight values at a time.
#pragma once

#include <cstdint>
#include <span>

namespace fenwix::parquet {

void f32_to_f16_le(std::span<const float> values, std::uint8_t* out);

}  // namespace fenwix::parquet

namespace fenwix::parquet {

// Little-endian binary16 bytes (2 per value) -> f32, exactly widened; the
// per-value conversion of fenwix::vec defines the result.
void f16_le_to_f32(const std::uint8_t* in, std::size_t count, float* out);

}  // namespace fenwix::parquet
