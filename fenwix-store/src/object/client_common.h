// Pieces shared by the three protocol clients: error texts, request
// building and the range answer check.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "fenwix/store/object_client.h"
#include "http.h"
#include "util.h"

namespace fenwix::store::detail {

// "{provider} {METHOD} {bucket}/{path}: {what}"; the only shape of a client
// failure text. Never fed a URL, header or body.
inline ObjectError object_error(ObjectErrorKind kind, std::string_view provider,
                                std::string_view method, std::string_view bucket,
                                std::string_view path, std::string_view what) {
  return ObjectError{kind, fmt::format("{} {} {}/{}: {}", provider, method, bucket, path, what)};
}

inline std::string status_text(long status, std::string_view code) {
  return code.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, code);
}

// An error code is shown only when it looks like one (letters, digits, dots,
// dashes): a body that is not the provider's error document shows nothing.
inline std::string safe_code(std::optional<std::string> code) {
  if (!code || code->size() > 64) return "";
  for (char c : *code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      return "";
  return *code;
}

inline std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "k=v&k2=v2", names and values percent-encoded.
inline std::string form_encode(const HeaderList& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out.append(uri_encode(k, false)).append("=").append(uri_encode(v, false));
  }
  return out;
}

// The query part of a URL: "" or "?" followed by the encoded fields.
inline std::string query_string(const HeaderList& fields) {
  std::string qs = form_encode(fields);
  return qs.empty() ? qs : "?" + qs;
}

// Object metadata from the headers of a HEAD answer (S3 and Azure); the
// version comes from `version_header`.
inline ObjectMeta meta_from_headers(const HttpResponse& r, std::string_view version_header) {
  ObjectMeta m;
  auto len = r.header("content-length");
  m.size = len ? std::strtoull(len->c_str(), nullptr, 10) : 0;
  auto lm = r.header("last-modified");
  m.last_modified_ms = lm ? parse_http_date(*lm).value_or(0) : 0;
  m.etag = r.header("etag");
  m.version = r.header(version_header);
  return m;
}

// Appends the conditional-write headers of `mode` (S3 and Azure speak the
// same ones); false for an IfMatch without an entity tag.
inline bool add_condition_headers(const PutMode& mode, HeaderList& headers) {
  if (mode.kind == PutMode::Kind::CreateOnly) headers.emplace_back("if-none-match", "*");
  if (mode.kind == PutMode::Kind::IfMatch) {
    if (!mode.etag) return false;
    headers.emplace_back("if-match", *mode.etag);
  }
  return true;
}

// A ranged answer: 206 with exactly the range, or 200 with the whole object
// from which the range is cut.
inline ObjectResult<std::vector<std::uint8_t>> take_range(HttpResponse&& r, std::uint64_t start,
                                                          std::uint64_t end,
                                                          const std::function<ObjectError(std::string)>& fail) {
  const std::uint64_t want = end - start;
  if (r.status == 200) {
    if (r.body.size() < end)
      return std::unexpected(fail(fmt::format("object has {} bytes, range {}..{} asked",
                                              r.body.size(), start, end)));
    return std::vector<std::uint8_t>(r.body.begin() + static_cast<std::ptrdiff_t>(start),
                                     r.body.begin() + static_cast<std::ptrdiff_t>(end));
  }
  if (r.body.size() != want)
    return std::unexpected(fail(fmt::format("returned {} bytes for the range {}..{}",
                                            r.body.size(), start, end)));
  // The right number of bytes from the wrong place is still wrong.
  if (auto cr = r.header("content-range")) {
    const std::string expect = fmt::format("bytes {}-{}/", start, end - 1);
    if (!cr->starts_with(expect))
      return std::unexpected(fail(fmt::format("answered the range {} for {}..{}",
                                              cr->substr(0, 64), start, end)));
  }
  return std::move(r.body);
}

}  // namespace fenwix::store::detail
