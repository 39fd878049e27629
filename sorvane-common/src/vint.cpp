#include "sorvane/common/vint.h"

namespace sorvane {

size_t vint_serialize_into(uint64_t v, uint8_t* buf) {
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v & 0x7f);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

void vint_append(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[10];
  size_t n = vint_serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

IoResult<uint64_t> vint_read(std::span<const uint8_t>& cursor) {
  uint64_t value = 0;
  // A u64 never needs more than 10 groups; more is corrupt, not a longer value.
  for (size_t i = 0; i < cursor.size(); ++i) {
    if (i == 10) return io_error(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 64");
    uint8_t b = cursor[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  return io_error(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

IoResult<uint32_t> vint_read_u32(std::span<const uint8_t>& cursor) {
  size_t limit = cursor.size() < 5 ? cursor.size() : 5;
  for (size_t i = 0; i < limit; ++i) {
    if (cursor[i] & 0x80) {
      uint64_t value = 0;
      for (size_t j = 0; j <= i; ++j) value |= static_cast<uint64_t>(cursor[j] & 0x7f) << (7 * j);
      cursor = cursor.subspan(i + 1);
      return static_cast<uint32_t>(value);
    }
  }
  return io_error(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32");
}

}  // namespace sorvane
