#include "sorvane/common/vint.h"

namespace sorvane {

namespace {

template <class T>
IoResult<T> read(std::span<const uint8_t>& cursor, size_t max_bytes, const char* too_long) {
  T value = 0;
  for (size_t i = 0; i < cursor.size(); ++i) {
    // The writer never produces more groups than the type needs; longer is
    // corrupt, and reading on would shift past the width of T.
    if (i == max_bytes) return io_error(IoErrorKind::InvalidData, too_long);
    uint8_t b = cursor[i];
    value |= static_cast<T>(b & 0x7f) << (7 * i);
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  return io_error(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

}  // namespace


void vint_append(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[10];
  size_t n = vint_serialize_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

IoResult<void> vint_write(uint64_t v, ByteWriter& out) {
  uint8_t buf[10];
  size_t n = vint_serialize_into(v, buf);
  return out.write_all({buf, n});
}

IoResult<uint64_t> vint_read(std::span<const uint8_t>& cursor) {
  return read<uint64_t>(cursor, 10, "Corrupted data. Invalid VInt 64");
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

size_t vint_serialize_u128_into(u128 v, uint8_t* buf) { return vint_serialize_unsigned(v, buf); }

void vint_append_u128(u128 v, std::vector<uint8_t>& out) {
  uint8_t buf[19];
  size_t n = vint_serialize_u128_into(v, buf);
  out.insert(out.end(), buf, buf + n);
}

IoResult<u128> vint_read_u128(std::span<const uint8_t>& cursor) {
  return read<u128>(cursor, 19, "Corrupted data. Invalid VInt 128");
}

}  // namespace sorvane
