#pragma once
// Segment identities: 128-bit UUIDs (version 4 for new segments) held as
// their 16 bytes in UUID byte order, with four text forms:
//   file stem      32 lowercase hex digits   component file names
//   short form     the first 8 of them       debug output and logs
//   debug form     "Seg({short})"
//   metadata form  hyphenated 8-4-4-4-12     meta.json
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace sorvane {

// Where new identities come from: 16 random bytes per call. The default
// reads the kernel's random source; tests and reproducible builds inject
// their own.
using RandomBytesSource = std::function<std::array<uint8_t, 16>()>;
std::array<uint8_t, 16> os_random_bytes();

class SegmentId {
 public:
  SegmentId() = default;
  static SegmentId from_bytes(const std::array<uint8_t, 16>& bytes) { return SegmentId(bytes); }
  // A version-4 identity from 16 random bytes (version nibble 4, variant
  // bits 1 and 0, the other 122 bits as drawn).
  static SegmentId generate(const RandomBytesSource& source);
  // Any standard UUID text: 32 hex digits, hyphenated 8-4-4-4-12, that in
  // braces, or behind "urn:uuid:"; digits in either case. The error is the
  // reason the text is no UUID.
  static std::expected<SegmentId, std::string> from_uuid_string(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::string uuid_string() const;        // the file stem
  std::string short_uuid_string() const;  // its first 8 characters
  std::string hyphenated() const;         // the metadata form
  std::string debug() const { return "Seg(" + short_uuid_string() + ")"; }

  friend auto operator<=>(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(const std::array<uint8_t, 16>& b) : bytes_(b) {}
  std::array<uint8_t, 16> bytes_{};
};

// "[Seg(0011aabb), Seg(...)]"
std::string debug_segment_ids(std::span<const SegmentId> ids);

// The kinds of segment files, in their fixed order.
enum class SegmentComponent : uint8_t {
  Postings,    // ".idx"
  Positions,   // ".pos"
  FastFields,  // ".fast"
  FieldNorms,  // ".fieldnorm"
  Terms,       // ".term"
  Store,       // ".store"
  TempStore,   // ".store.temp": the store in arrival order of a sorted index
  Delete,      // ".{opstamp}.del": the alive set
};
inline constexpr std::array<SegmentComponent, 8> kAllSegmentComponents = {
    SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store,
    SegmentComponent::TempStore, SegmentComponent::Delete};

}  // namespace sorvane

template <>
struct std::hash<sorvane::SegmentId> {
  size_t operator()(const sorvane::SegmentId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.bytes().data()), 16));
  }
};
