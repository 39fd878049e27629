#pragma once
// OwnedBytes: an immutable view into bytes kept alive by a shared owner.
// Slicing and copying never copy bytes; the owner goes with the last view.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sorvane {

class OwnedBytes {
 public:
  // The empty view (static bytes).
  OwnedBytes() = default;
  static OwnedBytes empty() { return OwnedBytes(); }
  // Takes the array over; the view covers all of it.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  // Views static bytes (never freed).
  static OwnedBytes from_static(const uint8_t* data, size_t len);
  // Views bytes owned by `owner` (any shared object keeping them alive).
  OwnedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  const uint8_t* data() const { return data_; }
  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // Sub-view [from, to) relative to this view; out of range is a panic.
  OwnedBytes slice(size_t from, size_t to) const;
  OwnedBytes slice_from(size_t from) const { return slice(from, len_); }
  OwnedBytes slice_to(size_t to) const { return slice(0, to); }
  // (bytes before `mid`, bytes from `mid` on); mid > len is a panic.
  std::pair<OwnedBytes, OwnedBytes> split(size_t mid) const;
  // Drops the first n bytes (n <= len asserted).
  void advance(size_t n);

  // "OwnedBytes([104, 105], len=2)": at most the first 10 bytes listed.
  std::string debug() const;

  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace sorvane
