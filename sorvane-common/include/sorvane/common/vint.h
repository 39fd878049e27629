#pragma once
// The engine's VInt: 7 data bits per byte, least significant group first,
// the high bit set on the LAST byte only (the opposite of LEB128).
//
// Readers never trust their input: a 64-bit VInt longer than 10 bytes (a
// 128-bit one longer than 19) is refused as corrupt data rather than read
// on, and bits that overflow the type in the last allowed byte are dropped.
// On error the cursor is left where it was.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvane/common/byte_writer.h"
#include "sorvane/common/io_error.h"

namespace sorvane {

__extension__ typedef unsigned __int128 u128;

// Seven bits a byte, least significant first, the last byte flagged 0x80.
template <class T>
inline size_t vint_serialize_unsigned(T v, uint8_t* buf) {
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

// Writes v into buf (at least 10 bytes); returns the byte count (1..10).
// Inline: the indexer encodes every document delta and position with it.
inline size_t vint_serialize_into(uint64_t v, uint8_t* buf) { return vint_serialize_unsigned(v, buf); }
inline size_t vint_serialize(uint64_t v, uint8_t* buf) { return vint_serialize_into(v, buf); }
// Appends the encoding of v.
void vint_append(uint64_t v, std::vector<uint8_t>& out);
// Writes the encoding of v in one write.
IoResult<void> vint_write(uint64_t v, ByteWriter& out);

// Reads a 64-bit VInt from the front of `cursor` and advances it past it.
// Running out of bytes: InvalidData "Reach end of buffer while reading VInt";
// more than 10 bytes without a stop bit: InvalidData
// "Corrupted data. Invalid VInt 64".
IoResult<uint64_t> vint_read(std::span<const uint8_t>& cursor);
// The 32-bit flavour: the stop bit must come within 5 bytes (or the data):
// else InvalidData "Corrupted data. Invalid VInt 32". Only the low 32 bits
// of the value are kept.
IoResult<uint32_t> vint_read_u32(std::span<const uint8_t>& cursor);

// 128-bit values: the same encoding, 1 to 19 bytes (buf of at least 19).
size_t vint_serialize_u128_into(u128 v, uint8_t* buf);
void vint_append_u128(u128 v, std::vector<uint8_t>& out);
// Errors as vint_read; more than 19 bytes: "Corrupted data. Invalid VInt 128".
IoResult<u128> vint_read_u128(std::span<const uint8_t>& cursor);

}  // namespace sorvane
