#include "sorvane/common/owned_bytes.h"

#include <fmt/format.h>

#include "common/panic.h"

namespace sorvane {

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_static(const uint8_t* data, size_t len) {
  return OwnedBytes(nullptr, data, len);
}

bool OwnedBytes::operator==(const OwnedBytes& o) const {
  return len_ == o.len_ && (len_ == 0 || std::memcmp(data_, o.data_, len_) == 0);
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  FX_ASSERT(from <= to && to <= len_, "slice {}..{} outside a view of {} bytes", from, to, len_);
  return OwnedBytes(owner_, data_ + from, to - from);
}

IoResult<OwnedBytes> OwnedBytes::try_slice(size_t from, size_t to) const {
  if (from > to || to > len_) {
    return io_error(IoErrorKind::InvalidData,
                    fmt::format("range {}..{} lies outside the {} bytes of the data", from, to, len_));
  }
  return OwnedBytes(owner_, data_ + from, to - from);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t mid) const {
  FX_ASSERT(mid <= len_, "mid > len");
  return {slice(0, mid), slice(mid, len_)};
}

void OwnedBytes::advance(size_t n) {
  FX_ASSERT(n <= len_, "advance {} past a view of {} bytes", n, len_);
  data_ += n;
  len_ -= n;
}

std::future<IoResult<OwnedBytes>> OwnedBytes::read_bytes_async(size_t from, size_t to) const {
  std::promise<IoResult<OwnedBytes>> p;
  p.set_value(read_bytes(from, to));
  return p.get_future();
}

uint8_t OwnedBytes::read_u8() {
  FX_ASSERT(len_ >= 1, "read_u8 on an empty view");
  uint8_t v = data_[0];
  advance(1);
  return v;
}
uint16_t OwnedBytes::read_u16() {
  FX_ASSERT(len_ >= 2, "read_u16 on {} bytes", len_);
  uint16_t v = load_u16_le(data_);
  advance(2);
  return v;
}
uint32_t OwnedBytes::read_u32() {
  FX_ASSERT(len_ >= 4, "read_u32 on {} bytes", len_);
  uint32_t v = load_u32_le(data_);
  advance(4);
  return v;
}
uint64_t OwnedBytes::read_u64() {
  FX_ASSERT(len_ >= 8, "read_u64 on {} bytes", len_);
  uint64_t v = load_u64_le(data_);
  advance(8);
  return v;
}
uint16_t OwnedBytes::read_u16_back() {
  FX_ASSERT(len_ >= 2, "read_u16_back on {} bytes", len_);
  len_ -= 2;
  return load_u16_le(data_ + len_);
}
uint32_t OwnedBytes::read_u32_back() {
  FX_ASSERT(len_ >= 4, "read_u32_back on {} bytes", len_);
  len_ -= 4;
  return load_u32_le(data_ + len_);
}
uint64_t OwnedBytes::read_u64_back() {
  FX_ASSERT(len_ >= 8, "read_u64_back on {} bytes", len_);
  len_ -= 8;
  return load_u64_le(data_ + len_);
}

std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  size_t shown = len_ < 10 ? len_ : 10;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", data_[i]);
  }
  out += fmt::format("], len={})", len_);
  return out;
}

}  // namespace sorvane
