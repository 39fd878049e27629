#include "sorvane/index/segment_id.h"

#include <sys/random.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/panic.h"

namespace sorvane {

std::array<uint8_t, 16> os_random_bytes() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      FX_PANIC("getrandom failed: errno {}", errno);
    }
    got += static_cast<size_t>(n);
  }
  return b;
}

SegmentId SegmentId::generate(const RandomBytesSource& source) {
  auto b = source();
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return SegmentId(b);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<SegmentId, std::string> SegmentId::from_uuid_string(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.starts_with('{')) {
    if (!body.ends_with('}') || body.size() < 2) return std::unexpected("unbalanced braces");
    body = body.substr(1, body.size() - 2);
  }
  bool hyphenated = false;
  if (body.size() == 36) {
    hyphenated = true;
  } else if (body.size() != 32 || text.size() != 32) {
    return std::unexpected(fmt::format("invalid length {}, expected 32 hexadecimal digits or the "
                                       "hyphenated 36-character form",
                                       body.size()));
  }
  std::array<uint8_t, 16> b{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return std::unexpected(fmt::format("expected `-` at position {}", i));
      continue;
    }
    const int v = hex_value(body[i]);
    if (v < 0) {
      return std::unexpected(
          fmt::format("invalid character at position {}, expected a hexadecimal digit", i));
    }
    b[digit / 2] = static_cast<uint8_t>(b[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return SegmentId(b);
}

std::string SegmentId::uuid_string() const {
  // Every component's file name is made from it on each open.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < bytes_.size(); ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xf];
  }
  return out;
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::hyphenated() const {
  const std::string s = uuid_string();
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4),
                     s.substr(16, 4), s.substr(20));
}

std::string debug_segment_ids(std::span<const SegmentId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].debug();
  }
  return out + "]";
}

}  // namespace sorvane
