#include "fenwix/store/bytes.h"

#include <cstring>

#include "common/panic.h"

namespace fenwix::store {

Bytes Bytes::from_vector(std::vector<std::uint8_t> v) {
  if (v.empty()) return {};
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
  const std::uint8_t* d = owner->data();
  std::size_t n = owner->size();
  return Bytes(std::move(owner), d, n);
}

Bytes Bytes::from_string(std::string s) {
  if (s.empty()) return {};
  auto owner = std::make_shared<const std::string>(std::move(s));
  const auto* d = reinterpret_cast<const std::uint8_t*>(owner->data());
  std::size_t n = owner->size();
  return Bytes(std::move(owner), d, n);
}

Bytes Bytes::copy(const void* data, std::size_t size) {
  if (size == 0) return {};
  std::vector<std::uint8_t> v(size);
  std::memcpy(v.data(), data, size);
  return from_vector(std::move(v));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
  FX_ASSERT(offset <= size_ && length <= size_ - offset, "slice {}+{} of a {}-byte buffer",
            offset, length, size_);
  if (length == 0) return {};
  return Bytes(owner_, data_ + offset, length);
}

}  // namespace fenwix::store
