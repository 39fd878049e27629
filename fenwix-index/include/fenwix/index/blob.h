// The little-endian encoding shared by the index snapshots (HNSW and IVF-PQ):
// fixed-width integers, f32 as its bit pattern, sequences as a u64 count and
// the elements, optional values as a 0/1 tag byte then the value. No padding,
// no field names, no record headers.
//
// BlobReader never trusts a count: a sequence of fixed-width elements is
// allocated only after checking that the remaining bytes hold all of it, and a
// sequence of sequences reserves no more than the remaining bytes could hold
// (each inner sequence needs at least its 8-byte count). Reading past the end
// is a CoreError::Serialization, never an out-of-bounds read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/panic.h"
#include "fenwix/core/error.h"

namespace fenwix::index {

static_assert(std::endian::native == std::endian::little,
              "index blobs are little-endian and read by memcpy");

// Element types a blob sequence may hold.
template <class T>
concept BlobScalar = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                     std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
                     std::is_same_v<T, float>;

// The encoding calls, over a sink that hands out the next `n` bytes
// (`Sink::take`), so that both writers below encode alike.
template <class Sink>
class BlobEncoder {
 public:
  template <BlobScalar T>
  void put(T v) {
    std::memcpy(sink().take(sizeof(T)), &v, sizeof(T));
  }
  void u8(std::uint8_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void f32(float v) { put(v); }

  // A sequence count; the caller then writes that many elements.
  void count(std::uint64_t n) { put(n); }

  // A whole sequence of scalars: count then elements.
  template <BlobScalar T>
  void seq(std::span<const T> values) {
    count(values.size());
    sink().raw(values.data(), values.size() * sizeof(T));
  }

  // `n` bytes as they are (a sink may pass long runs on without copying).
  void raw(const void* p, std::size_t n) {
    std::uint8_t* out = sink().take(n);
    if (n != 0) std::memcpy(out, p, n);
  }

  // Elements of a sequence whose count was written already, in pieces.
  template <BlobScalar T>
  void put_array(std::span<const T> values) {
    std::uint8_t* p = sink().take(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(p, values.data(), values.size() * sizeof(T));
  }

  void optional_u64(const std::optional<std::uint64_t>& v) {
    u8(v.has_value() ? 1 : 0);
    if (v) u64(*v);
  }

 private:
  Sink& sink() { return static_cast<Sink&>(*this); }
};

class BlobWriter : public BlobEncoder<BlobWriter> {
 public:
  // Reserves exactly `capacity` bytes; callers compute the encoded size first
  // so the buffer never grows.
  explicit BlobWriter(std::size_t capacity) { buf_.reserve(capacity); }

  std::size_t size() const { return buf_.size(); }
  std::vector<std::uint8_t> finish() && { return std::move(buf_); }

 private:
  friend class BlobEncoder<BlobWriter>;
  std::uint8_t* take(std::size_t n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }

  std::vector<std::uint8_t> buf_;
};

// The same encoding into a caller's buffer of exactly the encoded size
// (computed first), so that a large blob is made in place inside a bigger
// one instead of beside it. Writing past the end breaks the caller's size
// rule and panics.
class BlobSpanWriter : public BlobEncoder<BlobSpanWriter> {
 public:
  explicit BlobSpanWriter(std::span<std::uint8_t> out) : out_(out) {}

  std::size_t size() const { return at_; }

 private:
  friend class BlobEncoder<BlobSpanWriter>;
  std::uint8_t* take(std::size_t n) {
    FX_ASSERT(n <= out_.size() - at_, "blob encoding larger than its computed size");
    std::uint8_t* p = out_.data() + at_;
    at_ += n;
    return p;
  }

  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// The same encoding handed to `out` in order, in pieces of about `chunk`
// bytes (long sequences as they lie in memory), so a blob larger than the
// memory to spare goes to a file as it is made. After the first error of
// `out` nothing more is passed on; finish() answers it.
class BlobChunkWriter : public BlobEncoder<BlobChunkWriter> {
 public:
  using Out = std::function<Status(std::span<const std::uint8_t>)>;
  BlobChunkWriter(Out out, std::size_t chunk = std::size_t{1} << 20) : out_(std::move(out)) {
    buf_.reserve(chunk);
  }

  // Every byte passed on; the first error of `out` if there was one.
  Status finish() {
    flush();
    if (err_) return core::fail(std::move(*err_));
    return {};
  }
  std::uint64_t size() const { return size_; }

  void raw(const void* p, std::size_t n) {
    if (n < buf_.capacity() - buf_.size()) {
      std::memcpy(take(n), p, n);
      return;
    }
    flush();
    pass({static_cast<const std::uint8_t*>(p), n});
  }

 private:
  friend class BlobEncoder<BlobChunkWriter>;
  std::uint8_t* take(std::size_t n) {
    if (n > buf_.capacity() - buf_.size()) flush();
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void flush() {
    pass(buf_);
    buf_.clear();
  }
  void pass(std::span<const std::uint8_t> b) {
    if (b.empty()) return;
    size_ += b.size();
    if (err_) return;
    if (auto st = out_(b); !st) err_ = std::move(st).error();
  }

  Out out_;
  std::vector<std::uint8_t> buf_;
  std::optional<core::CoreError> err_;
  std::uint64_t size_ = 0;
};

class BlobReader {
 public:
  // `bytes` must outlive the reader; nothing returned refers into it.
  explicit BlobReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Fails unless `n` more bytes remain.
  Status need(std::size_t n) const {
    if (n > remaining()) return core::fail(end_of_input(n));
    return {};
  }

  template <BlobScalar T>
  Result<T> get() {
    FX_TRY(need(sizeof(T)));
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  Result<std::uint8_t> u8() { return get<std::uint8_t>(); }
  Result<std::uint32_t> u32() { return get<std::uint32_t>(); }
  Result<std::uint64_t> u64() { return get<std::uint64_t>(); }
  Result<float> f32() { return get<float>(); }

  // A sequence count, unchecked beyond being readable: use it as a loop bound
  // and size allocations with max_elements().
  Result<std::uint64_t> count() { return u64(); }

  // The most elements of `min_bytes_each` bytes that the remaining input can
  // still hold: the bound for reserving room for a sequence of `count`.
  std::size_t max_elements(std::uint64_t count, std::size_t min_bytes_each) const {
    const std::uint64_t fit = remaining() / (min_bytes_each == 0 ? 1 : min_bytes_each);
    return static_cast<std::size_t>(count < fit ? count : fit);
  }

  // A whole sequence of scalars. The count is checked against the remaining
  // bytes before anything is allocated.
  template <BlobScalar T>
  Result<std::vector<T>> seq() {
    FX_ASSIGN_OR_RETURN(std::uint64_t n, count());
    if (n > remaining() / sizeof(T)) {
      return core::fail(end_of_input(n > SIZE_MAX / sizeof(T) ? SIZE_MAX : n * sizeof(T)));
    }
    std::vector<T> out(static_cast<std::size_t>(n));
    if (n) std::memcpy(out.data(), bytes_.data() + pos_, out.size() * sizeof(T));
    pos_ += out.size() * sizeof(T);
    return out;
  }

  // Passes over the next `n` bytes; fails (moving nothing) unless they remain.
  Status skip(std::size_t n) {
    FX_TRY(need(n));
    pos_ += n;
    return {};
  }

  // A 0/1 tag byte; any other value is a Serialization error.
  Result<bool> tag() {
    const std::size_t at = pos_;
    FX_ASSIGN_OR_RETURN(std::uint8_t t, u8());
    if (t > 1) {
      return core::fail(CoreError::serialization(
          fmt::format("invalid optional tag {} at offset {} of index blob (expected 0 or 1)", t, at)));
    }
    return t == 1;
  }

  Result<std::optional<std::uint64_t>> optional_u64() {
    FX_ASSIGN_OR_RETURN(bool present, tag());
    if (!present) return std::optional<std::uint64_t>{};
    FX_ASSIGN_OR_RETURN(std::uint64_t v, u64());
    return std::optional<std::uint64_t>{v};
  }

  // The error of a read that needs `n` bytes where fewer remain.
  CoreError end_of_input(std::size_t n) const {
    return CoreError::serialization(fmt::format(
        "index blob ended early: {} bytes needed at offset {}, {} remain", n, pos_, remaining()));
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace fenwix::index
