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

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  FX_ASSERT(from <= to && to <= len_, "slice {}..{} outside a view of {} bytes", from, to, len_);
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
