// Base64 with the standard alphabet (A-Z, a-z, 0-9, '+', '/') and '='
// padding to a multiple of four characters, no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace common {

struct Base64Error {
  std::string message;  // "invalid base64 character at offset 3", "invalid base64 length 5", ...
  std::size_t offset = 0;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: the length must be a multiple of four, only alphabet
// characters and at most two trailing '=' are allowed, and the unused bits
// of the last group must be zero (so each byte string has exactly one
// accepted text). Returns the decoded bytes.
std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace common
