// Small helpers shared by the object-store clients: digests, encodings,
// dates, a tolerant XML field reader for the providers' list and error
// documents, and environment reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenwix::store::detail {

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view s) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
std::vector<std::uint8_t> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

// Looser than common::base64_decode: blanks and line breaks are skipped and
// unused padding bits are not checked. Encoding is common::base64_encode.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

std::string url_decode(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" -> Unix ms.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// "2024-01-02T03:04:05.678Z" (and "+00:00" offsets) -> Unix ms.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// Unix seconds -> "YYYYMMDDTHHMMSSZ" and the RFC 1123 form.
std::string amz_date(std::int64_t unix_seconds);
std::string http_date(std::int64_t unix_seconds);

// Text of every <tag>...</tag> element (entities decoded), in order.
std::vector<std::string> xml_all(std::string_view doc, std::string_view tag);
std::optional<std::string> xml_first(std::string_view doc, std::string_view tag);
std::string xml_unescape(std::string_view text);

// A location as it may be echoed in an error: without userinfo, query or
// fragment, which may carry credentials; the rest exactly as given.
std::string redact_location(std::string_view location);

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env(const char* name);
bool env_flag(const char* name);

// Parsed "scheme://host[:port][/path]".
struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string authority;  // host[:port] as written (brackets kept)
  std::string base_path;  // "" or "/something" without trailing "/"
};
std::optional<Endpoint> parse_endpoint(std::string_view url);
bool is_loopback_host(std::string_view host);
// Refuses plain http to a non-loopback host unless allowed; returns a reason.
std::optional<std::string> check_endpoint_scheme(const Endpoint& e, bool allow_http);

}  // namespace fenwix::store::detail
