#pragma once
// The engine's version record, written into every file footer and compared
// with a footer's when a file is opened.
#include <cstdint>
#include <string>

namespace sorvane {

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;

  bool operator==(const Version&) const = default;
  // "Version { major: 1, minor: 4, patch: 2, index_format_version: 6 }"
  std::string debug() const;
};

// This library: 1.4.2, index format 6.
inline constexpr Version kLibraryVersion{1, 4, 2, 6};
// Index formats this library reads.
inline constexpr uint32_t kIndexFormatOldestSupported = 4;
inline constexpr uint32_t kIndexFormatVersion = 6;

}  // namespace sorvane
