// Bytes: an immutable, shared, reference-counted byte buffer. Store::get and
// Store::get_range return one, Store::put takes one. Copies are cheap (one
// reference count); a slice shares the owner of the buffer it was cut from,
// so it stays valid however long it is kept, whatever happens to the original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenwix::store {

class Bytes {
 public:
  // The empty buffer (no allocation).
  Bytes() = default;

  // Views `size` bytes at `data`, kept alive by `owner` (an mmap, an Arrow
  // buffer, ...). `data` must stay valid and unchanged while `owner` lives.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes the storage over without copying.
  static Bytes from_vector(std::vector<std::uint8_t> v);
  static Bytes from_string(std::string s);
  // Copies.
  static Bytes copy(const void* data, std::size_t size);
  static Bytes copy(std::string_view s) { return copy(s.data(), s.size()); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::string to_string() const { return std::string(view()); }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Bytes [offset, offset + length) sharing this buffer's owner. Asserts that
  // the slice lies inside the buffer (a caller bug, not bad input).
  Bytes slice(std::size_t offset, std::size_t length) const;

  // What keeps the bytes alive; null for the empty buffer.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace fenwix::store
