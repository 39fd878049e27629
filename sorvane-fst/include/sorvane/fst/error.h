#pragma once
// FstError: every failure of the transducer builder and reader.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sorvane/common/io_error.h"

namespace sorvane::fst {

enum class FstErrorKind {
  UnsupportedVersion,  // expected, got
  Malformed,           // bytes that open cannot take for an FST
  DuplicateKey,        // key
  OutOfOrderKey,       // previous, key
  Corrupt,             // node data that fails a bounds or ordering check
  Io,                  // the sink's error
};

struct FstError {
  FstErrorKind kind = FstErrorKind::Malformed;
  uint64_t expected_version = 0;
  uint64_t got_version = 0;
  std::vector<uint8_t> key;       // DuplicateKey, OutOfOrderKey
  std::vector<uint8_t> previous;  // OutOfOrderKey
  std::string detail;             // Corrupt
  IoError io;                     // Io

  static FstError unsupported_version(uint64_t expected, uint64_t got);
  static FstError malformed();
  static FstError duplicate_key(std::span<const uint8_t> key);
  static FstError out_of_order_key(std::span<const uint8_t> previous, std::span<const uint8_t> key);
  static FstError corrupt(std::string detail);
  static FstError from_io(IoError e);

  // The display text.
  std::string to_string() const;
};

template <class T>
using FstResult = std::expected<T, FstError>;

// A key as shown in messages: its text when valid UTF-8, else "[255, 0]".
std::string format_key(std::span<const uint8_t> key);

}  // namespace sorvane::fst
