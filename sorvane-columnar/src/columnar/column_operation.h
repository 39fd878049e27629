#pragma once
// The recorded operation stream of one column: a metadata byte (bit 6:
// value, bits 0-5: payload length) and the payload. NewDoc carries the row
// in minimal little-endian bytes; values carry their kind's payload.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/panic.h"
#include "sorvane/columnar/columnar/column_type.h"

namespace sorvane::columnar::detail {

struct ColumnOperation {
  bool is_value = false;
  uint32_t row = 0;                 // NewDoc
  std::span<const uint8_t> payload;  // Value (points into the decoded buffer)
};

// Bytewise order, a proper prefix first.
inline bool bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

inline uint8_t minimal_len(uint64_t v) {
  uint8_t n = 0;
  while (v) {
    ++n;
    v >>= 8;
  }
  return n;
}

inline void put_minimal(uint64_t v, std::vector<uint8_t>& out) {
  for (uint8_t n = minimal_len(v); n > 0; --n, v >>= 8) out.push_back(static_cast<uint8_t>(v));
}

inline uint64_t get_minimal(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

inline void encode_new_doc(uint32_t row, std::vector<uint8_t>& out) {
  out.push_back(minimal_len(row));
  put_minimal(row, out);
}

inline void encode_value(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  FX_ASSERT(payload.size() < 64, "operation payload below 64 bytes");
  out.push_back(static_cast<uint8_t>(0x40 | payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Decodes operations from a buffer written by the encoders above (our own
// memory, so inconsistencies are broken invariants).
class OperationReader {
 public:
  explicit OperationReader(std::span<const uint8_t> buf) : buf_(buf) {}
  bool next(ColumnOperation& op) {
    if (pos_ >= buf_.size()) return false;
    const uint8_t meta = buf_[pos_++];
    FX_ASSERT((meta & 0x80) == 0, "Invalid op metadata byte");
    const size_t len = meta & 0x3F;
    FX_ASSERT(len <= buf_.size() - pos_, "operation payload inside the buffer");
    auto payload = buf_.subspan(pos_, len);
    pos_ += len;
    op.is_value = (meta & 0x40) != 0;
    if (!op.is_value) {
      FX_ASSERT(len <= 4, "row id of at most 4 bytes");
      op.row = static_cast<uint32_t>(get_minimal(payload));
      op.payload = {};
    } else {
      op.payload = payload;
    }
    return true;
  }

 private:
  std::span<const uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace sorvane::columnar::detail

namespace sorvane::columnar {
// The value of a numerical payload (type code, then its bytes).
NumericalValue decode_numerical_payload(std::span<const uint8_t> payload);
}  // namespace sorvane::columnar
