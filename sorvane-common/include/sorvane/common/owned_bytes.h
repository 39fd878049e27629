#pragma once
// OwnedBytes: an immutable view into bytes kept alive by a shared owner.
// Slicing and copying never copy bytes; the owner goes with the last view.
// The reference count is atomic, so views may be shared between threads.
//
// Range arguments of slice/split/advance/read_* are the caller's contract
// (a violation is a panic). Ranges that come from stored bytes go through
// try_slice, which reports them as corrupt data instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/common/io_error.h"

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
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), len_};
  }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // Byte-wise equality of the viewed bytes.
  bool operator==(const OwnedBytes& o) const;

  // Sub-view [from, to) relative to this view; out of range is a panic.
  OwnedBytes slice(size_t from, size_t to) const;
  OwnedBytes slice_from(size_t from) const { return slice(from, len_); }
  OwnedBytes slice_to(size_t to) const { return slice(0, to); }
  // As slice, but a range outside the view is an InvalidData error: for
  // offsets and lengths read from stored bytes.
  IoResult<OwnedBytes> try_slice(size_t from, size_t to) const;
  // (bytes before `mid`, bytes from `mid` on); mid > len is a panic ("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split(size_t mid) const;
  std::pair<OwnedBytes, OwnedBytes> split_at(size_t mid) const { return split(mid); }
  // Drops the first n bytes (n <= len asserted).
  void advance(size_t n);

  // The sub-view of [from, to) as a file handle read: never copies.
  OwnedBytes read_bytes(size_t from, size_t to) const { return slice(from, to); }
  // Completed at once with the same view.
  std::future<IoResult<OwnedBytes>> read_bytes_async(size_t from, size_t to) const;

  // Little-endian integers taken off the front (advancing the view) or the
  // back (shortening it); the caller checks the length first.
  uint8_t read_u8();
  uint16_t read_u16();
  uint32_t read_u32();
  uint64_t read_u64();
  uint16_t read_u16_back();
  uint32_t read_u32_back();
  uint64_t read_u64_back();

  // "OwnedBytes([104, 105], len=2)": at most the first 10 bytes listed.
  std::string debug() const;

  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  template <class T>
  T take_front();
  template <class T>
  T take_back();
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// Little-endian loads from raw bytes (the caller guarantees the length).
inline uint16_t load_u16_le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32_le(p)) | (static_cast<uint64_t>(load_u32_le(p + 4)) << 32);
}
inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace sorvane
