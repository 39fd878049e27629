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

namespace {
template <class T>
T load_le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
}  // namespace

template <class T>
T OwnedBytes::take_front() {
  FX_ASSERT(len_ >= sizeof(T), "reading {} bytes from the front of {}", sizeof(T), len_);
  T v = load_le<T>(data_);
  advance(sizeof(T));
  return v;
}

template <class T>
T OwnedBytes::take_back() {
  FX_ASSERT(len_ >= sizeof(T), "reading {} bytes from the back of {}", sizeof(T), len_);
  len_ -= sizeof(T);
  return load_le<T>(data_ + len_);
}

uint8_t OwnedBytes::read_u8() { return take_front<uint8_t>(); }
uint16_t OwnedBytes::read_u16() { return take_front<uint16_t>(); }
uint32_t OwnedBytes::read_u32() { return take_front<uint32_t>(); }
uint64_t OwnedBytes::read_u64() { return take_front<uint64_t>(); }
uint16_t OwnedBytes::read_u16_back() { return take_back<uint16_t>(); }
uint32_t OwnedBytes::read_u32_back() { return take_back<uint32_t>(); }
uint64_t OwnedBytes::read_u64_back() { return take_back<uint64_t>(); }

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
