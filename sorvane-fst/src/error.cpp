#include "sorvane/fst/error.h"

#include <string_view>

#include <fmt/format.h>

#include "common/utf8.h"

namespace sorvane::fst {

std::string format_key(std::span<const uint8_t> key) {
  std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  if (common::utf8::valid(text)) return std::string(text);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

FstError FstError::unsupported_version(uint64_t expected, uint64_t got) {
  FstError e;
  e.kind = FstErrorKind::UnsupportedVersion;
  e.expected_version = expected;
  e.got_version = got;
  return e;
}

FstError FstError::malformed() { return FstError{}; }

FstError FstError::duplicate_key(std::span<const uint8_t> key) {
  FstError e;
  e.kind = FstErrorKind::DuplicateKey;
  e.key.assign(key.begin(), key.end());
  return e;
}

FstError FstError::out_of_order_key(std::span<const uint8_t> previous, std::span<const uint8_t> key) {
  FstError e;
  e.kind = FstErrorKind::OutOfOrderKey;
  e.previous.assign(previous.begin(), previous.end());
  e.key.assign(key.begin(), key.end());
  return e;
}

FstError FstError::corrupt(std::string detail) {
  FstError e;
  e.kind = FstErrorKind::Corrupt;
  e.detail = std::move(detail);
  return e;
}

FstError FstError::from_io(IoError io) {
  FstError e;
  e.kind = FstErrorKind::Io;
  e.io = std::move(io);
  return e;
}

std::string FstError::to_string() const {
  switch (kind) {
    case FstErrorKind::UnsupportedVersion:
      return fmt::format(
          "Error opening FST: expected API version {}, got API version {}.\n"
          "This usually means the data is not an FST at all, or that it\n"
          "was generated with a different version of the FST library.\n"
          "Either change the version of the FST library in use, or\n"
          "regenerate the FST.",
          expected_version, got_version);
    case FstErrorKind::Malformed:
      return "Error opening FST: An unknown error occurred. This usually means you're trying\n"
             "to read data that isn't actually an encoded FST.";
    case FstErrorKind::DuplicateKey:
      return fmt::format("Error inserting duplicate key: {}.", format_key(key));
    case FstErrorKind::OutOfOrderKey:
      return fmt::format(
          "Error inserting out-of-order key: {}. (Previous key was {}.) Keys must be\n"
          "inserted in lexicographic order.",
          format_key(key), format_key(previous));
    case FstErrorKind::Corrupt:
      return fmt::format("Corrupt FST: {}", detail);
    case FstErrorKind::Io:
      return io.display();
  }
  return "FST error";
}

}  // namespace sorvane::fst
