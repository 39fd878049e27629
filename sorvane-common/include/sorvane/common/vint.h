#pragma once
// The engine's VInt: 7 data bits per byte, least significant group first,
// the high bit set on the LAST byte only (the opposite of LEB128).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/io_error.h"

namespace sorvane {

// Writes v into buf (at least 10 bytes); returns the byte count (1..10).
size_t vint_serialize_into(uint64_t v, uint8_t* buf);
// Appends the encoding of v.
void vint_append(uint64_t v, std::vector<uint8_t>& out);

// Reads a 64-bit VInt from the front of `cursor` and advances it past it.
// Running out of bytes: InvalidData "Reach end of buffer while reading VInt";
// more than 10 bytes without a stop bit is refused as corrupt data.
IoResult<uint64_t> vint_read(std::span<const uint8_t>& cursor);
// The 32-bit flavour: the stop bit must come within 5 bytes (or the data):
// else InvalidData "Corrupted data. Invalid VInt 32".
IoResult<uint32_t> vint_read_u32(std::span<const uint8_t>& cursor);

}  // namespace sorvane
